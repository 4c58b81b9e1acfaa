#pragma once

#include "core/py.hpp"

#include <vector>

namespace kem {

struct DocumentParts {
    nb::handle document_class;
    nb::handle schema_types;
    // variant name -> properties, in schema_types order
    nb::handle schemas;
    nb::handle required;
    nb::handle action_schemas;
    // the resource names that map to the class, in mapping order
    const std::vector<nb::object>& resource_names;
};

// Creates the class's entry in document_library: one variant schema per variant, then _action.
void store_document_entry(nb::handle document_library, nb::handle document_name,
                          const DocumentParts& parts);

} // namespace kem
