#pragma once

#include "core/py.hpp"

namespace kem {

// The text that a name puts into an output path: the str value itself, also of a str subclass,
// whose own +, __radd__ or __str__ never take part. Raises TypeError for a name that is not
// text, and ValueError unless the text names something below the output directory: not empty,
// not "." (nor "./" and the like), no NUL character, no leading "/", no ".." component. kind
// says which name it is ("resource name", ...).
nb::object output_name(const char* kind, nb::handle name);

// compile_schema's location as given, or for a path object (os.PathLike) its os.fspath value. A
// str, also a str subclass, is handed back itself, so a str call does exactly what it did before
// path objects were taken; anything else comes back unchanged for output_location to refuse.
nb::object given_location_text(nb::handle location);

// The exact text of compile_schema's location. An empty one raises ValueError (every path would
// start at the root of the file system: "" + "/references"), one that is not text TypeError:
// names on disk and the location handed to the operations are text, so bytes are refused, also
// from a path object whose os.fspath gives bytes.
nb::object output_location(nb::handle location);

} // namespace kem
