/*
 * Reads a value from a mapping with a fallback, and hands out the interned names of the append and
 * items methods.
 */
#include "core/py.hpp"

#include "core/names.hpp"

namespace kem {

nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (found) return nb::borrow(found);
        // A null result means either a missing key or a failed hash or comparison, and only the
        // pending exception tells them apart; without this check the fallback would hide the
        // error.
        if (PyErr_Occurred()) raise_pending();
        return nb::borrow(fallback);
    }
    return call_member(mapping, names->get, {key, fallback});
}

PyObject* append_name() {
    return names->append_method;
}

PyObject* items_name() {
    return names->items_method;
}

} // namespace kem
