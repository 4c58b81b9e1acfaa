#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// Creates the output directories, has every message class and every resource's class generated
// into document_library, then writes every entry's files.
void compile_schema(nb::handle cls, CallState& state, nb::handle resource_mapping,
                    nb::handle document_library, nb::handle location, nb::handle editor_root);

} // namespace kem
