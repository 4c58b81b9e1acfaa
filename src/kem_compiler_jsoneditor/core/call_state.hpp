#pragma once

// The state of one top-level call of compile_schema or generate_document_model, and the
// pass-through arguments of a generation that travel with it.
//
// Each top-level call owns a CallState on the heap for exactly as long as the call runs; the
// generations it runs reach it through a Generation passed down in C++. Nothing of it lives in
// the thread, so calls that interleave on one thread (greenlets, asyncio tasks, a compile started
// from inside another one by framework code) each keep their own. A derived compiler's operation
// is Python code between two of the compiler's calls; while it runs, a ticket for the state is
// published in a context variable. An operation entered from there joins the state only when it
// runs where the call runs: on the call's thread, in its greenlet and asyncio task, while the
// call has not returned. Anywhere else (a thread or greenlet handed a copy of the context, a task
// created in the operation and run later) it starts a call of its own, and a ticket kept past its
// call leads nowhere. Framework code the compiler calls never sees the ticket, so a compile it
// starts is a top-level call of its own.

#include "core/class_rows.hpp"
#include "core/py.hpp"
#include "core/signature_cache.hpp"
#include "core/type_shapes.hpp"

#include <array>
#include <cstdint>
#include <memory>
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
    // Document classes whose generation is running on this call's chain, by identity, each with
    // the library it goes into (CycleGuard).
    struct Running {
        PyObject* document_class;
        PyObject* document_library;
    };
    std::vector<Running> generating;
    // The ticket of the call whose derived operation this call was started from, when it was
    // started on another thread, greenlet or task while that operation ran (else empty). A class
    // that call, or one it came from in the same way, is generating into the same library while
    // inside a derived operation is not generated here again: an operation that hands each
    // generation to a new thread or greenlet and waits for it would otherwise follow a cycle of
    // the model without end.
    nb::object origin;
    ResourceIndexData resources;
    // Parameter listings of the actions' functions, taken once per function for the call.
    SignatureCache signatures;
    // Which attribute names the types of framework objects leave to their instances.
    TypeShapes type_shapes;
    // The field_dict row of each field type.
    ClassRows class_rows;

    // The ticket that stands for this state in the context variable (borrowed), made on first
    // use, where the call runs; once the state is gone it stands for nothing, so a ticket left
    // behind can never reach freed memory.
    PyObject* handle();

    // How many of this call's derived operations are running (PublishedState). Only code they
    // run joins the call: framework code the compiler calls between them does not, even where
    // a greenlet sharing the context object has left the ticket in it.
    size_t publishing = 0;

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
    // Whether a call this one was started from (origin, transitively) that is still inside a
    // derived operation is generating document_class into document_library.
    bool origin_is_generating(PyObject* document_class, PyObject* document_library) const;

    struct Ticket;

  private:
    Ticket* ticket_ = nullptr;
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

    static FinishedKey finished_key(nb::handle document_class, const nb::handle (&arguments)[4]);
    void record_finished(const FinishedKey& key);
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
    // A class generated further up the chain (or by the call this one came from) is skipped by
    // the cycle guard, so the request does not finish its generation.
    const bool nested = is_generating(document_class.ptr()) ||
                        (origin && origin_is_generating(document_class.ptr(), arguments[0].ptr()));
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
// comes from a derived compiler's operation running where that call runs (unless a new top-level
// call is forced), else a new one, which lives until the scope ends. While the scope lasts, the
// context variable is cleared, so that framework code reached from here does not join this call.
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
    std::unique_ptr<CallState> own_;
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
    CallState& state_;
    PyObject* token_;
};

} // namespace kem
