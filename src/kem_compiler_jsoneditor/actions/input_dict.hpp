#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// An action's parameter listing -> parameter name to the class the parameter takes.
nb::object action_input_dict(nb::handle cls, CallState& state, nb::handle document_class,
                             nb::handle method_name);

} // namespace kem
