#include "model/resource_lookup.hpp"

#include "core/compat.hpp"

namespace kem {

namespace {

// The index is a dict keyed by class, so it also needs the default hash: a metaclass may make its
// classes unhashable (or hash them with code of its own) without changing their equality.
bool identity_equality(nb::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    return type->tp_richcompare == PyBaseObject_Type.tp_richcompare &&
           type->tp_hash == PyBaseObject_Type.tp_hash;
}

std::vector<nb::object> walk(nb::handle resource_mapping, nb::handle document_class) {
    std::vector<nb::object> found;
    for_each_item(resource_mapping, [&](nb::handle resource_name, nb::handle resource_class) {
        if (equal(resource_class, document_class)) found.push_back(nb::borrow(resource_name));
    });
    return found;
}

void build(ResourceIndexData& data) {
    data.built = true;
    data.usable = false;
    // Taken first, so that a change made while the index is built shows as a change.
    uint64_t stamp = compat::dict_stamp(data.mapping.ptr());
    nb::object index = new_dict();
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* resource_class = nullptr;
    while (PyDict_Next(data.mapping.ptr(), &position, &name, &resource_class)) {
        if (!identity_equality(resource_class)) return;
        checked_status(PyList_Append(list_in(index, resource_class), name));
    }
    data.index = std::move(index);
    data.stamp = stamp;
    data.usable = true;
}

// The index of resource_mapping, or null when the mapping cannot be indexed: another mapping
// than the one this call indexes, not exactly a dict, or holding a class of its own equality.
PyObject* index_of(ResourceIndexData& data, nb::handle resource_mapping) {
    if (!data.mapping) {
        if (!PyDict_CheckExact(resource_mapping.ptr())) return nullptr;
        data.mapping = nb::borrow(resource_mapping);
        data.watching = compat::watch_dict(resource_mapping.ptr());
    }
    if (data.mapping.ptr() != resource_mapping.ptr() || !data.watching) return nullptr;
    if (!data.built || (data.usable && data.stamp != compat::dict_stamp(resource_mapping.ptr())))
        build(data);
    return data.usable ? data.index.ptr() : nullptr;
}

} // namespace

std::vector<nb::object> resources_of(CallState& state, nb::handle resource_mapping,
                                     nb::handle document_class) {
    if (identity_equality(document_class)) {
        if (PyObject* index = index_of(state.resources, resource_mapping)) {
            std::vector<nb::object> found;
            nb::object resource_names = dict_item(index, document_class);
            if (!resource_names) return found;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(resource_names.ptr()); ++i)
                found.push_back(nb::borrow(PyList_GET_ITEM(resource_names.ptr(), i)));
            return found;
        }
    }
    return walk(resource_mapping, document_class);
}

} // namespace kem
