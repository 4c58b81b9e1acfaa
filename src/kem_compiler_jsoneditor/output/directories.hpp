#pragma once

#include "core/py.hpp"

#include <string>
#include <string_view>

namespace kem {

// POSIX lexical normalisation: "out//references/./a/../b/" -> "out/references/b".
std::string normalise_path(std::string_view path);

void create_dir_if_not_exists(nb::handle cls, nb::handle directory_name);

class OutputFolders;

// The same, for one compile_schema call: a directory made or found earlier in the call is not
// asked about again, and a folder the call made is remembered as holding only its own files.
void create_output_dir(nb::handle directory_name, OutputFolders* folders);

} // namespace kem
