#pragma once

// The host's document framework as the compiler sees it: every framework class the compiler
// names, and the host facilities it calls, resolved once at import.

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

} // namespace kem
