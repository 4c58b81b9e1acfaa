#pragma once

// The compiler's operations, each written once, in the order the class defines them:
//
//     X(member, "name", last_default, "parameter", ...)
//
// member names the operation in C++: its interned name names->member, its id op_member
// (core/operations.hpp), and in compiler.cpp its entry member_entry and its documentation
// member_doc. "name" is its Python name; last_default is the Names member holding the default
// of its last parameter, or nullptr when every parameter is required; the parameters are those
// after the class. The interned names, the ids, the dispatch names, the argument binding, the
// text signatures and the method table are all made from this table.
#define KEM_OPERATIONS(X)                                                                          \
    X(create_dir_if_not_exists, "create_dir_if_not_exists", nullptr, "directory_name")             \
    X(get_properties_from_simple_field, "_get_properties_from_simple_field", nullptr, "field",     \
      "schema_info")                                                                               \
    X(get_properties_from_field, "_get_properties_from_field", nullptr, "field",                   \
      "document_library", "schema_type", "location", "resource_mapping", "editor_root")            \
    X(get_input_dict_from_action, "_get_input_dict_from_action", nullptr, "document_class",        \
      "method_name")                                                                               \
    X(get_schema_from_signature, "_get_schema_from_signature", nullptr, "document_class",          \
      "method_name", "location")                                                                   \
    X(generate_document_model, "generate_document_model", nullptr, "document_class",               \
      "document_library", "location", "resource_mapping", "editor_root")                           \
    X(compile_schema, "compile_schema", &Names::slash, "resource_mapping", "document_library",     \
      "location", "editor_root")
