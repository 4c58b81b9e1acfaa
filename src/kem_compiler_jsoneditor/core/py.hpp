#pragma once

// Thin helpers over the C API that turn a failing call into nb::python_error, so that bodies read
// like the algorithm they implement and the original Python exception reaches the caller.

#include "core/compat.hpp"
#include "core/names.hpp"

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace nb = nanobind;

namespace kem {

[[noreturn]] inline void raise_pending() {
    throw nb::python_error();
}

inline nb::object checked(PyObject* result) {
    if (!result) raise_pending();
    return nb::steal(result);
}

inline void checked_status(int status) {
    if (status < 0) raise_pending();
}

inline nb::object getattr(nb::handle obj, PyObject* name) {
    return checked(PyObject_GetAttr(obj.ptr(), name));
}

// getattr(obj, name, None) without raising and catching AttributeError.
inline nb::object optional_attr(nb::handle obj, PyObject* name) {
    PyObject* result = nullptr;
    if (compat::get_optional_attr(obj.ptr(), name, &result) < 0) raise_pending();
    if (!result) return nb::none();
    return nb::steal(result);
}

// A call with positional arguments only, through vectorcall.
inline nb::object call(nb::handle callable, std::initializer_list<nb::handle> args) {
    // Slot 0 stays free, so that a bound method can put its receiver there without copying.
    PyObject* stack[9];
    if (args.size() > std::size(stack) - 1) throw std::length_error("too many call arguments");
    size_t n = 0;
    for (nb::handle arg : args)
        stack[1 + n++] = arg.ptr();
    return checked(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                       n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// Looks the member up on the object at the moment of the call (a class's operation, a
// framework method) and calls it.
inline nb::object call_member(nb::handle obj, PyObject* name,
                              std::initializer_list<nb::handle> args = {}) {
    nb::object member = getattr(obj, name);
    return call(member, args);
}

inline bool truthy(nb::handle obj) {
    int result = PyObject_IsTrue(obj.ptr());
    if (result < 0) raise_pending();
    return result != 0;
}

inline bool is_instance(nb::handle obj, nb::handle cls) {
    int result = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (result < 0) raise_pending();
    return result != 0;
}

inline bool is_subclass(nb::handle obj, nb::handle cls) {
    int result = PyObject_IsSubclass(obj.ptr(), cls.ptr());
    if (result < 0) raise_pending();
    return result != 0;
}

// a == b as the host answers it (the truth of the comparison's result).
inline bool equal(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) raise_pending();
    return result != 0;
}

inline nb::object get_item(nb::handle container, nb::handle key) {
    return checked(PyObject_GetItem(container.ptr(), key.ptr()));
}

inline void set_item(nb::handle container, nb::handle key, nb::handle value) {
    if (PyDict_CheckExact(container.ptr()))
        checked_status(PyDict_SetItem(container.ptr(), key.ptr(), value.ptr()));
    else
        checked_status(PyObject_SetItem(container.ptr(), key.ptr(), value.ptr()));
}

inline bool contains(nb::handle container, nb::handle key) {
    int result = PySequence_Contains(container.ptr(), key.ptr());
    if (result < 0) raise_pending();
    return result != 0;
}

// Host `+` on two values (text concatenation for strings).
inline nb::object add(nb::handle a, nb::handle b) {
    return checked(PyNumber_Add(a.ptr(), b.ptr()));
}

inline nb::object new_dict() {
    return checked(PyDict_New());
}

inline nb::object new_list() {
    return checked(PyList_New(0));
}

// The value under key in an exact dict, or a null object when the key is missing; a failing
// hash or comparison raises.
inline nb::object dict_item(nb::handle dict, nb::handle key) {
    PyObject* found = PyDict_GetItemWithError(dict.ptr(), key.ptr());
    if (!found && PyErr_Occurred()) raise_pending();
    return nb::borrow(found);
}

// The list an exact dict holds under key, stored there empty first when the key is missing
// (dict.setdefault(key, [])). Borrowed: the dict holds it.
inline PyObject* list_in(nb::handle dict, nb::handle key) {
    if (nb::object found = dict_item(dict, key)) return found.ptr();
    nb::object created = new_list();
    set_item(dict, key, created);
    return created.ptr();
}

// mapping.get(key, fallback): exact dicts without a method call, anything else through its own
// get so that a derived compiler's mapping type behaves as it defines.
inline nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object found = dict_item(mapping, key);
        return found ? found : nb::borrow(fallback);
    }
    return call_member(mapping, names->get, {key, fallback});
}

// mapping.get(key, {}), making the empty dict only where it is the answer or the mapping's own
// get needs it.
inline nb::object mapping_get_or_new_dict(nb::handle mapping, nb::handle key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        nb::object found = dict_item(mapping, key);
        return found ? found : new_dict();
    }
    return call_member(mapping, names->get, {key, new_dict()});
}

inline void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr()))
        checked_status(PyList_Append(list.ptr(), item.ptr()));
    else
        call_member(list, names->append_method, {item});
}

inline nb::object iterate(nb::handle iterable) {
    return checked(PyObject_GetIter(iterable.ptr()));
}

// Next item of an iterator, or a null object at its end.
inline nb::object next(nb::handle iterator) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (!item && PyErr_Occurred()) raise_pending();
    return nb::steal(item);
}

// The key and value of one item of items(), unpacked as `for key, value in ...` does.
inline std::pair<nb::object, nb::object> key_and_value(nb::handle item) {
    nb::object pair =
        PyTuple_CheckExact(item.ptr()) ? nb::borrow(item) : checked(PySequence_Tuple(item.ptr()));
    Py_ssize_t size = PyTuple_GET_SIZE(pair.ptr());
    if (size != 2) {
        if (size < 2)
            PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)",
                         size);
        else
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        raise_pending();
    }
    return {nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 0)),
            nb::borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
}

// Calls visit(key, value) for every pair of mapping.items(), in order. A visitor that returns
// bool stops the walk by returning false.
template <typename F> bool visit_item(F& visit, nb::handle key, nb::handle value) {
    if constexpr (std::is_same_v<decltype(visit(key, value)), bool>) {
        return visit(key, value);
    } else {
        visit(key, value);
        return true;
    }
}

template <typename F> void for_each_item(nb::handle mapping, F&& visit) {
    if (PyDict_CheckExact(mapping.ptr())) {
        // What iterating items() of a plain dict gives, without the view and its tuples.
        PyObject* dict = mapping.ptr();
        Py_ssize_t size = PyDict_GET_SIZE(dict);
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            nb::object held_key = nb::borrow(key), held_value = nb::borrow(value);
            if (!visit_item(visit, held_key, held_value)) return;
            if (PyDict_GET_SIZE(dict) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                raise_pending();
            }
        }
        return;
    }
    nb::object items = call_member(mapping, names->items_method);
    nb::object iterator = iterate(items);
    while (nb::object item = next(iterator)) {
        auto [key, value] = key_and_value(item);
        if (!visit_item(visit, key, value)) return;
    }
}

} // namespace kem
