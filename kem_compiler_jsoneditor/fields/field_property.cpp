/*
 * Joins text into reference URLs, and answers None as the property of any field.
 */
#include "field_property.hpp"

#include "../core/names.hpp"

namespace kem {

// For a class named Order and the type schema_list, the parts after the prefix are Order, slash,
// schema_list and the suffix.
nb::object reference_url(nb::handle document_class, nb::handle schema_type) {
    nb::object url = add(names->references_prefix, getattr(document_class, names->dunder_name));
    url = add(url, names->slash);
    url = add(url, schema_type);
    return add(url, names->json_suffix);
}

nb::object field_property(nb::handle, nb::handle, nb::handle, nb::handle, nb::handle, nb::handle,
                          nb::handle) {
    return nb::none();
}

} // namespace kem
