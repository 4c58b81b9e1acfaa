/*
 * Reads from mappings and appends to lists, using the C API directly only for exact dicts and
 * lists, so that a subclass's own get or append is still called.
 */
#include "py.hpp"

#include "names.hpp"

namespace kem {

nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        // Null means a missing key unless an error is pending, as for an unhashable key.
        if (PyErr_Occurred()) raise_pending();
        return nb::borrow(fallback);
    }
    return call_member(mapping, names->get, {key, fallback});
}

void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr()))
        checked_status(PyList_Append(list.ptr(), item.ptr()));
    else
        call_member(list, names->append, {item});
}

} // namespace kem
