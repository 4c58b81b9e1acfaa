#pragma once

#include "core/py.hpp"

namespace kem {

// The text that a name puts into a URL path: the name itself when every character may stand in a
// path segment as it is, else a new str with every other byte of its UTF-8 form (lone surrogates
// as the file system encoding gives them, surrogateescape) written as %XX with upper-case hex.
// Left as they are: the unreserved characters (A-Z a-z 0-9 - . _ ~), the sub-delimiters
// (! $ & ' ( ) * + , ; =), ':' and '@' (a path segment's own characters), and '/', which
// separates the folders of a name as it does on disk. Anything that is not a str is handed back
// unchanged, to be joined by the host's + as before.
nb::object url_path_text(nb::handle name);

} // namespace kem
