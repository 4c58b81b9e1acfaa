#pragma once

#include "core/py.hpp"

namespace kem {

// The text that a name puts into an output path: the str value itself, also of a str subclass,
// whose own +, __radd__ or __str__ never take part. Raises TypeError for a name that is not
// text, and ValueError unless the text names something below the output directory: not empty,
// not "." (nor "./" and the like), no NUL character, no leading "/", no ".." component. kind
// says which name it is ("resource name", ...).
nb::object output_name(const char* kind, nb::handle name);

// The exact text of compile_schema's location. An empty one raises ValueError (every path would
// start at the root of the file system: "" + "/references"), one that is not text TypeError.
nb::object output_location(nb::handle location);

} // namespace kem
