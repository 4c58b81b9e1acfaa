/*
 * Routes a call from one operation to another either straight to its C++ body or through an
 * ordinary Python attribute call. Each call_ function looks the operation's name up on cls and
 * compares the entry found with the classmethod object recorded in installed_operations. A match
 * runs the body directly; an override, a missing name or a class with its own metaclass goes
 * through call_member, which gives Python's usual result or error. The lookup is repeated on every
 * call, so an operation replaced on the class later is honoured from the next call on. Both
 * installed_operations and names must be set before the direct path can be taken.
 */
#include "operations.hpp"

#include "../actions/input_dict.hpp"
#include "../actions/signature_schema.hpp"
#include "../fields/field_property.hpp"
#include "../fields/simple_field_property.hpp"
#include "../model/document_model.hpp"
#include "../output/directories.hpp"
#include "names.hpp"

namespace kem {

PyObject* installed_operations[op_count] = {};

namespace {

// What cls's class dictionaries hold for name, when getattr(cls, name) means exactly that entry
// (a plain class whose type is `type`, so no metaclass takes part), else null.
PyObject* plain_class_entry(nb::handle cls, PyObject* name) {
    if (Py_TYPE(cls.ptr()) != &PyType_Type) return nullptr;
    // The lookup follows the method resolution order, so an override in a derived class is found
    // before the compiler's own entry. The result is a borrowed reference, and a name that is not
    // found gives null without an exception.
    return _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
}

// Compares by identity: a derived class that merely inherits the operation yields the same
// classmethod object and matches, while one that redefines it yields another object and does not.
// The null check on entry keeps a missing name from matching a slot that has not been filled yet.
bool resolves_to_installed(nb::handle cls, OperationId id, PyObject* name) {
    PyObject* entry = plain_class_entry(cls, name);
    return entry && entry == installed_operations[id];
}

} // namespace

nb::object class_attr(nb::handle cls, PyObject* name) {
    PyObject* entry = plain_class_entry(cls, name);
    // An entry without tp_descr_get, such as a plain dict or string, is returned as it stands.
    // Functions, classmethods and properties have that slot and need binding, so they take the
    // getattr path, as does a missing name, which then raises AttributeError.
    if (entry && !Py_TYPE(entry)->tp_descr_get) return nb::borrow(entry);
    return getattr(cls, name);
}

// Returns nothing on either path: whatever an override returns is dropped, while an exception it
// raises still propagates.
void call_create_dir_if_not_exists(nb::handle cls, nb::handle directory_name) {
    if (resolves_to_installed(cls, op_create_dir_if_not_exists, names->create_dir_if_not_exists))
        create_dir_if_not_exists(cls, directory_name);
    else
        call_member(cls, names->create_dir_if_not_exists, {directory_name});
}

nb::object call_get_properties_from_simple_field(nb::handle cls, nb::handle field,
                                                 nb::handle schema_info) {
    if (resolves_to_installed(cls, op_get_properties_from_simple_field,
                              names->get_properties_from_simple_field))
        return simple_field_property(cls, field, schema_info);
    return call_member(cls, names->get_properties_from_simple_field, {field, schema_info});
}

nb::object call_get_properties_from_field(nb::handle cls, nb::handle field,
                                          nb::handle document_library, nb::handle schema_type,
                                          nb::handle location, nb::handle resource_mapping,
                                          nb::handle editor_root) {
    if (resolves_to_installed(cls, op_get_properties_from_field, names->get_properties_from_field))
        return field_property(cls, field, document_library, schema_type, location, resource_mapping,
                              editor_root);
    // The six arguments keep the parameter order of the operation table, because an override
    // receives them by position; the class itself is left out, since binding the attribute
    // supplies it where the override is a classmethod.
    return call_member(
        cls, names->get_properties_from_field,
        {field, document_library, schema_type, location, resource_mapping, editor_root});
}

nb::object call_get_input_dict_from_action(nb::handle cls, nb::handle document_class,
                                           nb::handle method_name) {
    if (resolves_to_installed(cls, op_get_input_dict_from_action,
                              names->get_input_dict_from_action))
        return action_input_dict(cls, document_class, method_name);
    return call_member(cls, names->get_input_dict_from_action, {document_class, method_name});
}

// Here cls is the compiler class that the lookup runs on, while document_class is ordinary data
// passed along; swapping them would search the wrong class for the override.
nb::object call_get_schema_from_signature(nb::handle cls, nb::handle document_class,
                                          nb::handle method_name, nb::handle location) {
    if (resolves_to_installed(cls, op_get_schema_from_signature, names->get_schema_from_signature))
        return signature_schema(cls, document_class, method_name, location);
    return call_member(cls, names->get_schema_from_signature,
                       {document_class, method_name, location});
}

void call_generate_document_model(nb::handle cls, nb::handle document_class,
                                  nb::handle document_library, nb::handle location,
                                  nb::handle resource_mapping, nb::handle editor_root) {
    if (resolves_to_installed(cls, op_generate_document_model, names->generate_document_model))
        generate_document_model(cls, document_class, document_library, location, resource_mapping,
                                editor_root);
    else
        call_member(cls, names->generate_document_model,
                    {document_class, document_library, location, resource_mapping, editor_root});
}

} // namespace kem
