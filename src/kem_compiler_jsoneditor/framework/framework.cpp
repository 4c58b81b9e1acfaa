/*
 * Resolves the framework classes and host functions the compiler calls into two process-wide
 * tables. init_framework fills tables held by unique_ptr, name by name, and publishes them through
 * framework and host only after the last import has succeeded. Until then both pointers stay null,
 * so code that reads them depends on a successful init_framework. A failed import returns false
 * with the Python error set.
 */
#include "framework/framework.hpp"

#include "core/names.hpp"

#include <memory>

namespace kem {

Framework* framework = nullptr;
Host* host = nullptr;

namespace {

// from package import name, with the host's ImportError when either is missing.
PyObject* import_name(const char* package, const char* name) {
    PyObject* module = PyImport_ImportModule(package);
    if (!module) return nullptr;
    PyObject* value = PyObject_GetAttrString(module, name);
    // Only a missing attribute becomes an ImportError; an error of another kind raised by the
    // module's own attribute lookup passes through unchanged.
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, package);
    }
    Py_DECREF(module);
    return value;
}

// What an import that fails part way has resolved is given back.
struct Release {
    void operator()(Framework* resolved) const {
#define KEM_RELEASE(name) Py_XDECREF(resolved->name);
        // XDECREF, because the slots after the failed import are still null.
        KEM_FIELD_CLASSES(KEM_RELEASE)
        KEM_ENGINE_CLASSES(KEM_RELEASE)
        KEM_API_CLASSES(KEM_RELEASE)
#undef KEM_RELEASE
        delete resolved;
    }
    void operator()(Host* facilities) const {
        Py_XDECREF(facilities->signature);
        Py_XDECREF(facilities->deepcopy);
        delete facilities;
    }
};

} // namespace

bool init_framework() {
    // The braces zero every slot, which Release relies on when it runs over a partly filled table.
    std::unique_ptr<Framework, Release> resolved(new Framework{});
#define KEM_RESOLVE(package)                                                                       \
    [&](PyObject*& slot, const char* name) {                                                       \
        slot = import_name(package, name);                                                         \
        return slot != nullptr;                                                                    \
    }
    auto from_fields = KEM_RESOLVE("kem_fields");
    auto from_engine = KEM_RESOLVE("kem_engine");
    auto from_api = KEM_RESOLVE("kem_api");
#undef KEM_RESOLVE
#define KEM_FIELDS_IMPORT(name)                                                                    \
    if (!from_fields(resolved->name, #name)) return false;
#define KEM_ENGINE_IMPORT(name)                                                                    \
    if (!from_engine(resolved->name, #name)) return false;
#define KEM_API_IMPORT(name)                                                                       \
    if (!from_api(resolved->name, #name)) return false;
    // X(BaseField) expands to: if (!from_fields(resolved->BaseField, "BaseField")) return false;
    KEM_FIELD_CLASSES(KEM_FIELDS_IMPORT)
    KEM_ENGINE_CLASSES(KEM_ENGINE_IMPORT)
    KEM_API_CLASSES(KEM_API_IMPORT)
#undef KEM_FIELDS_IMPORT
#undef KEM_ENGINE_IMPORT
#undef KEM_API_IMPORT

    std::unique_ptr<Host, Release> facilities(new Host{});
    facilities->signature = import_name("inspect", "signature");
    if (!facilities->signature) return false;
    facilities->deepcopy = import_name("copy", "deepcopy");
    if (!facilities->deepcopy) return false;

    // No step after this point can fail, so the two tables are published together or not at all.
    framework = resolved.release();
    host = facilities.release();
    return true;
}

} // namespace kem
