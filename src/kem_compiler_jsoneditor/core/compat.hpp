#pragma once

// One spelling for every interpreter interface whose form differs between the supported
// versions (3.11 to 3.13). The rest of the code uses only these and the interfaces that are the
// same on all of them.

#include <Python.h>

#include <cstdint>

namespace kem::compat {

// getattr(obj, name) that reports absence as 0 with *result null and no exception set, 1 with
// a new reference when found, -1 with an exception set on any other failure.
inline int get_optional_attr(PyObject* obj, PyObject* name, PyObject** result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    // 3.11 and 3.12 have no public form of this lookup; this is the one the interpreter itself
    // uses for the same job, and the one 3.13 made public under the name above.
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The entry for name in the class dictionaries along type's method resolution order, without
// invoking descriptors (borrowed, or null when absent; null with an exception set on failure).
PyObject* lookup_in_mro(PyTypeObject* type, PyObject* name);

// The raised exception, taken out of the thread's error state (a new reference), and putting
// one back. The exception object carries its type and traceback on every version.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Steals the reference.
inline void restore_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    Py_INCREF(type);
    PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// Noticing that a dict changed: a stamp that differs from an earlier one of the same dict
// whenever the dict may have been changed in between. Valid only while the dict is watched;
// watching nests (each watch_dict that returned true is undone by one unwatch_dict; false means
// the dict cannot be watched and its stamps mean nothing). 3.11 reads the dict's own
// version tag; later versions, where that tag is deprecated, count the events of a dict watcher,
// a stamp shared by every watched dict (a change of one looks like a change of all, which only
// costs a rebuild).
bool init_dict_watching(); // at import; false with an exception set on failure
bool watch_dict(PyObject* dict);
void unwatch_dict(PyObject* dict);

#if PY_VERSION_HEX >= 0x030C0000
// Events seen by the dict watcher (compat.cpp).
extern uint64_t watched_dict_events;

inline uint64_t dict_stamp(PyObject*) {
    return watched_dict_events;
}
#else
inline uint64_t dict_stamp(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

} // namespace kem::compat
