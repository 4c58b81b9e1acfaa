/*
 * Returns a new empty dict, whatever the four arguments are.
 */
#include "signature_schema.hpp"

namespace kem {

nb::object signature_schema(nb::handle, nb::handle, nb::handle, nb::handle) { return new_dict(); }

} // namespace kem
