#pragma once

#include "../core/py.hpp"

namespace kem {

// One field of any kind in one schema variant -> its property, or None when the field has no
// place in that variant. Generates every document class the property refers to.
nb::object field_property(nb::handle cls, nb::handle field, nb::handle document_library,
                          nb::handle schema_type, nb::handle location, nb::handle resource_mapping,
                          nb::handle editor_root);

// "/static/references/" + class name + "/" + variant + ".json"
nb::object reference_url(nb::handle document_class, nb::handle schema_type);

} // namespace kem
