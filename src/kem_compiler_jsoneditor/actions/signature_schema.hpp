#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// An action's inputs -> parameter name to the JSON Schema fragment of that input.
// The location the operation is given plays no part in the result.
nb::object signature_schema(nb::handle cls, CallState& state, nb::handle document_class,
                            nb::handle method_name);

} // namespace kem
