#pragma once

#include "core/py.hpp"

namespace kem {

// Where a failure happened, as a note on the exception itself (BaseException.add_note): the
// exception keeps its type, message and traceback, so a caller's `except KeyError` still holds,
// and the command line shows the notes in its one line.
//
// note_place adds the innermost place of a generation ("while generating field 'kind' of class
// Address for variant 'schema_list'") once: an exception that carries one already passes the
// generations around it unchanged. note_compile_step adds the step of the compile that ran it
// ("while compiling resource 'person'"). make_note returns a new reference, or null with an
// exception set; a note that cannot be made or added is left out and the original exception
// goes on as it was.
template <typename MakeNote> void note_place(const nb::python_error& error, MakeNote make_note);
template <typename MakeNote>
void note_compile_step(const nb::python_error& error, MakeNote make_note);

// The name of a class for a note: its __name__ when that is text, else its repr; null with an
// exception set when neither can be read.
PyObject* place_name(nb::handle document_class);

namespace detail {

bool has_place_note(PyObject* exception);
void add_note(PyObject* exception, PyObject* note);

} // namespace detail

template <typename MakeNote> void note_place(const nb::python_error& error, MakeNote make_note) {
    PyObject* exception = error.value().ptr();
    if (!exception || detail::has_place_note(exception)) return;
    detail::add_note(exception, make_note());
}

template <typename MakeNote>
void note_compile_step(const nb::python_error& error, MakeNote make_note) {
    PyObject* exception = error.value().ptr();
    if (!exception) return;
    detail::add_note(exception, make_note());
}

} // namespace kem
