#pragma once

// The host's document framework as the compiler sees it: every framework class the compiler
// names, resolved once at import, and the small reads it makes on framework objects.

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
    X(KemFileMsg)                                                                                  \
    X(KemErrorMessage)                                                                             \
    X(KemActionResult)

struct Framework {
#define KEM_FRAMEWORK_MEMBER(name) PyObject* name;
    KEM_FIELD_CLASSES(KEM_FRAMEWORK_MEMBER)
    KEM_ENGINE_CLASSES(KEM_FRAMEWORK_MEMBER)
    KEM_API_CLASSES(KEM_FRAMEWORK_MEMBER)
#undef KEM_FRAMEWORK_MEMBER
};

// Host facilities the compiler calls: parameter listing, its empty marker, deep copy, and the
// host types of the type tables.
struct Host {
    PyObject* signature; // inspect.signature
    PyObject* empty;     // inspect.Parameter.empty
    PyObject* deepcopy;  // copy.deepcopy
};

// Both resolved at import and never freed.
extern Framework* framework;
extern Host* host;

// Imports kem_fields, kem_engine and kem_api and resolves every name; a missing package or name
// leaves the host's ImportError set and returns false.
bool init_framework();

// getattr(obj, name, None) without raising and catching AttributeError.
inline nb::object optional_attr(nb::handle obj, PyObject* name) {
    PyObject* result = nullptr;
    if (compat::get_optional_attr(obj.ptr(), name, &result) < 0) raise_pending();
    if (!result) return nb::none();
    return nb::steal(result);
}

} // namespace kem

namespace kem {

// isinstance(obj, cls) for one object tested against several classes, with the result the host's
// own test gives: classes whose type is plain `type` are answered from the object's type and,
// as the host does, from its __class__ when that names another class (read once, not once per
// test); any other class goes through the host's test with its __instancecheck__.
class InstanceTest {
  public:
    explicit InstanceTest(nb::handle obj) : obj_(obj) {}

    bool of(nb::handle cls) {
        if (Py_TYPE(cls.ptr()) != &PyType_Type) return is_instance(obj_, cls);
        auto* target = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (PyType_IsSubtype(Py_TYPE(obj_.ptr()), target)) return true;
        if (!class_read_) {
            class_attribute_ = optional_attr(obj_, names_class());
            class_read_ = true;
        }
        PyObject* declared = class_attribute_.ptr();
        return declared != reinterpret_cast<PyObject*>(Py_TYPE(obj_.ptr())) &&
               PyType_Check(declared) &&
               PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(declared), target);
    }

  private:
    static PyObject* names_class();
    nb::handle obj_;
    bool class_read_ = false;
    nb::object class_attribute_;
};

} // namespace kem
