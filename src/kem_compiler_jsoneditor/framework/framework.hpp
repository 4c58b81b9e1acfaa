#pragma once

// The host's document framework as the compiler sees it: every framework class the compiler
// names, and the host facilities it calls, resolved once at import.

#include "core/call_state.hpp"
#include "core/compat.hpp"
#include "core/py.hpp"

namespace kem {

#define KEM_FIELD_CLASSES(X)                                                                       \
    X(BaseField)                                                                                   \
    X(BooleanField)                                                                                \
    X(DoubleField)                                                                                 \
    X(FloatField)                                                                                  \
    X(StringField)                                                                                 \
    X(ByteField)                                                                                   \
    X(DecimalField)                                                                                \
    X(JsonField)                                                                                   \
    X(DateField)                                                                                   \
    X(DateTimeField)                                                                               \
    X(TimestampField)                                                                              \
    X(TimeField)                                                                                   \
    X(Int64Field)                                                                                  \
    X(UInt64Field)                                                                                 \
    X(Int32Field)                                                                                  \
    X(UInt32Field)                                                                                 \
    X(IntField)                                                                                    \
    X(CompressedStringField)                                                                       \
    X(Fixed64Field)                                                                                \
    X(Fixed32Field)                                                                                \
    X(SFixed32Field)                                                                               \
    X(SFixed64Field)

#define KEM_ENGINE_CLASSES(X)                                                                      \
    X(Base)                                                                                        \
    X(Document)                                                                                    \
    X(EmbeddedDocumentField)                                                                       \
    X(ExternalField)                                                                               \
    X(ListField)

#define KEM_API_CLASSES(X)                                                                         \
    X(KemCollectionDeleteMsg)                                                                      \
    X(KemDocumentDeleteMsg)                                                                        \
    X(KemErrorMessage)                                                                             \
    X(KemActionResult)

struct Framework {
#define KEM_FRAMEWORK_MEMBER(name) PyObject* name;
    KEM_FIELD_CLASSES(KEM_FRAMEWORK_MEMBER)
    KEM_ENGINE_CLASSES(KEM_FRAMEWORK_MEMBER)
    KEM_API_CLASSES(KEM_FRAMEWORK_MEMBER)
#undef KEM_FRAMEWORK_MEMBER
};

// Host facilities the compiler calls: parameter listing and deep copy.
struct Host {
    PyObject* signature; // inspect.signature
    PyObject* deepcopy;  // copy.deepcopy
};

// Both resolved at import and never freed.
extern Framework* framework;
extern Host* host;

// Imports kem_fields, kem_engine and kem_api and resolves every name; a missing package or name
// leaves the host's ImportError set and returns false.
bool init_framework();

// Attribute reads of one framework object, each giving what getattr gives. Where the object's
// type reads attributes the default way, keeps a __dict__ and defines the name nowhere along its
// method resolution order (core/type_shapes.hpp), the value is the instance dictionary's entry,
// read directly; otherwise, and for every error, the host's own lookup runs. Every read checks
// anew, so code run between two reads (to_display, say) may change anything.
class ObjectReads {
  public:
    ObjectReads(CallState& state, nb::handle obj) : shapes_(state.type_shapes), obj_(obj) {}

    // getattr(obj, name, None)
    nb::object optional(InstanceName name) {
        PyObject* found = nullptr;
        if (from_instance_dict(name, &found)) return found ? nb::steal(found) : nb::none();
        return optional_attr(obj_, instance_name(name));
    }

    // getattr(obj, name)
    nb::object get(InstanceName name) {
        PyObject* found = nullptr;
        if (from_instance_dict(name, &found) && found) return nb::steal(found);
        return getattr(obj_, instance_name(name));
    }

    // getattr(obj, name, None) for each of names, in order, as found[i] for names[i]. Reads that
    // the instance dictionary answers are taken in one pass over it, which runs no code of the
    // model's when its keys are exact strings (else every name is read on its own).
    template <size_t N> void optional_all(const InstanceName (&names)[N], nb::object (&found)[N]) {
        uint32_t wanted = 0;
        for (InstanceName name : names)
            wanted |= name_bit(name);
        nb::object entries[static_cast<unsigned>(InstanceName::count)];
        if (instance_entries(wanted, entries)) {
            for (size_t i = 0; i < N; ++i) {
                nb::object& entry = entries[static_cast<unsigned>(names[i])];
                found[i] = entry.is_valid() ? std::move(entry) : nb::none();
            }
            return;
        }
        for (size_t i = 0; i < N; ++i)
            found[i] = optional(names[i]);
    }

  private:
    // True when the instance dictionary answers for every name of wanted: entries[i] is then
    // its entry for name i, or null when it has none.
    bool instance_entries(uint32_t wanted, nb::object* entries) {
        PyTypeObject* type = Py_TYPE(obj_.ptr());
        if (type->tp_getattro != PyObject_GenericGetAttr ||
            (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)))
            return false;
        const TypeShape* shape = shapes_.of(type);
        if (!shape || (shape->instance_names() & wanted) != wanted) return false;
        nb::object dict = checked(PyObject_GenericGetDict(obj_.ptr(), nullptr));
        if (!PyDict_CheckExact(dict.ptr())) return false;
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict.ptr(), &position, &key, &value)) {
            int index = instance_name_index(key);
            if (index == -2) {
                for (unsigned i = 0; i < static_cast<unsigned>(InstanceName::count); ++i)
                    entries[i] = nb::object();
                return false;
            }
            if (index >= 0 && ((wanted >> index) & 1)) entries[index] = nb::borrow(value);
        }
        return true;
    }

    // True when the instance dictionary answers for name: *found is then its entry (a new
    // reference) or null when it has none.
    bool from_instance_dict(InstanceName name, PyObject** found) {
        PyTypeObject* type = Py_TYPE(obj_.ptr());
        if (type->tp_getattro != PyObject_GenericGetAttr ||
            (type->tp_dictoffset == 0 && !(type->tp_flags & Py_TPFLAGS_MANAGED_DICT)))
            return false;
        const TypeShape* shape = shapes_.of(type);
        if (!shape || !shape->leaves_to_instances(name)) return false;
        nb::object dict = checked(PyObject_GenericGetDict(obj_.ptr(), nullptr));
        if (!PyDict_CheckExact(dict.ptr())) return false;
        PyObject* value = PyDict_GetItemWithError(dict.ptr(), instance_name(name));
        if (!value && PyErr_Occurred()) raise_pending();
        Py_XINCREF(value);
        *found = value;
        return true;
    }

    TypeShapes& shapes_;
    nb::handle obj_;
};

} // namespace kem
