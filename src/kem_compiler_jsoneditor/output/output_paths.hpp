#pragma once

#include "core/py.hpp"

#include <string>
#include <unordered_map>

namespace kem {

// What one compile puts on each path below its location, so that two outputs never share one:
// a second file on a file's path, a file where a folder is needed, or a folder where a file
// stands raises ValueError naming both, before the second is made. The same output asked for
// again (an entry that lists a variant twice) and one folder asked for by several outputs are
// fine. Paths are compared as the file system resolves them: "a//b" and "a/./b" are "a/b".
class OutputPaths {
  public:
    enum class Kind {
        reference_file,
        schema_file,
        action_file,
        reference_folder,
        resource_folder,
        actions_folder
    };

    explicit OutputPaths(nb::handle location) : location_(location) {}

    // relative: the path below the location; owner: the class or resource name the output
    // belongs to; item: the variant or action name of a file (null for a folder). Names are the
    // exact text that output_name gave.
    void claim(nb::handle relative, Kind kind, nb::handle owner, nb::handle item = nb::handle());

  private:
    struct Output {
        Kind kind;
        nb::object owner;
        nb::object item;
    };

    // a folder and the first output that needs it; above: a folder above that output's path
    struct Need {
        Output output;
        bool above;
    };

    nb::handle location_;
    std::unordered_map<std::string, Output> files_;
    std::unordered_map<std::string, Need> folders_;

    [[noreturn]] void refuse(const std::string& path, const Output& first, bool first_above,
                             const Output& second, bool second_above);
};

} // namespace kem
