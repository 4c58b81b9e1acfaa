#include "actions/input_dict.hpp"

#include "actions/type_table.hpp"
#include "core/names.hpp"
#include "core/operations.hpp"
#include "framework/framework.hpp"

#include <memory>
#include <utility>

namespace kem {

namespace {

bool starts_with(nb::handle text, PyObject* prefix) {
    Py_ssize_t result = PyUnicode_Tailmatch(text.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1);
    if (result < 0) raise_pending();
    return result != 0;
}

// The receiver (self, cls) and private parameters are no inputs of an action.
bool is_input_name(nb::handle name) {
    return !equal(name, names->self_) && !equal(name, names->cls) &&
           !starts_with(name, names->underscore);
}

// The listing of a plain function or of a method bound to one, taken from inspect.signature
// once and kept for the call while the function stays as it was (core/signature_cache.hpp).
std::shared_ptr<const ParameterList> kept_listing(CallState& state, nb::handle member) {
    if (auto kept = state.signatures.find(member)) return kept;
    SignatureCache::Inputs inputs = state.signatures.inputs_of(member);
    if (!inputs) return nullptr;
    nb::object parameters = getattr(call(host->signature, {member}), names->parameters);
    ParameterList listing;
    nb::object iterator = iterate(parameters);
    while (nb::object name = next(iterator))
        listing.emplace_back(name, getattr(get_item(parameters, name), names->annotation));
    state.signatures.store(std::move(inputs), listing);
    return std::make_shared<const ParameterList>(std::move(listing));
}

} // namespace

nb::object action_input_dict(nb::handle cls, CallState& state, nb::handle document_class,
                             nb::handle method_name) {
    nb::object input_dict = new_dict();
    nb::object member = optional_attr(document_class, method_name.ptr());
    if (!truthy(member)) return input_dict;

    auto add_input = [&](nb::handle name, nb::handle annotation) {
        if (nb::object type = type_table_value(class_attr(cls, names->string_dict), annotation))
            set_item(input_dict, name, type);
        else if (PyType_Check(annotation.ptr()))
            // A class, the empty marker of an unannotated parameter included.
            set_item(input_dict, name, annotation);
    };

    // The member as reached through the class: a bound classmethod lists no receiver, a plain
    // function lists self. Text annotations are kept as text.
    if (auto listing = kept_listing(state, member)) {
        for (const auto& [name, annotation] : *listing)
            if (is_input_name(name)) add_input(name, annotation);
        return input_dict;
    }
    nb::object signature = call(host->signature, {member});
    nb::object parameters = getattr(signature, names->parameters);
    nb::object iterator = iterate(parameters);
    while (nb::object name = next(iterator)) {
        if (!is_input_name(name)) continue;
        add_input(name, getattr(get_item(parameters, name), names->annotation));
    }
    return input_dict;
}

} // namespace kem
