/*
 * Sorts the arguments of a vectorcall into one slot per parameter, so that operation_entry can
 * pass them to the body by position. Positional arguments fill slots from the left, keywords are
 * matched by name, and the default is applied before the search for gaps. The references stay
 * borrowed from the caller.
 */
#include "core/entry.hpp"

#include <cstring>

namespace kem {

bool bind_arguments(const OperationSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound) {
    const size_t total = signature.count + 1;
    // Strips the flag bit that a vectorcall may set in nargs.
    Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    if (positional < 1) {
        PyErr_Format(PyExc_TypeError, "%s() needs the class as its first argument", signature.name);
        return false;
    }
    if (static_cast<size_t>(positional) > total) {
        PyErr_Format(PyExc_TypeError, "%s() takes %zu positional arguments but %zd were given",
                     signature.name, signature.count, positional - 1);
        return false;
    }
    // Null marks a slot as not given; the duplicate and missing checks below rely on it.
    for (size_t i = 0; i < total; ++i)
        bound[i] = nullptr;
    for (Py_ssize_t i = 0; i < positional; ++i)
        bound[i] = args[i];

    Py_ssize_t keywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        // Slot 0 is the class, which has no keyword name, so 0 can also mean no match.
        size_t slot = 0;
        for (size_t p = 0; p < signature.count; ++p) {
            if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[p]) == 0) {
                slot = p + 1;
                break;
            }
        }
        if (slot == 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'",
                         signature.name, keyword);
            return false;
        }
        if (bound[slot]) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                         signature.name, signature.parameters[slot - 1]);
            return false;
        }
        // Keyword values follow the positional ones: with two positional arguments, the second
        // keyword's value is args[3].
        bound[slot] = args[positional + k];
    }

    if (!bound[total - 1] && signature.last_default) bound[total - 1] = *signature.last_default;
    for (size_t i = 1; i < total; ++i) {
        if (!bound[i]) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s'", signature.name,
                         signature.parameters[i - 1]);
            return false;
        }
    }
    return true;
}

} // namespace kem
