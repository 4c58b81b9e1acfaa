#pragma once

// Calls from one operation to another, always through the class the first was invoked on and at
// the moment of use. When cls resolves the operation's name to the very classmethod the compiler
// installed (no derived compiler replaced it), its body runs directly, without a bound method and
// argument binding in between, and with the call's state handed on in C++; otherwise the
// attribute is called like any Python callable, with the state published for the operations it
// calls in turn (core/call_state.hpp). The bodies live above this folder; these functions are
// defined beside the module initialisation that installs them.

#include "core/call_state.hpp"
#include "core/operation_table.hpp"
#include "core/py.hpp"

namespace kem {

enum OperationId : size_t {
#define KEM_OPERATION_ID(member, ...) op_##member,
    KEM_OPERATIONS(KEM_OPERATION_ID)
#undef KEM_OPERATION_ID
        op_count
};

// The classmethod objects of the compiler class, in OperationId order; set when the class is made.
extern PyObject* installed_operations[op_count];

// cls.<name>, as getattr gives it, reading the class's own dictionaries when nothing can differ.
nb::object class_attr(nb::handle cls, PyObject* name);

class OutputFolders;

// With folders, the compiler's own operation answers from what the call knows about them.
void call_create_dir_if_not_exists(nb::handle cls, CallState& state, nb::handle directory_name,
                                   OutputFolders* folders = nullptr);
nb::object call_get_properties_from_simple_field(nb::handle cls, CallState& state, nb::handle field,
                                                 nb::handle variant_info);
nb::object call_get_properties_from_field(const Generation& g, nb::handle field,
                                          nb::handle variant);
nb::object call_get_input_dict_from_action(nb::handle cls, CallState& state,
                                           nb::handle document_class, nb::handle method_name);
nb::object call_get_schema_from_signature(nb::handle cls, CallState& state,
                                          nb::handle document_class, nb::handle method_name,
                                          nb::handle location);
void call_generate_document_model(const Generation& g, nb::handle document_class);

} // namespace kem
