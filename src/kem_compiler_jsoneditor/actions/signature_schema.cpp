/*
 * Turns the inputs of an action into JSON Schema fragments. The input dictionary gives each
 * parameter's class, and the document class's own action listing may name a predefined document
 * class for it. Each input then becomes a reference, an array of references or a bare type, and
 * the references use the first variant name in schema_types.
 */
#include "actions/signature_schema.hpp"

#include "actions/type_table.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "fields/field_property.hpp"
#include "framework/framework.hpp"

#include <utility>

namespace kem {

namespace {

// The first variant name of schema_types, failing as list(schema_types)[0] does when there is
// none.
nb::object first_variant(nb::handle schema_types) {
    nb::object iterator = iterate(schema_types);
    nb::object first = next(iterator);
    if (!first) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        raise_pending();
    }
    return first;
}

nb::object array_of_references(nb::handle url) {
    nb::object property = new_dict();
    set_item(property, names->type, names->array);
    set_item(property, names->items, reference_property(url));
    return property;
}

nb::object scalar(nb::handle json_type) {
    nb::object property = new_dict();
    set_item(property, names->type, json_type);
    return property;
}

} // namespace

nb::object signature_schema(nb::handle cls, CallState& state, nb::handle document_class,
                            nb::handle method_name) {
    nb::object param = new_dict();
    // Taken before the inputs are known, so an empty schema_types raises IndexError even for an
    // action without inputs. With the built-in table the result is schema_action.
    nb::object default_type = first_variant(class_attr(cls, names->schema_types));
    nb::object input_dict =
        call_get_input_dict_from_action(cls, state, document_class, method_name);

    nb::object actions = call_member(document_class, names->get_actions);
    nb::object method_info = mapping_get_or_new_dict(actions, method_name);
    nb::object predefined = mapping_get_or_new_dict(method_info, names->in);

    nb::object iterator = iterate(call_member(input_dict, names->items_method));
    while (nb::object item = next(iterator)) {
        auto [input_key, input_type] = key_and_value(item);
        nb::object property;
        if (contains(predefined, input_key)) {
            // The predefined document class wins over the parameter's own class; only the
            // host's list itself makes it an array.
            nb::object url = reference_url(get_item(predefined, input_key), default_type);
            // Compared by identity, so a subclass of list gets a single reference.
            if (input_type.ptr() == reinterpret_cast<PyObject*>(&PyList_Type))
                property = array_of_references(url);
            else
                property = reference_property(url);
        } else if (nb::object json_type =
                       type_table_value(class_attr(cls, names->python_dict), input_type)) {
            property = scalar(json_type);
        } else if (PyType_Check(input_type.ptr()) && is_subclass(input_type, framework->Base)) {
            // The type check comes first because a subclass test on something that is not a class
            // raises TypeError.
            property = reference_property(reference_url(input_type, default_type));
        } else {
            // An unannotated parameter ends here: its class is inspect's empty marker, which is
            // neither in the built-in python_dict nor derived from Base.
            property = scalar(names->object);
        }
        set_item(param, input_key, property);
    }
    return param;
}

} // namespace kem
