#pragma once

#include "core/py.hpp"

#include <string>

namespace kem {

// A path argument in the file system's encoding, with the object to name in an OSError (the
// text or bytes the caller gave, as the host's os functions do). Embedded NUL characters raise
// ValueError as they do there.
struct FsPath {
    std::string bytes;
    nb::object shown;
};

FsPath fs_path(nb::handle path);

// The text (or bytes, matching the caller's kind) of a derived path, for an OSError.
nb::object fs_path_shown(const std::string& bytes, bool as_text);

[[noreturn]] void raise_os_error(int error, nb::handle filename);

} // namespace kem
