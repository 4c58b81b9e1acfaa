#pragma once

// Parameter listings (inspect.signature) of plain Python functions and of methods bound to one,
// kept for the length of one top-level call (CallState owns the cache).
//
// For a plain function (the function type cannot be subclassed, and neither it nor `object`
// defines any of the names below) inspect.signature reads only:
// - from the function's __dict__: __signature__ and __wrapped__ (which redirect the listing),
//   the partialmethod marker (_partialmethod up to 3.12, __partialmethod__ from 3.13) and
//   __text_signature__;
// - __code__, __defaults__ (len() and indexing), __kwdefaults__ (.get()) and __annotations__
//   (copied with dict(), read with .get()).
// For a bound method it lists the method's __func__ and drops the first parameter; the receiver
// (__self__) takes no part, and a method's __func__ cannot be rebound. A listing is kept only for
// a function whose __dict__ is an exact dict with exact-string keys and none of those five names,
// whose defaults are an exact tuple or absent, and whose keyword defaults (or their absence) and
// annotations are exact dicts with exact-string keys (so that reading them runs no code of the
// model's). It is used again only while all of that still holds and the function's code,
// defaults, keyword defaults and annotations are the very objects they were before the listing
// was taken, the two dicts holding the same items (keys and values by identity, in the same
// order). Every other callable (partial objects, classes, builtins, objects with __call__ or
// __signature__, methods of anything but a plain function) is listed afresh on every call. Each
// entry holds references to the function and to every object it compares, so no identity is
// reused while it lives.

#include "core/py.hpp"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kem {

// (name, annotation) of every parameter of a listing, in order.
using ParameterList = std::vector<std::pair<nb::object, nb::object>>;

class SignatureCache {
  public:
    // What a listing depends on, taken before the listing is made; empty (false) when the
    // callable is of a kind the cache does not keep.
    class Inputs {
      public:
        explicit operator bool() const { return function_.is_valid(); }

      private:
        friend class SignatureCache;
        nb::object function_, code_, defaults_, kwdefaults_, annotations_;
        bool bound_ = false;
        // Keys and values of the keyword defaults, then of the annotations.
        std::vector<nb::object> items_;
        size_t kwdefault_count_ = 0;
    };

    // The listing kept for member, when its inputs are still those it was taken with.
    std::shared_ptr<const ParameterList> find(nb::handle member);

    // The inputs of member's listing as they are now.
    Inputs inputs_of(nb::handle member);

    // Keeps a listing made from inputs (taken just before it was made).
    void store(Inputs inputs, ParameterList parameters);

  private:
    struct Entry {
        Inputs inputs;
        std::shared_ptr<const ParameterList> parameters;
    };
    static uintptr_t key(PyObject* function, bool bound) {
        return reinterpret_cast<uintptr_t>(function) | (bound ? 1 : 0);
    }
    static bool same(const Inputs& kept, const Inputs& now);
    std::unordered_map<uintptr_t, Entry> entries_;
};

} // namespace kem
