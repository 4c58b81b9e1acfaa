#pragma once

#include <Python.h>

#include <vector>

namespace kem {

// The document classes whose generation is running on this thread's current call chain, compared
// by identity. A class that reaches itself again through its fields or action inputs is not
// generated a second time inside its own generation, which would never end.
class CycleGuard {
  public:
    explicit CycleGuard(PyObject* document_class) {
        for (PyObject* active : active_)
            if (active == document_class) return;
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
    static thread_local std::vector<PyObject*> active_;
    bool entered_ = false;
};

} // namespace kem
