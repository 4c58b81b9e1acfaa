/*
 * Checks the names and the location that go into output paths, and turns accepted text into exact
 * str objects. output_name scans the characters in their stored width through one template, so no
 * encoding step is needed. For a location, given_location_text first unwraps a path object, and
 * output_location then refuses what is empty or not text. Refusals set a Python error and pass it
 * on through raise_pending.
 */
#include "output/output_names.hpp"

#include <string_view>

namespace kem {

namespace {

// A name is unsafe when it could leave the folder it is joined to, or when it names that folder
// itself ("", ".", "./"): then a resource's files would land among the other resources' folders.
template <typename Char> bool unsafe(const Char* data, Py_ssize_t size) {
    if (size > 0 && data[0] == '/') return true;
    Py_ssize_t start = 0;
    bool names_something = false;
    // Runs one step past the end so that the last component is closed like the others; the i <
    // size test keeps data[size] from being taken for a NUL in the name. For "a/..", i = 1 closes
    // "a" and i = 4 closes "..", which is refused. "./" closes "." and an empty component, so
    // nothing is named.
    for (Py_ssize_t i = 0; i <= size; ++i) {
        if (i < size && data[i] == 0) return true;
        if (i == size || data[i] == '/') {
            Py_ssize_t length = i - start;
            if (length == 2 && data[start] == '.' && data[start + 1] == '.') return true;
            if (length > 1 || (length == 1 && data[start] != '.')) names_something = true;
            start = i + 1;
        }
    }
    return !names_something;
}

} // namespace

nb::object output_name(const char* kind, nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be str, not %.200s", kind,
                     Py_TYPE(name.ptr())->tp_name);
        raise_pending();
    }
    // Converted before the scan, so the text checked is the very object returned, and %R below
    // formats an exact str rather than calling a subclass's __repr__.
    nb::object exact = checked(PyUnicode_FromObject(name.ptr()));
    PyObject* text = exact.ptr();
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    bool bad;
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND:
        bad = unsafe(PyUnicode_1BYTE_DATA(text), size);
        break;
    case PyUnicode_2BYTE_KIND:
        bad = unsafe(PyUnicode_2BYTE_DATA(text), size);
        break;
    default:
        bad = unsafe(PyUnicode_4BYTE_DATA(text), size);
        break;
    }
    if (bad) {
        PyErr_Format(PyExc_ValueError,
                     "unsafe %s %R: a name in an output path may not be empty or '.', contain "
                     "NUL, start with '/' or have a '..' component",
                     kind, text);
        raise_pending();
    }
    return exact;
}

nb::object given_location_text(nb::handle location) {
    PyObject* object = location.ptr();
    // The attribute is looked up on the type, as PyOS_FSPath does, so one set on an instance alone
    // does not count.
    if (PyUnicode_Check(object) || PyBytes_Check(object) ||
        !PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), names->fspath)) {
        return nb::borrow(location);
    }
    return checked(PyOS_FSPath(object));
}

nb::object output_location(nb::handle location) {
    bool text = PyUnicode_Check(location.ptr());
    // Emptiness is tested before type: b"" raises ValueError, b"out" TypeError.
    if ((text && PyUnicode_GET_LENGTH(location.ptr()) == 0) ||
        (PyBytes_Check(location.ptr()) && PyBytes_GET_SIZE(location.ptr()) == 0)) {
        PyErr_SetString(PyExc_ValueError,
                        "location must not be empty (\".\" names the current directory)");
        raise_pending();
    }
    if (!text) {
        PyErr_Format(PyExc_TypeError,
                     "location must be str or a path object (os.PathLike) giving str, not %.200s",
                     Py_TYPE(location.ptr())->tp_name);
        raise_pending();
    }
    return checked(PyUnicode_FromObject(location.ptr()));
}

} // namespace kem
