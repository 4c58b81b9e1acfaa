#pragma once

#include "core/py.hpp"

#include "output/text_buffer.hpp"

namespace kem {

// The JSON text of value: the text json.dumps(value, indent=2, ensure_ascii=False) gives, encoded
// as UTF-8, except that integers are written in full at any magnitude. Raises what that pair of
// steps raises (TypeError, ValueError for a cycle, UnicodeEncodeError, RecursionError).
// depth is the nesting depth of the call writing it (core/depth_guard.hpp), so that a deep value
// ends in RecursionError at the recursion limit.
TextBuffer json_text(nb::handle value, size_t& depth);

} // namespace kem
