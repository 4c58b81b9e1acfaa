#pragma once

namespace kem {

// Raises RecursionError when less than a safety margin of this thread's C stack is left. The
// interpreter's recursion limit bounds the depth of nested calls by count only; a host that
// raises it far enough would otherwise let a deep model overflow the stack and crash.
void check_stack_left();

} // namespace kem
