#pragma once

// The state of one top-level call of compile_schema or generate_document_model, and the
// pass-through arguments of a generation that travel with it.
//
// Each top-level call owns a CallState; the generations it runs reach it through a Generation
// passed down in C++. Nothing of it lives in the thread, so calls that interleave on one thread
// (greenlets, asyncio tasks, a compile started from inside another one by framework code) each
// keep their own. A derived compiler's operation is Python code between two of the compiler's
// calls; while it runs, the state is published in a context variable, and an operation entered
// from there joins the state instead of starting a new one. Framework code the compiler calls
// never sees it, so a compile it starts is a top-level call of its own.

#include "core/class_rows.hpp"
#include "core/py.hpp"
#include "core/signature_cache.hpp"
#include "core/type_shapes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <vector>

namespace kem {

// The index of one resource mapping: class -> resource names, built on first use and rebuilt
// when the mapping has changed since (model/resource_lookup.cpp).
struct ResourceIndexData {
    nb::object mapping;
    bool built = false;
    bool usable = false;
    bool watching = false;
    uint64_t stamp = 0;
    nb::object index;

    ResourceIndexData() = default;
    ResourceIndexData(const ResourceIndexData&) = delete;
    ResourceIndexData& operator=(const ResourceIndexData&) = delete;
    ~ResourceIndexData();
};

class CallState {
  public:
    CallState() = default;
    CallState(const CallState&) = delete;
    CallState& operator=(const CallState&) = delete;
    ~CallState();

    // Nesting depth of generations and JSON containers (DepthGuard).
    size_t depth = 0;
    // Document classes whose generation is running on this call's chain, by identity.
    std::vector<PyObject*> generating;
    ResourceIndexData resources;
    // Parameter listings of the actions' functions, taken once per function for the call.
    SignatureCache signatures;
    // Which attribute names the types of framework objects leave to their instances.
    TypeShapes type_shapes;
    // The field_dict row of each field type.
    ClassRows class_rows;

    // The object that stands for this state in the context variable (borrowed); once the state
    // is gone it stands for nothing, so a value left behind can never reach freed memory.
    PyObject* handle();

    // Whether this call generates each document class at most once (generate_once below).
    bool each_class_once = false;

    // Runs one generation request for document_class (run() makes it). When the call generates
    // each class once and the class's generation has finished in this call with the same
    // pass-through arguments (document_library, location, resource_mapping, editor_root), the
    // request returns at once; a request that returns normally from outside the class's own
    // generation records it as finished. A request that fails ends the rule for the rest of the
    // call: a derived compiler may catch the failure and go on, and a class finished before
    // could then reach the failing one again, as every later request does from then on.
    template <typename Run>
    void generate_once(nb::handle document_class, const nb::handle (&arguments)[4], Run&& run);

    bool is_generating(PyObject* document_class) const;

  private:
    struct Ref {
        CallState* state;
    };
    Ref* ref_ = nullptr;
    PyObject* capsule_ = nullptr;

    // A finished generation: the class and the pass-through arguments it ran with, by identity,
    // so that a generation into another library or for another mapping is never skipped.
    using FinishedKey = std::array<PyObject*, 5>;
    struct FinishedKeyHash {
        size_t operator()(const FinishedKey& key) const;
    };
    std::unordered_set<FinishedKey, FinishedKeyHash> finished_;
    // What the keys point to, held so that no other object can take one of their addresses.
    std::vector<nb::object> finished_objects_;

    static FinishedKey finished_key(nb::handle document_class,
                                    const nb::handle (&arguments)[4]);
    void record_finished(const FinishedKey& key);

    friend CallState* published_state();
};

// The pass-through arguments of a generation (every recursive call hands on the same ones) and
// the state of the call they belong to.
struct Generation {
    nb::handle cls, document_library, location, resource_mapping, editor_root;
    CallState& state;
};

template <typename Run>
void CallState::generate_once(nb::handle document_class, const nb::handle (&arguments)[4],
                              Run&& run) {
    if (!each_class_once || document_class.is_none()) {
        run();
        return;
    }
    const FinishedKey key = finished_key(document_class, arguments);
    if (finished_.count(key)) return;
    const bool nested = is_generating(document_class.ptr());
    try {
        run();
    } catch (...) {
        each_class_once = false;
        throw;
    }
    if (each_class_once && !nested) record_finished(key);
}

// Whether a top-level call started on cls generates each class once: cls or a base defines
// _generate_each_class_once with a true value (kem_compiler_jsoneditor.once).
bool generates_each_class_once(nb::handle cls);

// Creates the context variable at import; false with an exception set on failure.
bool init_call_state();

// The state a Python-level entry into an operation works with: the published one when the entry
// comes from a derived compiler's operation (unless a new top-level call is forced), else a new
// one. While the scope lasts, the context variable is cleared, so that framework code reached
// from here does not join this call.
class CallScope {
  public:
    enum Mode { join_or_start, start };
    explicit CallScope(Mode mode);
    ~CallScope();
    // The same for an entry into an operation of cls: a call that starts here takes from cls
    // whether it generates each class once, and keeps that for every generation in it.
    CallScope(Mode mode, nb::handle cls);
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    CallState& state() { return *state_; }

  private:
    std::optional<CallState> own_;
    CallState* state_ = nullptr;
    PyObject* token_ = nullptr;
};

// Publishes the state while a derived compiler's operation runs.
class PublishedState {
  public:
    explicit PublishedState(CallState& state);
    ~PublishedState();
    PublishedState(const PublishedState&) = delete;
    PublishedState& operator=(const PublishedState&) = delete;

  private:
    PyObject* token_;
};

} // namespace kem
