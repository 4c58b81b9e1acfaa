#include "core/call_state.hpp"

#include "core/compat.hpp"

namespace kem {

namespace {

constexpr const char* capsule_name = "kem_compiler_jsoneditor.call_state";

// Lives as long as the process, like the interned names.
PyObject* state_var = nullptr;

} // namespace

ResourceIndexData::~ResourceIndexData() {
    if (watching) compat::unwatch_dict(mapping.ptr());
}

CallState::~CallState() {
    if (ref_) ref_->state = nullptr;
    Py_XDECREF(capsule_);
}

PyObject* CallState::handle() {
    if (!capsule_) {
        auto* ref = new Ref{this};
        capsule_ = PyCapsule_New(ref, capsule_name, [](PyObject* capsule) {
            void* pointer = PyCapsule_GetPointer(capsule, capsule_name);
            if (pointer)
                delete static_cast<Ref*>(pointer);
            else
                PyErr_Clear();
        });
        if (!capsule_) {
            delete ref;
            raise_pending();
        }
        ref_ = ref;
    }
    return capsule_;
}

CallState* published_state() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(state_var, nullptr, &value) < 0) raise_pending();
    if (!value) return nullptr;
    CallState* state = nullptr;
    if (PyCapsule_IsValid(value, capsule_name))
        state = static_cast<CallState::Ref*>(PyCapsule_GetPointer(value, capsule_name))->state;
    Py_DECREF(value);
    return state;
}

bool init_call_state() {
    if (state_var) return true;
    state_var = PyContextVar_New("kem_compiler_jsoneditor.call_state", nullptr);
    return state_var != nullptr;
}

CallScope::CallScope(Mode mode) {
    CallState* published = published_state();
    if (published && mode == join_or_start) {
        state_ = published;
    } else {
        own_.emplace();
        state_ = &*own_;
    }
    if (published) {
        token_ = PyContextVar_Set(state_var, Py_None);
        if (!token_) raise_pending();
    }
}

CallScope::~CallScope() {
    if (token_) {
        // Reset cannot fail for a token made by Set on the same variable in the same context.
        if (PyContextVar_Reset(state_var, token_) < 0) PyErr_WriteUnraisable(state_var);
        Py_DECREF(token_);
    }
}

PublishedState::PublishedState(CallState& state) {
    token_ = PyContextVar_Set(state_var, state.handle());
    if (!token_) raise_pending();
}

PublishedState::~PublishedState() {
    if (PyContextVar_Reset(state_var, token_) < 0) PyErr_WriteUnraisable(state_var);
    Py_DECREF(token_);
}

} // namespace kem
