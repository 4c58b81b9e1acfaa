#pragma once

// Thin helpers over the C API that turn a failing call into nb::python_error, so that bodies read
// like the algorithm they implement and the original Python exception reaches the caller.

#include <Python.h>
#include <nanobind/nanobind.h>

#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <type_traits>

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

// mapping.get(key, fallback): exact dicts without a method call, anything else through its own
// get so that a derived compiler's mapping type behaves as it defines.
nb::object mapping_get(nb::handle mapping, nb::handle key, nb::handle fallback);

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

PyObject* append_name();

inline void append(nb::handle list, nb::handle item) {
    if (PyList_CheckExact(list.ptr()))
        checked_status(PyList_Append(list.ptr(), item.ptr()));
    else
        call_member(list, append_name(), {item});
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

// Calls visit(key, value) for every pair of mapping.items(), in order. A visitor that returns
// bool stops the walk by returning false.
PyObject* items_name();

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
    nb::object items = call_member(mapping, items_name());
    nb::object iterator = iterate(items);
    while (nb::object item = next(iterator)) {
        nb::handle key, value;
        nb::object pair;
        if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2) {
            key = PyTuple_GET_ITEM(item.ptr(), 0);
            value = PyTuple_GET_ITEM(item.ptr(), 1);
        } else {
            pair = checked(PySequence_Tuple(item.ptr()));
            if (PyTuple_GET_SIZE(pair.ptr()) != 2) {
                PyErr_SetString(PyExc_ValueError, "items() must yield (key, value) pairs");
                raise_pending();
            }
            key = PyTuple_GET_ITEM(pair.ptr(), 0);
            value = PyTuple_GET_ITEM(pair.ptr(), 1);
        }
        if (!visit_item(visit, key, value)) return;
    }
}

} // namespace kem
