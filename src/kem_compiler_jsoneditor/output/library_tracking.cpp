#include "output/library_tracking.hpp"

namespace kem {

UntrackedLibrary::UntrackedLibrary(nb::handle document_library) : library_(document_library) {
    if (!PyDict_CheckExact(library_.ptr())) return;
    // Entries already there (from the caller or an earlier call) stay as they are.
    PyObject *key, *value;
    while (PyDict_Next(library_.ptr(), &position_, &key, &value)) {
    }
}

UntrackedLibrary::~UntrackedLibrary() {
    for (nb::object& container : untracked_)
        if (!PyObject_GC_IsTracked(container.ptr())) PyObject_GC_Track(container.ptr());
}

void UntrackedLibrary::take_new_entries() {
    if (!PyDict_CheckExact(library_.ptr())) return;
    // Entries are appended; a position past the end (the dict compacted after a removal) only
    // leaves entries in the collector's sight.
    PyObject *key, *value;
    while (PyDict_Next(library_.ptr(), &position_, &key, &value))
        untrack_tree(value);
}

void UntrackedLibrary::untrack_tree(PyObject* root) {
    std::vector<PyObject*> pending{root};
    while (!pending.empty()) {
        PyObject* container = pending.back();
        pending.pop_back();
        // A container already out of sight is one of ours seen before, or one the interpreter
        // untracked because nothing in it can form a cycle: either way nothing below needs it.
        bool is_dict = PyDict_CheckExact(container);
        if ((!is_dict && !PyList_CheckExact(container)) || !PyObject_GC_IsTracked(container))
            continue;
        untracked_.push_back(nb::borrow(container));
        PyObject_GC_UnTrack(container);
        if (is_dict) {
            Py_ssize_t position = 0;
            PyObject *key, *value;
            while (PyDict_Next(container, &position, &key, &value))
                pending.push_back(value);
        } else {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i)
                pending.push_back(PyList_GET_ITEM(container, i));
        }
    }
}

} // namespace kem
