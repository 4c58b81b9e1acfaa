/*
 * Returns a new empty dict, whatever the three arguments are.
 */
#include "simple_field_property.hpp"

namespace kem {

nb::object simple_field_property(nb::handle, nb::handle, nb::handle) { return new_dict(); }

} // namespace kem
