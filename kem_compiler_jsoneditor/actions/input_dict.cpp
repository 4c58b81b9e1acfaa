/*
 * Returns a new empty dict, whatever the three arguments are.
 */
#include "input_dict.hpp"

namespace kem {

nb::object action_input_dict(nb::handle, nb::handle, nb::handle) { return new_dict(); }

} // namespace kem
