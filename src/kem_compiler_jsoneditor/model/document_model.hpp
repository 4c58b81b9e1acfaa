#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// One document class -> its library entry (four variant schemas and its action schemas), stored
// in document_library under the class's name unless that name is there already.
void generate_document_model(const Generation& g, nb::handle document_class);

} // namespace kem
