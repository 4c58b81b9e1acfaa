#pragma once

#include "../core/py.hpp"

#include <string_view>

namespace kem {

// Creates or truncates the file at path and writes content to it in one go. Failures raise the
// OSError subclass that the host's open() raises, with errno and the path as file name.
void write_file(nb::handle path, std::string_view content);

} // namespace kem
