#include "core/signature_cache.hpp"

#include "core/names.hpp"

namespace kem {

namespace {

// The function a listing of member lists, and whether member binds it; null when member is
// neither a plain function nor a method bound to one. Both types are final, so the checks are
// exact and no __class__ can make inspect see another kind.
PyObject* listed_function(nb::handle member, bool& bound) {
    PyObject* function = member.ptr();
    bound = PyMethod_Check(function);
    if (bound) function = PyMethod_GET_FUNCTION(function);
    return PyFunction_Check(function) ? function : nullptr;
}

// A plain dict whose keys are all exact strings: reading it with .get() or copying it with
// dict() runs no code of the model's.
bool plain_text_keyed(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_CheckExact(key)) return false;
    return true;
}

// The function's __dict__ holds nothing that inspect.signature would follow instead of the
// function's own code.
bool lists_own_code(PyObject* function) {
    nb::object dict = checked(PyObject_GenericGetDict(function, nullptr));
    if (!plain_text_keyed(dict.ptr())) return false;
    for (PyObject* name :
         {names->dunder_signature, names->dunder_wrapped, names->dunder_text_signature,
          names->partialmethod_marker, names->dunder_partialmethod}) {
        int found = PyDict_Contains(dict.ptr(), name);
        if (found < 0) raise_pending();
        if (found) return false;
    }
    return true;
}

// The function's annotations as PyFunction_GetAnnotations gives them, borrowed; an error raised
// while making them (from 3.14 on, by the function's __annotate__) is thrown.
PyObject* annotations_of(PyObject* function) {
    PyObject* annotations = PyFunction_GetAnnotations(function);
    if (!annotations && PyErr_Occurred()) raise_pending();
    return annotations;
}

nb::object held(PyObject* object) {
    return object ? nb::borrow(object) : nb::object();
}

// The items of a dict compared by identity with a kept run of keys and values, from *at on.
bool same_items(PyObject* dict, const std::vector<nb::object>& kept, size_t& at, size_t count) {
    if (!dict) return count == 0;
    if (static_cast<size_t>(PyDict_GET_SIZE(dict)) * 2 != count) return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (key != kept[at].ptr() || value != kept[at + 1].ptr()) return false;
        at += 2;
    }
    return true;
}

void keep_items(PyObject* dict, std::vector<nb::object>& items) {
    if (!dict) return;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        items.push_back(nb::borrow(key));
        items.push_back(nb::borrow(value));
    }
}

} // namespace

SignatureCache::Inputs SignatureCache::inputs_of(nb::handle member) {
    Inputs inputs;
    bool bound = false;
    PyObject* function = listed_function(member, bound);
    if (!function || !lists_own_code(function)) return inputs;
    PyObject* defaults = PyFunction_GetDefaults(function);
    PyObject* kwdefaults = PyFunction_GetKwDefaults(function);
    // A new function keeps no annotations (null up to 3.13, None from 3.14 on, or up to 3.11 a
    // tuple) until __annotations__ is first read, which makes them the dict that the listing
    // then reads (an empty one for a function without annotations); the listing's own first
    // step with them is that same read, so reading them here changes nothing it sees. From 3.14
    // on the annotations of a function that has some are made by its __annotate__, which may
    // raise.
    PyObject* annotations = annotations_of(function);
    if (!annotations || annotations == Py_None || PyTuple_CheckExact(annotations)) {
        checked(PyObject_GetAttr(function, names->dunder_annotations));
        annotations = annotations_of(function);
    }
    if ((defaults && !PyTuple_CheckExact(defaults)) ||
        (kwdefaults && !plain_text_keyed(kwdefaults)) || !annotations ||
        !plain_text_keyed(annotations))
        return inputs;
    inputs.code_ = held(PyFunction_GetCode(function));
    inputs.defaults_ = held(defaults);
    inputs.kwdefaults_ = held(kwdefaults);
    inputs.annotations_ = held(annotations);
    inputs.bound_ = bound;
    keep_items(kwdefaults, inputs.items_);
    inputs.kwdefault_count_ = inputs.items_.size();
    keep_items(annotations, inputs.items_);
    inputs.function_ = nb::borrow(function);
    return inputs;
}

std::shared_ptr<const ParameterList> SignatureCache::find(nb::handle member) {
    bool bound = false;
    PyObject* function = listed_function(member, bound);
    if (!function) return nullptr;
    auto found = entries_.find(key(function, bound));
    if (found == entries_.end()) return nullptr;
    const Inputs& kept = found->second.inputs;
    PyObject* kwdefaults = PyFunction_GetKwDefaults(function);
    PyObject* annotations = annotations_of(function);
    size_t at = 0;
    if (PyFunction_GetCode(function) != kept.code_.ptr() ||
        PyFunction_GetDefaults(function) != kept.defaults_.ptr() ||
        kwdefaults != kept.kwdefaults_.ptr() || annotations != kept.annotations_.ptr() ||
        !same_items(kwdefaults, kept.items_, at, kept.kwdefault_count_) ||
        !same_items(annotations, kept.items_, at, kept.items_.size() - kept.kwdefault_count_) ||
        !lists_own_code(function))
        return nullptr;
    return found->second.parameters;
}

void SignatureCache::store(Inputs inputs, ParameterList parameters) {
    if (!inputs) return;
    uintptr_t slot = key(inputs.function_.ptr(), inputs.bound_);
    Entry& entry = entries_[slot];
    entry.inputs = std::move(inputs);
    entry.parameters = std::make_shared<const ParameterList>(std::move(parameters));
}

} // namespace kem
