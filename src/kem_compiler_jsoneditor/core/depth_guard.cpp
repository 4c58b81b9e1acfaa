#include "core/depth_guard.hpp"

#include "core/py.hpp"

#include <algorithm>
#include <cstdint>
#include <pthread.h>

namespace kem {

namespace {

// What is left for the calls between two checks: 256 kB, or a quarter of a smaller stack (a
// thread started with threading.stack_size(512 * 1024) would otherwise go unchecked).
constexpr uintptr_t largest_margin = 256 * 1024;

// The lowest address this thread's stack may grow to, plus the margin; 0 when unknown.
uintptr_t stack_floor() {
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return 0;
    void* base = nullptr;
    size_t size = 0;
    int result = pthread_attr_getstack(&attributes, &base, &size);
    pthread_attr_destroy(&attributes);
    if (result != 0 || size == 0) return 0;
    return reinterpret_cast<uintptr_t>(base) + std::min<uintptr_t>(largest_margin, size / 4);
}

thread_local uintptr_t floor_address = 0;
thread_local bool floor_known = false;

} // namespace

uintptr_t stack_floor_address() {
    if (!floor_known) {
        floor_address = stack_floor();
        floor_known = true;
    }
    return floor_address;
}

void raise_stack_exhausted() {
    PyErr_SetString(PyExc_RecursionError,
                    "maximum recursion depth exceeded: the thread's stack is nearly full");
    raise_pending();
}

void DepthGuard::raise_too_deep(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    raise_pending();
}

} // namespace kem
