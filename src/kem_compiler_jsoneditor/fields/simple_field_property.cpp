#include "fields/simple_field_property.hpp"

#include "core/instance_test.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "framework/framework.hpp"

namespace kem {

namespace {

nb::object display_form(nb::handle field, nb::handle value) {
    return call_member(field, names->to_display, {value});
}

nb::object display_forms(nb::handle field, nb::handle values) {
    nb::object result = new_list();
    nb::object iterator = iterate(values);
    while (nb::object value = next(iterator))
        append(result, display_form(field, value));
    return result;
}

nb::object pattern_text(nb::handle regex) {
    if (PyUnicode_Check(regex.ptr())) return nb::borrow(regex);
    return getattr(regex, names->pattern);
}

// The first row of field_dict whose class the field is an instance of; its entries are copied
// into the property in the row's own order.
void copy_type_fragment(nb::handle cls, nb::handle typed_field, nb::handle property) {
    nb::object field_dict = class_attr(cls, names->field_dict);
    InstanceTest typed_field_is(typed_field);
    for_each_item(field_dict, [&](nb::handle field_class, nb::handle fragment) {
        if (!typed_field_is.of(field_class)) return true;
        for_each_item(fragment,
                      [&](nb::handle key, nb::handle value) { set_item(property, key, value); });
        return false;
    });
}

bool has_line_feed(nb::handle value) {
    nb::object text = checked(PyObject_Str(value.ptr()));
    Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (found == -2) raise_pending();
    return found >= 0;
}

} // namespace

nb::object simple_field_property(nb::handle cls, nb::handle field, nb::handle schema_info) {
    nb::object result = new_dict();

    nb::object description = optional_attr(field, names->description);
    nb::object default_value = optional_attr(field, names->default_);
    nb::object value_min = optional_attr(field, names->value_min);
    nb::object value_max = optional_attr(field, names->value_max);
    nb::object choices = optional_attr(field, names->choices);
    nb::object max_length = optional_attr(field, names->max_length);
    nb::object min_length = optional_attr(field, names->min_length);
    nb::object regex = optional_attr(field, names->regex);
    nb::object hidden = optional_attr(field, names->hidden);

    if (!description.is_none()) set_item(result, names->description, description);
    if (!default_value.is_none() && !truthy(mapping_get(schema_info, names->no_default, Py_False)))
        set_item(result, names->default_, display_form(field, default_value));
    if (!value_min.is_none()) set_item(result, names->minimum, display_form(field, value_min));
    if (!value_max.is_none()) set_item(result, names->maximum, display_form(field, value_max));
    if (truthy(choices)) set_item(result, names->enum_, display_forms(field, choices));
    if (!max_length.is_none()) set_item(result, names->maxLength, max_length);
    if (!min_length.is_none()) set_item(result, names->minLength, min_length);
    if (!regex.is_none()) set_item(result, names->pattern, pattern_text(regex));
    if (truthy(hidden)) {
        nb::object options = new_dict();
        set_item(result, names->options, options);
        set_item(options, names->hidden, Py_True);
    }

    nb::object typed_field = InstanceTest(field).of(framework->ListField)
                                 ? getattr(field, names->field)
                                 : nb::borrow(field);
    copy_type_fragment(cls, typed_field, result);

    if (equal(get_item(result, names->type), names->string) && !contains(result, names->format) &&
        has_line_feed(getattr(field, names->sample)))
        set_item(result, names->format, names->textarea);
    return result;
}

} // namespace kem
