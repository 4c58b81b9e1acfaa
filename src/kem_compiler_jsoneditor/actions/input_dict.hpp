#pragma once

#include "core/py.hpp"

namespace kem {

// An action's parameter listing -> parameter name to the class the parameter takes.
nb::object action_input_dict(nb::handle cls, nb::handle document_class, nb::handle method_name);

} // namespace kem
