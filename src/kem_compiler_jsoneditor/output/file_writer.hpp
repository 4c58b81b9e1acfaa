#pragma once

#include "core/py.hpp"

#include <string_view>

namespace kem {

class OutputFolders;

// Puts content at path so that the file there holds either its old text or content in full at
// every moment, whoever reads it and whenever the process dies:
//
// - the text goes to a temporary file in the target's directory, "." + file name + ".kem-tmp-" +
//   process id + "-" + a number of that process's own (".kem-tmp-" and a hash of the name in
//   place of "." + file name where that would be too long), which is then renamed over the
//   target. So writers side by side never share a temporary file; each target ends with the
//   whole text of one of them. The temporary files of the target that a dead process left
//   (and those of earlier versions, named without the last two parts) are removed when its
//   folder is written into; nothing planted at such a name is followed, a symbolic link
//   included;
// - where the target is a symbolic link, the file it points to is replaced (the link stays);
// - a replaced file keeps its permission bits; a new one gets those that open() gives it;
// - a target that already holds exactly content is left alone: no write, no rename;
// - what open(path, "w") refuses is refused with the same OSError subclass, errno and file name
//   (a directory at the path, a file that may not be written, a missing folder), and nothing is
//   replaced; a FIFO, socket or device at the path raises OSError (EINVAL) naming the path.
//
// Pending signals are handled (with the GIL) once per file and after every interrupted system
// call, so that Ctrl-C raises KeyboardInterrupt here. No temporary file survives a failure.
//
// With folders (one compile_schema call's), a folder the call made is known to hold only the
// call's own files, and each other folder is read once for temporary files, not each file's name
// asked about: a new file costs four system calls (create, write, close, rename), an unchanged
// one four (status, open, read, close) when the write permission can be told from its status.
//
// The one exception to the temporary file: in a folder that the call made (its mkdir succeeded)
// below the staging directory of the call's Baseline, which nothing reads until publishing moves
// the whole tree, a new file is created at its own name with O_EXCL | O_NOFOLLOW and written
// there (three system calls); a write that fails removes it. Where anything already stands at
// that name (an entry of another process, a link), the file goes through a temporary file and a
// rename as anywhere else, so what stood there is replaced, never followed nor written into.
void write_file(nb::handle path, std::string_view content, OutputFolders* folders);

} // namespace kem
