#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

namespace kem {

// The address below which less than a safety margin of this thread's C stack is left (0 when
// unknown). The recursion limit bounds the nesting by count only; a host that raises it far
// enough would otherwise let a deep model overflow the stack and crash.
uintptr_t stack_floor_address();

// Raises the RecursionError for a nearly full stack.
[[noreturn]] void raise_stack_exhausted();

// One level of nesting (a generation, a JSON container) of a call whose depth is counted in
// `depth`. Raises RecursionError when the depth would pass sys.getrecursionlimit(), read at the
// moment of use, or when the thread's C stack is nearly full, whichever comes first. The count is
// the compiler's own: the interpreter's recursion counting differs between versions (3.12 and
// later count C calls against a fixed limit of their own), and the same model must end at the
// same depth on all of them.
class DepthGuard {
  public:
    DepthGuard(size_t& depth, uintptr_t stack_floor, const char* where) : depth_(depth) {
        if (reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) < stack_floor)
            raise_stack_exhausted();
        if (depth_ >= static_cast<size_t>(Py_GetRecursionLimit())) raise_too_deep(where);
        ++depth_;
    }
    DepthGuard(size_t& depth, const char* where)
        : DepthGuard(depth, stack_floor_address(), where) {}
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

  private:
    size_t& depth_;

    [[noreturn]] static void raise_too_deep(const char* where);
};

} // namespace kem
