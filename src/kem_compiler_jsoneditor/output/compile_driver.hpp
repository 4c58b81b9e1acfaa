#pragma once

#include "../core/py.hpp"

namespace kem {

void compile_schema(nb::handle cls, nb::handle resource_mapping, nb::handle document_library,
                    nb::handle location, nb::handle editor_root);

} // namespace kem
