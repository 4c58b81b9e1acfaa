#pragma once

#include "core/call_state.hpp"
#include "core/py.hpp"

namespace kem {

// One field of any kind in one schema variant -> its property, or None when the field has no
// place in that variant. Generates every document class the property refers to.
nb::object field_property(const Generation& g, nb::handle field, nb::handle variant);

// "/static/references/" + class name + "/" + variant + ".json", the names as url_path_text
// gives them
nb::object reference_url(nb::handle document_class, nb::handle variant);

// {"$ref": url}
nb::object reference_property(nb::handle url);

} // namespace kem
