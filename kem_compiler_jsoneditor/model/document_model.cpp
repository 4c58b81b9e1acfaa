/*
 * Ignores its six arguments and changes nothing.
 */
#include "document_model.hpp"

namespace kem {

void generate_document_model(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                             nb::handle) {}

} // namespace kem
