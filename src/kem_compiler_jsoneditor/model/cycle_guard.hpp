#pragma once

#include "core/call_state.hpp"

namespace kem {

// The document classes whose generation is running on the current call chain of one top-level
// call, compared by identity. A class that reaches itself again through its fields or action
// inputs is not generated a second time inside its own generation, which would never end; nor
// is one that a call this one was started from on another thread or greenlet is generating into
// the same library (CallState::origin).
class CycleGuard {
  public:
    CycleGuard(CallState& state, PyObject* document_class, PyObject* document_library)
        : active_(state.generating) {
        if (state.is_generating(document_class)) return;
        if (state.origin && state.origin_is_generating(document_class, document_library)) return;
        active_.push_back({document_class, document_library});
        entered_ = true;
    }
    ~CycleGuard() {
        if (entered_) active_.pop_back();
    }
    CycleGuard(const CycleGuard&) = delete;
    CycleGuard& operator=(const CycleGuard&) = delete;

    // False when the class is already being generated further up the chain.
    bool entered() const { return entered_; }

  private:
    std::vector<CallState::Running>& active_;
    bool entered_ = false;
};

} // namespace kem
