#pragma once

#include "../core/py.hpp"

#include <vector>

namespace kem {

// The resource names whose class equals document_class, in mapping order. Generation asks this
// for every class it builds; inside compile_schema the answer comes from an index of the
// mapping built once per compile (valid while the mapping is unchanged), so that a compile grows
// linearly with the model instead of walking the whole mapping for every class.
std::vector<nb::object> resources_of(nb::handle resource_mapping, nb::handle document_class);

// Lets resources_of index resource_mapping for the duration of one compile on this thread.
class ResourceIndexScope {
  public:
    explicit ResourceIndexScope(nb::handle resource_mapping);
    ~ResourceIndexScope();
    ResourceIndexScope(const ResourceIndexScope&) = delete;
    ResourceIndexScope& operator=(const ResourceIndexScope&) = delete;

    struct State;

  private:
    State* state_;
    State* previous_;
};

} // namespace kem
