#include "core/call_state.hpp"

#include "core/compat.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

namespace kem {

// What the context variable holds for a state: where its call runs, taken when the state is first
// published (always from the call's own code), and the state while the call runs.
struct CallState::Ticket {
    // Null once the call has returned.
    CallState* state;
    // The call's thread (thread_serial), greenlet and asyncio task, compared by identity only;
    // each is alive while the call runs, so no other can share its address meanwhile. A null
    // greenlet means greenlet was not imported yet (so the thread's main greenlet), a null task
    // no task.
    uint64_t thread;
    PyObject* greenlet;
    PyObject* task;
    // The state's origin, held here so that the chain stays walkable after the state is gone.
    PyObject* origin;
};

namespace {

constexpr const char* capsule_name = "kem_compiler_jsoneditor.call_state";

// Live as long as the process, like the interned names.
PyObject* state_var = nullptr;
PyObject* once_marker = nullptr;

struct PlaceNames {
    PyObject* greenlet_module;
    PyObject* getcurrent;
    PyObject* parent;
    PyObject* asyncio_module;
    PyObject* get_running_loop;
    PyObject* current_task;
};
PlaceNames* place_names = nullptr;

// greenlet.getcurrent, and asyncio's _get_running_loop and current_task, once the host has
// imported those modules; the compiler never imports them itself.
PyObject* greenlet_getcurrent = nullptr;
PyObject* asyncio_get_running_loop = nullptr;
PyObject* asyncio_current_task = nullptr;

// A number of its own for each thread that ever asks, never given to another one (a thread
// state's address can be reused by a later thread).
uint64_t thread_serial() {
    static std::atomic<uint64_t> next{1};
    thread_local const uint64_t serial = next.fetch_add(1, std::memory_order_relaxed);
    return serial;
}

// The attribute of an imported module, kept for the process; null when the module is not
// imported (yet) or lacks it.
PyObject* imported_attr(PyObject* module_name, PyObject* name) {
    PyObject* module = PyImport_GetModule(module_name);
    if (!module) {
        if (PyErr_Occurred()) raise_pending();
        return nullptr;
    }
    PyObject* attr = nullptr;
    int found = compat::get_optional_attr(module, name, &attr);
    Py_DECREF(module);
    if (found < 0) raise_pending();
    return attr;
}

// The running greenlet, or null where the host has not imported greenlet. Borrowed: the running
// greenlet is alive while it runs.
PyObject* running_greenlet() {
    if (!greenlet_getcurrent) {
        greenlet_getcurrent = imported_attr(place_names->greenlet_module, place_names->getcurrent);
        if (!greenlet_getcurrent) return nullptr;
    }
    nb::object current = checked(PyObject_CallNoArgs(greenlet_getcurrent));
    return current.ptr();
}

// Whether the greenlet running now is the one the ticket names. A ticket made before the host
// imported greenlet was made in the thread's main greenlet, the only one without a parent.
bool in_greenlet_of(const CallState::Ticket& ticket) {
    PyObject* current = running_greenlet();
    if (ticket.greenlet || !current) return current == ticket.greenlet;
    return optional_attr(nb::handle(current), place_names->parent).is_none();
}

// The running asyncio task, or null. Borrowed: the running task is alive while it runs.
PyObject* current_task() {
    if (!asyncio_current_task) {
        PyObject* running_loop =
            imported_attr(place_names->asyncio_module, place_names->get_running_loop);
        if (!running_loop) return nullptr;
        PyObject* task = imported_attr(place_names->asyncio_module, place_names->current_task);
        if (!task) {
            Py_DECREF(running_loop);
            return nullptr;
        }
        asyncio_get_running_loop = running_loop;
        asyncio_current_task = task;
    }
    nb::object loop = checked(PyObject_CallNoArgs(asyncio_get_running_loop));
    if (loop.is_none()) return nullptr;
    nb::object task = call(asyncio_current_task, {loop});
    return task.is_none() ? nullptr : task.ptr();
}

CallState::Ticket* ticket_of(PyObject* value) {
    if (!PyCapsule_IsValid(value, capsule_name)) return nullptr;
    return static_cast<CallState::Ticket*>(PyCapsule_GetPointer(value, capsule_name));
}

// Whether the code running now is code that one of the ticket's call's derived operations runs:
// the call is inside one, and this is its thread (first, as that costs nothing), its greenlet
// and its task.
bool runs_here(const CallState::Ticket& ticket) {
    return ticket.state && ticket.state->publishing && ticket.thread == thread_serial() &&
           in_greenlet_of(ticket) && ticket.task == current_task();
}

// The value of the context variable when it is a ticket (a new reference), else empty.
nb::object published_ticket() {
    PyObject* value = nullptr;
    if (PyContextVar_Get(state_var, nullptr, &value) < 0) raise_pending();
    nb::object held = nb::steal(value);
    if (!value || !ticket_of(value)) return nb::object();
    return held;
}

} // namespace

ResourceIndexData::~ResourceIndexData() {
    if (watching) compat::unwatch_dict(mapping.ptr());
}

CallState::~CallState() {
    if (ticket_) ticket_->state = nullptr;
    Py_XDECREF(capsule_);
}

PyObject* CallState::handle() {
    if (!capsule_) {
        auto* ticket =
            new Ticket{this, thread_serial(), running_greenlet(), current_task(), origin.ptr()};
        PyObject* capsule = PyCapsule_New(ticket, capsule_name, [](PyObject* capsule) {
            void* pointer = PyCapsule_GetPointer(capsule, capsule_name);
            if (!pointer) {
                PyErr_Clear();
                return;
            }
            auto* ticket = static_cast<Ticket*>(pointer);
            Py_XDECREF(ticket->origin);
            delete ticket;
        });
        if (!capsule) {
            delete ticket;
            raise_pending();
        }
        Py_XINCREF(ticket->origin);
        capsule_ = capsule;
        ticket_ = ticket;
    }
    return capsule_;
}

bool CallState::origin_is_generating(PyObject* document_class, PyObject* document_library) const {
    for (PyObject* capsule = origin.ptr(); capsule;) {
        const Ticket* ticket = ticket_of(capsule);
        if (!ticket) return false;
        if (ticket->state && ticket->state->publishing) {
            for (const Running& running : ticket->state->generating)
                if (running.document_class == document_class &&
                    running.document_library == document_library)
                    return true;
        }
        capsule = ticket->origin;
    }
    return false;
}

bool CallState::is_generating(PyObject* document_class) const {
    return std::any_of(generating.begin(), generating.end(), [&](const Running& running) {
        return running.document_class == document_class;
    });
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

bool init_call_state() {
    if (!once_marker) once_marker = PyUnicode_InternFromString("_generate_each_class_once");
    if (!once_marker) return false;
    if (!place_names) {
        auto* made = new PlaceNames{};
        const std::pair<PyObject * PlaceNames::*, const char*> texts[] = {
            {&PlaceNames::greenlet_module, "greenlet"},
            {&PlaceNames::getcurrent, "getcurrent"},
            {&PlaceNames::parent, "parent"},
            {&PlaceNames::asyncio_module, "asyncio"},
            {&PlaceNames::get_running_loop, "_get_running_loop"},
            {&PlaceNames::current_task, "current_task"},
        };
        for (const auto& [member, text] : texts) {
            made->*member = PyUnicode_InternFromString(text);
            if (!(made->*member)) return false;
        }
        place_names = made;
    }
    if (state_var) return true;
    state_var = PyContextVar_New("kem_compiler_jsoneditor.call_state", nullptr);
    return state_var != nullptr;
}

CallScope::CallScope(Mode mode) {
    nb::object published = published_ticket();
    const CallState::Ticket* ticket = published ? ticket_of(published.ptr()) : nullptr;
    if (ticket && mode == join_or_start && runs_here(*ticket)) {
        state_ = ticket->state;
    } else {
        own_ = std::make_unique<CallState>();
        state_ = own_.get();
        if (ticket && ticket->state && ticket->state->publishing && mode == join_or_start)
            own_->origin = published;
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

PublishedState::PublishedState(CallState& state) : state_(state) {
    token_ = PyContextVar_Set(state_var, state.handle());
    if (!token_) raise_pending();
    ++state_.publishing;
}

PublishedState::~PublishedState() {
    --state_.publishing;
    if (PyContextVar_Reset(state_var, token_) < 0) PyErr_WriteUnraisable(state_var);
    Py_DECREF(token_);
}

} // namespace kem
