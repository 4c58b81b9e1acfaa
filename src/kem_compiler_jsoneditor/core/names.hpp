/*
 * Turns two tables of rows into one struct of ready-made Python strings, reached through a single
 * global pointer. KEM_NAMES pairs a C++ member with its text, the operation table adds a member
 * for each operation, and Names expands both, so a row added to either table becomes a new member
 * without further edits here. Helpers such as mapping_get, for_each_item and place_name read
 * names->member straight away, with no null test, so init_names() has to succeed before the first
 * of them runs. After that the strings serve as shared keys and attribute names, and no new string
 * object is needed per lookup.
 */
#pragma once

#include <Python.h>

#include "core/operation_table.hpp"

namespace kem {

// Every key, attribute name and fixed text the compiler uses on a hot path, interned once at
// import. X(member, "text"). The names of the operations come from their table.
#define KEM_NAMES(X)                                                                               \
    X(type, "type")                                                                                \
    X(format, "format")                                                                            \
    X(options, "options")                                                                          \
    X(hidden, "hidden")                                                                            \
    X(ref, "$ref")                                                                                 \
    X(items, "items")                                                                              \
    X(description, "description")                                                                  \
    X(default_, "default")                                                                         \
    X(minimum, "minimum")                                                                          \
    X(maximum, "maximum")                                                                          \
    X(enum_, "enum")                                                                               \
    X(maxLength, "maxLength")                                                                      \
    X(minLength, "minLength")                                                                      \
    X(pattern, "pattern")                                                                          \
    X(readOnly, "readOnly")                                                                        \
    X(title, "title")                                                                              \
    X(properties, "properties")                                                                    \
    X(headerTemplate, "headerTemplate")                                                            \
    X(required, "required")                                                                        \
    X(links, "links")                                                                              \
    X(href, "href")                                                                                \
    X(rel, "rel")                                                                                  \
    X(id, "_id")                                                                                   \
    X(action, "_action")                                                                           \
    X(payload, "payload")                                                                          \
    X(string, "string")                                                                            \
    X(number, "number")                                                                            \
    X(integer, "integer")                                                                          \
    X(boolean, "boolean")                                                                          \
    X(array, "array")                                                                              \
    X(object, "object")                                                                            \
    X(date, "date")                                                                                \
    X(time, "time")                                                                                \
    X(grid, "grid")                                                                                \
    X(table, "table")                                                                              \
    X(tabs_top, "tabs-top")                                                                        \
    X(textarea, "textarea")                                                                        \
    X(value_min, "value_min")                                                                      \
    X(value_max, "value_max")                                                                      \
    X(choices, "choices")                                                                          \
    X(max_length, "max_length")                                                                    \
    X(min_length, "min_length")                                                                    \
    X(regex, "regex")                                                                              \
    X(display, "display")                                                                          \
    X(sample, "sample")                                                                            \
    X(field, "field")                                                                              \
    X(document_type_class, "document_type_class")                                                  \
    X(list_length, "list_length")                                                                  \
    X(key_fields_attr, "_key_fields")                                                              \
    X(dunder_name, "__name__")                                                                     \
    X(dunder_dir, "__dir__")                                                                       \
    X(dunder_class, "__class__")                                                                   \
    X(get_sample, "get_sample")                                                                    \
    X(get_actions, "get_actions")                                                                  \
    X(get_meta_data, "get_meta_data")                                                              \
    X(key_fields, "key_fields")                                                                    \
    X(read_only, "read_only")                                                                      \
    X(in, "in")                                                                                    \
    X(get, "get")                                                                                  \
    X(capitalize, "capitalize")                                                                    \
    X(lstrip, "lstrip")                                                                            \
    X(fspath, "__fspath__")                                                                        \
    X(to_display, "to_display")                                                                    \
    X(replace, "replace")                                                                          \
    X(items_method, "items")                                                                       \
    X(values_method, "values")                                                                     \
    X(startswith, "startswith")                                                                    \
    X(append_method, "append")                                                                     \
    X(pop, "pop")                                                                                  \
    X(bit_length, "bit_length")                                                                    \
    X(parameters, "parameters")                                                                    \
    X(annotation, "annotation")                                                                    \
    X(dunder_annotations, "__annotations__")                                                       \
    X(dunder_signature, "__signature__")                                                           \
    X(dunder_wrapped, "__wrapped__")                                                               \
    X(dunder_text_signature, "__text_signature__")                                                 \
    X(partialmethod_marker, "_partialmethod")                                                      \
    X(dunder_partialmethod, "__partialmethod__")                                                   \
    X(show_hidden, "show_hidden")                                                                  \
    X(external, "external")                                                                        \
    X(list_member, "list_member")                                                                  \
    X(key_read_only, "key_read_only")                                                              \
    X(show_link, "show_link")                                                                      \
    X(no_required, "no_required")                                                                  \
    X(no_default, "no_default")                                                                    \
    X(string_dict, "string_dict")                                                                  \
    X(python_dict, "python_dict")                                                                  \
    X(field_dict, "field_dict")                                                                    \
    X(known_messages, "known_messages")                                                            \
    X(schema_types, "schema_types")                                                                \
    X(id_field, "id_field")                                                                        \
    X(self_, "self")                                                                               \
    X(cls, "cls")                                                                                  \
    X(underscore, "_")                                                                             \
    X(space, " ")                                                                                  \
    X(dot, ".")                                                                                    \
    X(slash, "/")                                                                                  \
    X(json_suffix, ".json")                                                                        \
    X(references_prefix, "/static/references/")                                                    \
    X(references_dir, "/references")                                                               \
    X(references_dir_slash, "/references/")                                                        \
    X(schemas_dir, "/schemas")                                                                     \
    X(schemas_dir_slash, "/schemas/")                                                              \
    X(actions_dir, "/actions")                                                                     \
    X(id_link_suffix, "/_id/{{self}}")                                                             \
    X(title_placeholder, "{}")                                                                     \
    X(action_title_prefix, "Action: ")                                                             \
    X(header_open, "{{ self.")                                                                     \
    X(header_close, " }}")                                                                         \
    X(header_separator, "|")                                                                       \
    X(dunder_notes, "__notes__")                                                                   \
    X(add_note, "add_note")

// Holds one raw PyObject pointer per table row and has no destructor, so destroying a Names would
// release nothing. Code that reads a member borrows it: optional_attr(obj, names->dunder_class)
// passes the pointer on and does not decref it, and a caller that needs its own reference must
// take one. The members have no initialisers either, so a plain new Names leaves them
// indeterminate, while new Names{} starts them all at null. Two members may carry the same text,
// as items and items_method both do with "items", but two rows may not share a member name,
// because that would declare the same field twice.
struct Names {
// Keeps only the first argument of a row. The trailing ... lets one macro serve both tables: a row
// of KEM_NAMES has two arguments, while a row of KEM_OPERATIONS also brings a default and
// parameter names. For example, X(compile_schema, "compile_schema", &Names::slash,
// "resource_mapping", ...) becomes just PyObject* compile_schema; and the mention of Names::slash
// vanishes before the compiler sees it, although Names is still being defined at this point. The
// semicolon belongs to the macro because the rows follow each other with no separator.
#define KEM_NAME_MEMBER(member, text, ...) PyObject* member;
    // Both expansions land in the same struct, so member names must be unique across the two
    // tables together: an operation whose member was called get would collide with the row X(get,
    // "get") and stop the build. The fields are laid out in row order, from type to add_note and
    // then from create_dir_if_not_exists to compile_schema. A row added after the present last one
    // in KEM_NAMES needs a backslash put at the end of the row before it, or the macro ends there
    // and the new row is left outside it. Only the helper macro is undefined afterwards; the two
    // tables stay available for other expansions, such as the one that makes OperationId.
    KEM_NAMES(KEM_NAME_MEMBER)
    KEM_OPERATIONS(KEM_NAME_MEMBER)
#undef KEM_NAME_MEMBER
};

// Created by init_names() at import and never freed: these strings live as long as the process.
extern Names* names;

// Returns false with a Python exception set on failure.
bool init_names();

} // namespace kem
