#pragma once

#include "../core/py.hpp"

namespace kem {

// The action phase of a document's generation: action name -> action schema, for every action
// whose member is true; generates the classes of every action's inputs first.
nb::object document_action_schemas(nb::handle cls, nb::handle document_class,
                                   nb::handle document_library, nb::handle location,
                                   nb::handle resource_mapping, nb::handle editor_root);

} // namespace kem
