#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// The action phase of a document's generation: action name -> action schema, for every action
// whose member is true; generates the classes of every action's inputs first.
nb::object document_action_schemas(const Generation& g, nb::handle document_class);

} // namespace kem
