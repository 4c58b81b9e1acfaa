#pragma once

#include "core/py.hpp"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kem {

class OutputFolders;

// A published tree that a compile into a fresh staging directory is measured against, so that
// publishing only has to move what changed. While a Baseline is registered for a staging
// directory, every compile_schema call into exactly that directory
//
// - writes a file whose text the published tree already holds at the same place (a regular file,
//   reached without following a link) nowhere: the file is noted as unchanged instead;
// - makes a folder that the published tree already has (a real folder, not a link) nowhere: it
//   is noted as kept, and made in staging only once a file that differs has to go in it.
//
// Anything the compile's own operations could tell apart from a fully written staging tree makes
// the noted entries real first: a folder requested where a noted file is, a write where a noted
// folder is or below a noted file. So a compile that fails, fails as it would into a full tree,
// and the staging tree plus the noted entries is exactly the tree it would have written.
//
// Used without the GIL, under its own mutex.
class Baseline {
  public:
    Baseline(std::string staging, std::string published);
    ~Baseline();
    Baseline(const Baseline&) = delete;
    Baseline& operator=(const Baseline&) = delete;

    const std::string& staging() const { return staging_; }
    bool open() const { return open_; }
    void close();

    // Before write_file puts content at target: true when the published file holds content and
    // nothing needs writing. Otherwise the write goes ahead into staging, whose folders are made
    // first where they were only noted. 0 or an errno in error (with its path in error_path).
    bool unchanged(const std::string& target, std::string_view content, OutputFolders& folders,
                   int& error, std::string& error_path);

    // Before a folder is requested: true when it was noted as kept (nothing to make). Otherwise
    // what would stand in the way of making it is made real. 0 or an errno in error.
    bool kept_folder(const std::string& normalised, bool plain, OutputFolders* folders, int& error,
                     std::string& error_path);

    // The relative paths of the noted files and folders.
    std::vector<std::string> noted_files() const;
    std::vector<std::string> noted_folders() const;
    // Noted files that are no longer what was compared (changed, replaced, gone, or reached
    // only through a link that now stands where one of their folders was).
    std::vector<std::string> moved_files();

    std::mutex mutex;

  private:
    struct Seen {
        dev_t device;
        ino_t inode;
        off_t size;
        std::int64_t mtime;
        std::int64_t ctime;
    };
    struct CachedFolder {
        std::string relative;
        int fd;
        std::uint64_t used;
    };

    std::string staging_;
    std::string published_;
    bool open_ = true;
    int root_fd_ = -1;
    std::vector<CachedFolder> cache_;
    std::uint64_t tick_ = 0;
    std::unordered_set<std::string> folders_;
    std::unordered_map<std::string, Seen> files_;
    std::unordered_set<std::string> written_;

    // The relative path below staging of a path, when it is one ("" for staging itself).
    bool relative(const std::string& path, std::string& rel) const;
    int published_folder(const std::string& rel);
    int make_real(const std::string& rel, bool itself, OutputFolders* folders,
                  std::string& error_path);
    int copy_noted_file(const std::string& rel, std::string& error_path);
    void drop_cache();
};

// The Baseline registered for a staging directory that is exactly this path, or none; holder
// keeps it alive. With the GIL held.
Baseline* registered_baseline(const std::string& location, nb::object& holder);
// A Baseline of a staging directory that the normalised path is in, or none. With the GIL held.
Baseline* baseline_around(const std::string& normalised);

// The module's functions of the Baseline (private to the package's publishing).
extern PyMethodDef baseline_functions[];

} // namespace kem
