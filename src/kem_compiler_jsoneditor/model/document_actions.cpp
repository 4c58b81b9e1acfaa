/*
 * Builds the action schemas of a document class. document_action_schemas asks the class for its
 * actions and hands them one at a time to add_action_schema, which generates the models of the
 * input classes, turns the action's signature into properties and stores the result in the shared
 * dictionary under the action's name. An error stops the whole phase and leaves with a note naming
 * the action and the class.
 */
#include "model/document_actions.hpp"

#include "core/failure_place.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "framework/framework.hpp"

namespace kem {

namespace {

nb::object action_title(nb::handle method_name) {
    // The -1 replaces every underscore, so close_all_items reads "close all items" after the
    // prefix. A name that is not text goes through its own replace method.
    nb::object spaced =
        PyUnicode_Check(method_name.ptr())
            ? checked(PyUnicode_Replace(method_name.ptr(), names->underscore, names->space, -1))
            : call_member(method_name, names->replace, {names->underscore, names->space});
    return add(names->action_title_prefix, spaced);
}

// True when the input schema is the single input "payload".
bool is_payload_form(nb::handle properties) {
    // Listing a mapping gives its keys, so the single key can be read by index without knowing the
    // mapping's type.
    nb::object keys = checked(PySequence_List(properties.ptr()));
    if (PyList_GET_SIZE(keys.ptr()) != 1) return false;
    return equal(PyList_GET_ITEM(keys.ptr(), 0), names->payload);
}

} // namespace

namespace {

void add_action_schema(const Generation& g, nb::handle document_class, nb::handle method_name,
                       nb::handle method_info, nb::handle action_schemas);

} // namespace

nb::object document_action_schemas(const Generation& g, nb::handle document_class) {
    nb::object methods = call_member(document_class, names->get_actions);
    nb::object action_schemas = new_dict();
    for_each_item(methods, [&](nb::handle method_name, nb::handle method_info) {
        try {
            add_action_schema(g, document_class, method_name, method_info, action_schemas);
        } catch (const nb::python_error& error) {
            // The callback returns a new reference, or null on failure. The rethrow keeps the
            // original exception, so callers can still match its type.
            note_place(error, [&]() -> PyObject* {
                PyObject* class_name = place_name(document_class);
                if (!class_name) return nullptr;
                PyObject* note = PyUnicode_FromFormat("while generating action %R of class %U",
                                                      method_name.ptr(), class_name);
                Py_DECREF(class_name);
                return note;
            });
            throw;
        }
    });
    return action_schemas;
}

namespace {

void add_action_schema(const Generation& g, nb::handle document_class, nb::handle method_name,
                       nb::handle method_info, nb::handle action_schemas) {
    nb::handle cls = g.cls;
    auto generate = [&](nb::handle input_class) { call_generate_document_model(g, input_class); };
    // An action whose member is false gets no entry at all, and none of its input classes are
    // generated from here. A missing member raises instead.
    if (!truthy(checked(PyObject_GetAttr(document_class.ptr(), method_name.ptr())))) return;

    nb::object predefined = mapping_get_or_new_dict(method_info, names->in);
    nb::object predefined_classes = iterate(call_member(predefined, names->values_method));
    while (nb::object input_class = next(predefined_classes))
        generate(input_class);

    nb::object input_dict =
        call_get_input_dict_from_action(cls, g.state, document_class, method_name);
    nb::object input_types = iterate(call_member(input_dict, names->values_method));
    // The type check must come first, since issubclass raises TypeError for anything that is not a
    // class. An input typed int passes the first test, fails the second and is skipped.
    while (nb::object input_type = next(input_types))
        if (PyType_Check(input_type.ptr()) && is_subclass(input_type, framework->Base))
            generate(input_type);

    nb::object properties =
        call_get_schema_from_signature(cls, g.state, document_class, method_name, g.location);

    nb::object schema = new_dict();
    set_item(schema, names->type, names->object);
    set_item(schema, names->title, action_title(method_name));
    set_item(schema, names->description, mapping_get(method_info, names->description, Py_None));
    // A lone payload input is lifted out: {"payload": {"$ref": u}} puts "$ref": u on the schema
    // itself, with no properties level around it.
    if (is_payload_form(properties))
        set_item(schema, names->ref, get_item(get_item(properties, names->payload), names->ref));
    else
        set_item(schema, names->properties, properties);
    set_item(action_schemas, method_name, schema);
}

} // namespace

} // namespace kem
