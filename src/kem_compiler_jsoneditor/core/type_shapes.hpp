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

#include "core/compat.hpp"
#include "core/names.hpp"
#include "core/py.hpp"

#include <array>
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
inline PyObject* instance_name(InstanceName name) {
    static constexpr PyObject* Names::* members[] = {
#define KEM_INSTANCE_NAME_POINTER(name) &Names::name,
        KEM_INSTANCE_NAMES(KEM_INSTANCE_NAME_POINTER)
#undef KEM_INSTANCE_NAME_POINTER
    };
    return names->*members[static_cast<unsigned>(name)];
}

constexpr uint32_t name_bit(InstanceName name) {
    return uint32_t{1} << static_cast<unsigned>(name);
}

// Which of the instance names `key` (an entry's key in an instance dictionary) is: its index, -1
// for none of them, -2 when that cannot be told without running code of the key's (a key that
// is not an exact string, whose comparison could be its own).
int instance_name_index(PyObject* key);

class TypeShape {
  public:
    bool current() const {
        if (type_->tp_mro != mro_.ptr()) return false;
        for (const auto& [dict, stamp] : dicts_)
            if (compat::dict_stamp(dict.ptr()) != stamp) return false;
        return true;
    }
    bool leaves_to_instances(InstanceName name) const {
        return (instance_names_ >> static_cast<unsigned>(name)) & 1;
    }
    // The names left to instances, as a mask of bits (1 << InstanceName).
    uint32_t instance_names() const { return instance_names_; }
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
    const TypeShape* of(PyTypeObject* type) {
        Recent& recent = recent_[slot(type)];
        if (recent.type == type && recent.shape->current()) return recent.shape;
        return retake(type);
    }

  private:
    // The shapes used last, by a hash of the type's address, in front of the map.
    struct Recent {
        PyTypeObject* type = nullptr;
        TypeShape* shape = nullptr;
    };
    static size_t slot(PyTypeObject* type) {
        return (reinterpret_cast<uintptr_t>(type) * uint64_t{0x9E3779B97F4A7C15}) >> 58;
    }
    const TypeShape* retake(PyTypeObject* type);
    std::array<Recent, 64> recent_{};
    void take(TypeShape& shape, PyTypeObject* type);
    void release(TypeShape& shape);
    std::unordered_map<PyTypeObject*, std::unique_ptr<TypeShape>> shapes_;
};

} // namespace kem
