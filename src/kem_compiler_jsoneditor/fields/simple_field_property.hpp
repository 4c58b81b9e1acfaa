#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// One scalar field (or, for a list field, the type of its item field) in one schema variant ->
// its JSON Schema property.
nb::object simple_field_property(nb::handle cls, CallState& state, nb::handle field,
                                 nb::handle variant_info);

} // namespace kem
