#include "core/call_state.hpp"

#include "core/compat.hpp"

#include <algorithm>
#include <functional>

namespace kem {

namespace {

constexpr const char* capsule_name = "kem_compiler_jsoneditor.call_state";

// Live as long as the process, like the interned names.
PyObject* state_var = nullptr;
PyObject* once_marker = nullptr;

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

bool CallState::is_generating(PyObject* document_class) const {
    return std::find(generating.begin(), generating.end(), document_class) != generating.end();
}

size_t CallState::FinishedKeyHash::operator()(const FinishedKey& key) const {
    size_t hash = 0;
    for (PyObject* object : key)
        hash = hash * 1000003 ^ std::hash<PyObject*>()(object);
    return hash;
}

CallState::FinishedKey CallState::finished_key(nb::handle document_class,
                                               const nb::handle (&arguments)[4]) {
    return {document_class.ptr(), arguments[0].ptr(), arguments[1].ptr(), arguments[2].ptr(),
            arguments[3].ptr()};
}

void CallState::record_finished(const FinishedKey& key) {
    if (!finished_.insert(key).second) return;
    for (PyObject* object : key)
        finished_objects_.push_back(nb::borrow(object));
}

bool generates_each_class_once(nb::handle cls) {
    // Read from the class dictionaries themselves, so that a metaclass that makes up attributes
    // cannot turn the rule on for a compiler that never asked for it.
    if (!PyType_Check(cls.ptr())) return false;
    PyObject* marker =
        compat::lookup_in_mro(reinterpret_cast<PyTypeObject*>(cls.ptr()), once_marker);
    if (!marker) {
        if (PyErr_Occurred()) raise_pending();
        return false;
    }
    return truthy(nb::borrow(marker));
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
    if (!once_marker) once_marker = PyUnicode_InternFromString("_generate_each_class_once");
    if (!once_marker) return false;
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

CallScope::CallScope(Mode mode, nb::handle cls) : CallScope(mode) {
    if (own_) own_->each_class_once = generates_each_class_once(cls);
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
