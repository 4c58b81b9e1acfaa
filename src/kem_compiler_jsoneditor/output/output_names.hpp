#pragma once

#include "../core/py.hpp"

namespace kem {

// Raises ValueError unless a name that becomes part of an output path stays below the output
// directory: no NUL character, no leading "/", no ".." component. kind says which name it is
// ("resource name", ...).
void check_output_name(const char* kind, nb::handle name);

} // namespace kem
