#pragma once

// Which of the attribute names the compiler reads on framework objects a type leaves to its
// instances: names that no class along the type's method resolution order defines. For an
// instance whose type reads attributes the default way (PyObject_GenericGetAttr) and keeps a
// __dict__, getattr(instance, name) for such a name is exactly the instance dictionary's entry
// (absent: the missing-attribute error), since no descriptor, class attribute or __getattr__
// can take part. A shape is taken once per type for one top-level call (CallState owns them) and
// used while it is current: the type has the same method resolution order tuple, and no class
// dictionary in it has changed since (core/compat.hpp: dict stamps). The same shape tells whether
// __class__ is object's own.

#include "py.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kem {

#define KEM_INSTANCE_NAMES(X)                                                                      \
    X(description)                                                                                 \
    X(default_)                                                                                    \
    X(value_min)                                                                                   \
    X(value_max)                                                                                   \
    X(choices)                                                                                     \
    X(max_length)                                                                                  \
    X(min_length)                                                                                  \
    X(regex)                                                                                       \
    X(hidden)                                                                                      \
    X(display)                                                                                     \
    X(required)                                                                                    \
    X(sample)                                                                                      \
    X(field)                                                                                       \
    X(document_type_class)                                                                         \
    X(list_length)

enum class InstanceName : unsigned {
#define KEM_INSTANCE_NAME_MEMBER(name) name,
    KEM_INSTANCE_NAMES(KEM_INSTANCE_NAME_MEMBER)
#undef KEM_INSTANCE_NAME_MEMBER
        count
};

// The interned name (core/names.hpp).
PyObject* instance_name(InstanceName name);

class TypeShape {
  public:
    bool current() const;
    bool leaves_to_instances(InstanceName name) const {
        return (instance_names_ >> static_cast<unsigned>(name)) & 1;
    }
    // __class__ resolves to object's own descriptor: for an instance read the default way,
    // obj.__class__ is type(obj).
    bool reports_its_type() const { return reports_its_type_; }

  private:
    friend class TypeShapes;
    PyTypeObject* type_ = nullptr;
    nb::object held_type_, mro_;
    // Each class dictionary along the method resolution order, with its stamp when taken.
    std::vector<std::pair<nb::object, uint64_t>> dicts_;
    uint32_t instance_names_ = 0;
    bool reports_its_type_ = false;
};

class TypeShapes {
  public:
    TypeShapes() = default;
    TypeShapes(const TypeShapes&) = delete;
    TypeShapes& operator=(const TypeShapes&) = delete;
    ~TypeShapes();

    // The current shape of type, or null when its class dictionaries cannot be watched. The
    // shape stays at its address for the call; a later call of this function may retake it.
    const TypeShape* of(PyTypeObject* type);

  private:
    void take(TypeShape& shape, PyTypeObject* type);
    void release(TypeShape& shape);
    std::unordered_map<PyTypeObject*, std::unique_ptr<TypeShape>> shapes_;
};

} // namespace kem
