// Calls from one operation to another (core/operations.hpp): the compiler's own body when cls
// resolves the name to the installed classmethod, else the attribute, called with the call's
// state published.

#include "actions/input_dict.hpp"
#include "actions/signature_schema.hpp"
#include "core/compat.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "fields/field_property.hpp"
#include "fields/simple_field_property.hpp"
#include "model/document_model.hpp"
#include "output/directories.hpp"

namespace kem {

PyObject* installed_operations[op_count] = {};

namespace {

// What cls's class dictionaries hold for name, when getattr(cls, name) means exactly that entry
// (a plain class whose type is `type`, so no metaclass takes part), else null.
PyObject* plain_class_entry(nb::handle cls, PyObject* name) {
    if (Py_TYPE(cls.ptr()) != &PyType_Type) return nullptr;
    PyObject* entry = compat::lookup_in_mro(reinterpret_cast<PyTypeObject*>(cls.ptr()), name);
    if (!entry && PyErr_Occurred()) raise_pending();
    return entry;
}

// Each operation's interned name, in OperationId order: an operation without one cannot be built.
constexpr PyObject* Names::* operation_names[] = {
#define KEM_OPERATION_NAME(member, ...) &Names::member,
    KEM_OPERATIONS(KEM_OPERATION_NAME)
#undef KEM_OPERATION_NAME
};
static_assert(std::size(operation_names) == op_count);

PyObject* operation_name(OperationId id) {
    return names->*operation_names[id];
}

// The one dispatcher: `direct` runs the compiler's own body.
template <typename Direct>
nb::object dispatch(OperationId id, nb::handle cls, CallState& state,
                    std::initializer_list<nb::handle> args, Direct&& direct) {
    PyObject* name = operation_name(id);
    PyObject* entry = plain_class_entry(cls, name);
    // Only the compiler's own classmethod, found without a metaclass, runs as C++: anything else
    // (a derived compiler's override, a replaced attribute) is called as Python code would call it.
    if (entry && entry == installed_operations[id]) return direct();
    nb::object operation = getattr(cls, name);
    PublishedState published(state);
    return call(operation, args);
}

} // namespace

nb::object class_attr(nb::handle cls, PyObject* name) {
    PyObject* entry = plain_class_entry(cls, name);
    if (entry && !Py_TYPE(entry)->tp_descr_get) return nb::borrow(entry);
    return getattr(cls, name);
}

void call_create_dir_if_not_exists(nb::handle cls, CallState& state, nb::handle directory_name,
                                   OutputFolders* folders) {
    dispatch(op_create_dir_if_not_exists, cls, state, {directory_name}, [&] {
        create_output_dir(directory_name, folders);
        return nb::object();
    });
}

nb::object call_get_properties_from_simple_field(nb::handle cls, CallState& state, nb::handle field,
                                                 nb::handle variant_info) {
    return dispatch(op_get_properties_from_simple_field, cls, state, {field, variant_info},
                    [&] { return simple_field_property(cls, state, field, variant_info); });
}

nb::object call_get_properties_from_field(const Generation& g, nb::handle field,
                                          nb::handle variant) {
    return dispatch(
        op_get_properties_from_field, g.cls, g.state,
        {field, g.document_library, variant, g.location, g.resource_mapping, g.editor_root},
        [&] { return field_property(g, field, variant); });
}

nb::object call_get_input_dict_from_action(nb::handle cls, CallState& state,
                                           nb::handle document_class, nb::handle method_name) {
    return dispatch(op_get_input_dict_from_action, cls, state, {document_class, method_name},
                    [&] { return action_input_dict(cls, state, document_class, method_name); });
}

nb::object call_get_schema_from_signature(nb::handle cls, CallState& state,
                                          nb::handle document_class, nb::handle method_name,
                                          nb::handle location) {
    return dispatch(op_get_schema_from_signature, cls, state,
                    {document_class, method_name, location},
                    [&] { return signature_schema(cls, state, document_class, method_name); });
}

void call_generate_document_model(const Generation& g, nb::handle document_class) {
    const nb::handle arguments[4] = {g.document_library, g.location, g.resource_mapping,
                                     g.editor_root};
    g.state.generate_once(document_class, arguments, [&] {
        dispatch(
            op_generate_document_model, g.cls, g.state,
            {document_class, g.document_library, g.location, g.resource_mapping, g.editor_root},
            [&] {
                generate_document_model(g, document_class);
                return nb::object();
            });
    });
}

} // namespace kem
