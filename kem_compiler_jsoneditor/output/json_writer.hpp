#pragma once

#include "../core/py.hpp"

#include <string>

namespace kem {

// Appends the JSON text of value to out: the text json.dumps(value, indent=2, ensure_ascii=False)
// gives, encoded as UTF-8, except that integers are written in full at any magnitude. Raises
// what that pair of steps raises (TypeError, ValueError for a cycle, UnicodeEncodeError,
// RecursionError).
void write_json(std::string& out, nb::handle value);

} // namespace kem
