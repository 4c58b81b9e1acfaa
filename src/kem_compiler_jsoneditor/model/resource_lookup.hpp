#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

#include <vector>

namespace kem {

// The resource names whose class equals document_class, in mapping order. Generation asks this
// for every class it builds; the answer comes from an index of the mapping built once per
// top-level call (and again after the mapping changed), so that a compile grows linearly with
// the model instead of walking the whole mapping for every class.
std::vector<nb::object> resources_of(CallState& state, nb::handle resource_mapping,
                                     nb::handle document_class);

} // namespace kem
