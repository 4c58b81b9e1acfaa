#include "resource_lookup.hpp"

#include <cstdint>

namespace kem {

struct ResourceIndexScope::State {
    nb::handle mapping;
    bool built = false;
    bool usable = false;
#if PY_VERSION_HEX < 0x030C0000
    uint64_t version = 0;
#endif
    // class -> list of resource names, for classes whose equality is identity.
    nb::object index;
};

namespace {

thread_local ResourceIndexScope::State* current_scope = nullptr;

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
        int equal = PyObject_RichCompareBool(resource_class.ptr(), document_class.ptr(), Py_EQ);
        if (equal < 0) raise_pending();
        if (equal) found.push_back(nb::borrow(resource_name));
    });
    return found;
}

#if PY_VERSION_HEX < 0x030C0000
uint64_t version_of(nb::handle dict) {
    return reinterpret_cast<PyDictObject*>(dict.ptr())->ma_version_tag;
}

void build(ResourceIndexScope::State& state) {
    state.built = true;
    state.usable = false;
    if (!PyDict_CheckExact(state.mapping.ptr())) return;
    // Taken first, so that a change made while the index is built shows as a change.
    uint64_t version = version_of(state.mapping);
    nb::object index = new_dict();
    Py_ssize_t position = 0;
    PyObject* name = nullptr;
    PyObject* resource_class = nullptr;
    while (PyDict_Next(state.mapping.ptr(), &position, &name, &resource_class)) {
        if (!identity_equality(resource_class)) return;
        PyObject* names = PyDict_GetItemWithError(index.ptr(), resource_class);
        if (!names) {
            if (PyErr_Occurred()) raise_pending();
            nb::object created = new_list();
            set_item(index, resource_class, created);
            names = created.ptr();
        }
        checked_status(PyList_Append(names, name));
    }
    state.index = std::move(index);
    state.version = version;
    state.usable = true;
}
#endif

} // namespace

ResourceIndexScope::ResourceIndexScope(nb::handle resource_mapping)
    : state_(new State), previous_(current_scope) {
    state_->mapping = resource_mapping;
    current_scope = state_;
}

ResourceIndexScope::~ResourceIndexScope() {
    current_scope = previous_;
    delete state_;
}

std::vector<nb::object> resources_of(nb::handle resource_mapping, nb::handle document_class) {
#if PY_VERSION_HEX < 0x030C0000
    ResourceIndexScope::State* scope = current_scope;
    if (scope && scope->mapping.ptr() == resource_mapping.ptr() &&
        identity_equality(document_class)) {
        if (!scope->built || (scope->usable && scope->version != version_of(resource_mapping)))
            build(*scope);
        if (scope->usable) {
            std::vector<nb::object> found;
            PyObject* names = PyDict_GetItemWithError(scope->index.ptr(), document_class.ptr());
            if (!names) {
                if (PyErr_Occurred()) raise_pending();
                return found;
            }
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names); ++i)
                found.push_back(nb::borrow(PyList_GET_ITEM(names, i)));
            return found;
        }
    }
#endif
    return walk(resource_mapping, document_class);
}

} // namespace kem
