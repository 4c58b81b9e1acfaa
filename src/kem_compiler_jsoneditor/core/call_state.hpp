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

#include "core/py.hpp"

#include <cstdint>
#include <optional>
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

    // The object that stands for this state in the context variable (borrowed); once the state
    // is gone it stands for nothing, so a value left behind can never reach freed memory.
    PyObject* handle();

  private:
    struct Ref {
        CallState* state;
    };
    Ref* ref_ = nullptr;
    PyObject* capsule_ = nullptr;

    friend CallState* published_state();
};

// The pass-through arguments of a generation (every recursive call hands on the same ones) and
// the state of the call they belong to.
struct Generation {
    nb::handle cls, document_library, location, resource_mapping, editor_root;
    CallState& state;
};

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
