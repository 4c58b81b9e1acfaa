#include "fields/simple_field_property.hpp"

#include "core/instance_test.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "framework/framework.hpp"

namespace kem {

namespace {

// field.to_display(value), looked up as the interpreter does for a method call, without making a
// bound method.
nb::object display_form(nb::handle field, nb::handle value) {
    PyObject* args[] = {field.ptr(), value.ptr()};
    return checked(PyObject_VectorcallMethod(names->to_display, args,
                                             2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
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
// The row is kept for the call (core/class_rows.hpp) when the field's type reports itself as
// its __class__ and every row up to the match has a plain class: the walk's answer then depends
// only on the table and on the type's method resolution order, both checked when it is used.
void copy_type_fragment(nb::handle cls, CallState& state, nb::handle typed_field,
                        nb::handle property) {
    nb::object field_dict = class_attr(cls, names->field_dict);
    auto copy = [&](nb::handle fragment) {
        for_each_item(fragment,
                      [&](nb::handle key, nb::handle value) { set_item(property, key, value); });
    };
    PyTypeObject* type = Py_TYPE(typed_field.ptr());
    bool keepable = false;
    if (PyDict_CheckExact(field_dict.ptr()) && type->tp_getattro == PyObject_GenericGetAttr) {
        const TypeShape* shape = state.type_shapes.of(type);
        keepable = shape && shape->reports_its_type() && state.class_rows.watch(field_dict.ptr());
    }
    if (keepable) {
        PyObject* kept = nullptr;
        if (state.class_rows.find(field_dict.ptr(), type, &kept)) {
            if (kept) copy(kept);
            return;
        }
    }
    uint64_t stamp = keepable ? compat::dict_stamp(field_dict.ptr()) : 0;
    InstanceTest typed_field_is(state, typed_field);
    PyObject* matched = nullptr;
    for_each_item(field_dict, [&](nb::handle field_class, nb::handle fragment) {
        keepable = keepable && Py_TYPE(field_class.ptr()) == &PyType_Type;
        if (!typed_field_is.of(field_class)) return true;
        matched = fragment.ptr();
        copy(fragment);
        return false;
    });
    if (keepable && compat::dict_stamp(field_dict.ptr()) == stamp)
        state.class_rows.store(field_dict.ptr(), type, matched, stamp);
}

// Whether str(value) holds a line feed. The text forms of None, booleans and floats of the
// host's own types never do, and making them cannot fail (unlike an int's, which has a length
// limit).
bool has_line_feed(nb::handle value) {
    PyObject* object = value.ptr();
    if (object == Py_None || PyBool_Check(object) || PyFloat_CheckExact(object)) return false;
    nb::object text =
        PyUnicode_CheckExact(object) ? nb::borrow(object) : checked(PyObject_Str(object));
    Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
    if (found == -2) raise_pending();
    return found >= 0;
}

} // namespace

nb::object simple_field_property(nb::handle cls, CallState& state, nb::handle field,
                                 nb::handle variant_info) {
    nb::object result = new_dict();

    ObjectReads read(state, field);
    using N = InstanceName;
    nb::object values[9];
    read.optional_all({N::description, N::default_, N::value_min, N::value_max, N::choices,
                       N::max_length, N::min_length, N::regex, N::hidden},
                      values);
    auto& [description, default_value, value_min, value_max, choices, max_length, min_length, regex,
           hidden] = values;

    if (!description.is_none()) set_item(result, names->description, description);
    if (!default_value.is_none() && !truthy(mapping_get(variant_info, names->no_default, Py_False)))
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

    nb::object typed_field = InstanceTest(state, field).of(framework->ListField)
                                 ? read.get(InstanceName::field)
                                 : nb::borrow(field);
    copy_type_fragment(cls, state, typed_field, result);

    if (equal(get_item(result, names->type), names->string) && !contains(result, names->format) &&
        has_line_feed(read.get(InstanceName::sample)))
        set_item(result, names->format, names->textarea);
    return result;
}

} // namespace kem
