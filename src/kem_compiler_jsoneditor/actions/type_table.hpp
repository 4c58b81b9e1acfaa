#pragma once

#include "core/py.hpp"

namespace kem {

// The value a type table (string_dict, python_dict) holds for `key`, or a null object when the
// key is not in it. A key whose type declares itself unhashable (a list instance, say) is in no
// table: it is answered without hashing, so it does not raise. Any other failure propagates.
inline nb::object type_table_value(nb::handle table, nb::handle key) {
    if (Py_TYPE(key.ptr())->tp_hash == PyObject_HashNotImplemented) return nb::object();
    if (PyDict_CheckExact(table.ptr())) return dict_item(table, key);
    if (!contains(table, key)) return nb::object();
    return get_item(table, key);
}

} // namespace kem
