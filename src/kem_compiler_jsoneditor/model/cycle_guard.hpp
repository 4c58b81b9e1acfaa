#pragma once

#include "core/call_state.hpp"

#include <algorithm>

namespace kem {

// The document classes whose generation is running on the current call chain of one top-level
// call, compared by identity. A class that reaches itself again through its fields or action
// inputs is not generated a second time inside its own generation, which would never end.
class CycleGuard {
  public:
    CycleGuard(CallState& state, PyObject* document_class) : active_(state.generating) {
        if (std::find(active_.begin(), active_.end(), document_class) != active_.end()) return;
        active_.push_back(document_class);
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
    std::vector<PyObject*>& active_;
    bool entered_ = false;
};

} // namespace kem
