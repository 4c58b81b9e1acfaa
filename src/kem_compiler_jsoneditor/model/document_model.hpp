#pragma once

#include "../core/py.hpp"

namespace kem {

// One document class -> its library entry (four variant schemas and its action schemas), stored
// in document_library under the class's name unless that name is there already.
void generate_document_model(nb::handle cls, nb::handle document_class, nb::handle document_library,
                             nb::handle location, nb::handle resource_mapping,
                             nb::handle editor_root);

} // namespace kem
