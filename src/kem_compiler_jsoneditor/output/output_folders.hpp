#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kem {

class Baseline;

// What one compile_schema call has learnt about the folders it makes and writes into, so that a
// fact about a folder costs the file system one question per call, not one per file. Used
// without the GIL: a call owns its OutputFolders and works on one thread.
class OutputFolders {
  public:
    struct Folder {
        // Made by this call through a path that the kernel resolves as it reads (no ".." after
        // a name, which a symbolic link could send elsewhere): its files are this call's own.
        bool created = false;
        bool listed = false;
        bool listing_failed = false;
        // The names in the folder that look like temporary files, when it was listed; usually
        // none.
        std::vector<std::string> temporaries;
    };

    // Normalised paths of directories made or found by this call, and of those it made.
    bool known_directory(const std::string& normalised) const {
        return directories_.count(normalised) != 0;
    }
    bool made_directory(const std::string& normalised) const {
        return made_.count(normalised) != 0;
    }
    void remember_directory(const std::string& normalised, bool made) {
        directories_.insert(normalised);
        if (made) made_.insert(normalised);
    }

    // Directory texts exactly as the driver passed them, once they have been made or found.
    bool requested_before(const std::string& requested) const {
        return requested_.count(requested) != 0;
    }
    void remember_request(const std::string& requested, bool created);

    // The folder at this exact text (the part of a file path before its last "/", folder_key).
    Folder& folder(const std::string& key) { return folders_[key]; }

    // Reads the folder open at fd (or at its key) for the names of temporary files, once.
    void list(const std::string& key, int fd);
    Folder& listed_folder(const std::string& key);

    // This process's effective user, asked once per call.
    uid_t user();

    // Whether files on the mount with this id may be written, as far as its flags tell: 1 yes,
    // 0 no (read-only), -1 not asked yet.
    int mount_writable(uint64_t mount_id) const {
        auto found = mounts_.find(mount_id);
        return found == mounts_.end() ? -1 : found->second;
    }
    void remember_mount(uint64_t mount_id, bool writable) { mounts_[mount_id] = writable; }

    // The published tree this call's writes into a staging directory are measured against.
    Baseline* baseline = nullptr;

  private:
    std::unordered_set<std::string> directories_;
    std::unordered_set<std::string> made_;
    std::unordered_set<std::string> requested_;
    bool has_user_ = false;
    uid_t user_ = 0;
    std::unordered_map<std::string, Folder> folders_;
    std::unordered_map<uint64_t, int> mounts_;
};

// A directory text without its trailing slashes ("/" stays).
std::string folder_key(std::string_view text);

// The part of a file's name that marks a temporary file.
inline constexpr std::string_view temporary_marker = ".kem-tmp";

// Whether the kernel resolves path as its text reads: no ".." component after a name.
bool resolves_as_written(std::string_view path);

} // namespace kem
