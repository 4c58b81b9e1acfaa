#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace kem {

// A buffer for reading a file or a folder's entries. It is on the heap, never on the stack: a
// host's thread may have a stack of 32 KB, and these reads run deep inside a compile's calls.
// Null when the memory cannot be had (the caller then fails with ENOMEM or takes its slower
// path); it never throws, since the reads may run without the GIL.
inline std::unique_ptr<char[]> heap_buffer(std::size_t size) {
    return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
}

} // namespace kem
