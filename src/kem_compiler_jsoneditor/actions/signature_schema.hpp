#pragma once

#include "../core/py.hpp"

namespace kem {

// An action's inputs -> parameter name to the JSON Schema fragment of that input.
nb::object signature_schema(nb::handle cls, nb::handle document_class, nb::handle method_name,
                            nb::handle location);

} // namespace kem
