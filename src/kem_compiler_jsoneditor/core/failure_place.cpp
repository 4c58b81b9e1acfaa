#include "core/failure_place.hpp"

namespace kem {

namespace {

constexpr const char place_prefix[] = "while generating ";

// Saves an error that is pending while a note is made, so that the exception being noted is
// never mixed with one raised by the note's own making.
struct ErrorKept {
    PyObject* kept = compat::take_raised_exception();
    ~ErrorKept() {
        PyErr_Clear();
        if (kept) compat::restore_raised_exception(kept);
    }
};

} // namespace

PyObject* place_name(nb::handle document_class) {
    PyObject* name = nullptr;
    if (compat::get_optional_attr(document_class.ptr(), names->dunder_name, &name) < 0)
        PyErr_Clear();
    if (name && PyUnicode_Check(name)) return name;
    Py_XDECREF(name);
    return PyObject_Repr(document_class.ptr());
}

namespace detail {

bool has_place_note(PyObject* exception) {
    ErrorKept kept;
    PyObject* notes = nullptr;
    if (compat::get_optional_attr(exception, names->dunder_notes, &notes) < 0) PyErr_Clear();
    bool found = false;
    if (notes && PyList_Check(notes)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes) && !found; ++i) {
            PyObject* note = PyList_GET_ITEM(notes, i);
            if (!PyUnicode_Check(note)) continue;
            PyObject* prefix = PyUnicode_FromString(place_prefix);
            if (!prefix) break;
            Py_ssize_t at = PyUnicode_Tailmatch(note, prefix, 0, PY_SSIZE_T_MAX, -1);
            Py_DECREF(prefix);
            found = at == 1;
        }
    }
    Py_XDECREF(notes);
    PyErr_Clear();
    return found;
}

void add_note(PyObject* exception, PyObject* note) {
    ErrorKept kept;
    if (note) {
        PyObject* result = PyObject_CallMethodOneArg(exception, names->add_note, note);
        Py_XDECREF(result);
        Py_DECREF(note);
    }
    PyErr_Clear();
}

} // namespace detail

} // namespace kem
