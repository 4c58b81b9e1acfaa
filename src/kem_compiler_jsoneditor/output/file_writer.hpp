#pragma once

#include "../core/py.hpp"

#include <string_view>

namespace kem {

// Puts content at path so that the file there holds either its old text or content in full at
// every moment, whoever reads it and whenever the process dies:
//
// - the text goes to a temporary file in the target's directory, "." + file name + ".kem-tmp"
//   (".kem-tmp-" and a hash of the name where that would be too long), which is then renamed
//   over the target. A stale temporary file of that name, left by a process that died, is
//   removed first, and one planted as a symbolic link is never followed;
// - where the target is a symbolic link, the file it points to is replaced (the link stays);
// - a replaced file keeps its permission bits; a new one gets those that open() gives it;
// - a target that already holds exactly content is left alone: no write, no rename;
// - what open(path, "w") refuses is refused with the same OSError subclass, errno and file name
//   (a directory at the path, a file that may not be written, a missing folder), and nothing is
//   replaced; a FIFO, socket or device at the path raises OSError (EINVAL) naming the path.
//
// Pending signals are handled (with the GIL) once per file and after every interrupted system
// call, so that Ctrl-C raises KeyboardInterrupt here. No temporary file survives a failure.
void write_file(nb::handle path, std::string_view content);

} // namespace kem
