#pragma once

#include <cstdint>

namespace kem {

// Raises RecursionError when less than a safety margin of this thread's C stack is left. The
// interpreter's recursion limit bounds the depth of nested calls by count only; a host that
// raises it far enough would otherwise let a deep model overflow the stack and crash.
void check_stack_left();

// The address below which check_stack_left() raises, for this thread (0 when unknown), so that a
// hot loop can compare frame addresses itself.
uintptr_t stack_floor_address();

// Raises the RecursionError of check_stack_left().
[[noreturn]] void raise_stack_exhausted();

} // namespace kem
