#pragma once

#include "core/py.hpp"

#include <string>
#include <string_view>

namespace kem {

// POSIX lexical normalisation: "out//references/./a/../b/" -> "out/references/b".
std::string normalise_path(std::string_view path);

void create_dir_if_not_exists(nb::handle cls, nb::handle directory_name);

} // namespace kem
