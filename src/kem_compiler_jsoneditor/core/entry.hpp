#pragma once

// The bridge between CPython's calling convention and the C++ bodies of the operations: binds
// positional and keyword arguments to the operation's parameters (the class first), calls the
// body, and turns a thrown nb::python_error back into the pending Python exception.

#include "core/py.hpp"

#include <array>
#include <new>
#include <type_traits>
#include <utility>

namespace kem {

constexpr size_t max_parameters = 8;

struct OperationSignature {
    const char* name;
    // Parameter names after the class, in order.
    std::array<const char*, max_parameters> parameters;
    size_t count;
    // Default of the last parameter, or none when every parameter is required.
    PyObject* const* last_default;
};

// Fills bound[0] with the class and bound[1..count] with the arguments (borrowed references).
// Returns false with a TypeError set when the arguments do not fit the signature.
bool bind_arguments(const OperationSignature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** bound);

template <typename F> struct arity;
template <typename R, typename... Args> struct arity<R (*)(Args...)> {
    static constexpr size_t value = sizeof...(Args);
    using result = R;
};

template <auto Body, size_t... I>
PyObject* invoke_body(PyObject* const* bound, std::index_sequence<I...>) {
    using Result = typename arity<decltype(Body)>::result;
    if constexpr (std::is_void_v<Result>) {
        Body(nb::handle(bound[I])...);
        Py_RETURN_NONE;
    } else {
        return Body(nb::handle(bound[I])...).release().ptr();
    }
}

template <const OperationSignature& Signature, auto Body>
PyObject* operation_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    constexpr size_t count = arity<decltype(Body)>::value;
    PyObject* bound[max_parameters + 1];
    if (!bind_arguments(Signature, args, nargs, kwnames, bound)) return nullptr;
    try {
        return invoke_body<Body>(bound, std::make_index_sequence<count>{});
    } catch (nb::python_error& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    }
    return nullptr;
}

} // namespace kem
