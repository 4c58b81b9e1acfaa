/*
 * Records folders by their text and reads the entries of each at most once, keeping just the names
 * that contain the temporary marker. remember_request sets a created flag that later lets
 * listed_folder return without opening the folder. list and listed_folder share the listed flag,
 * so the first attempt settles the answer, failure included.
 */
#include "output/output_folders.hpp"

#include "output/heap_buffer.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kem {

void OutputFolders::remember_request(const std::string& requested, bool created) {
    requested_.insert(requested);
    if (created && resolves_as_written(requested)) folders_[folder_key(requested)].created = true;
}

void OutputFolders::list(const std::string& key, int fd) {
    Folder& folder = folders_[key];
    if (folder.listed) return;
    // Set before the read, so a failed listing is not tried again; names gathered before an error
    // stay, with listing_failed beside them. The caller keeps ownership of fd.
    folder.listed = true;
    constexpr size_t buffer_size = 32768;
    // operator new aligns it for the 8-byte fields of the records.
    std::unique_ptr<char[]> held = heap_buffer(buffer_size);
    char* buffer = held.get();
    if (!buffer) {
        folder.listing_failed = true;
        return;
    }
    for (;;) {
        long got = ::syscall(SYS_getdents64, fd, buffer, buffer_size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) folder.listing_failed = true;
        if (got <= 0) return;
        for (long at = 0; at < got;) {
            // struct linux_dirent64: inode (8 bytes), offset (8), record length (2), type (1),
            // then the name and its NUL.
            unsigned short length;
            std::memcpy(&length, buffer + at + 16, sizeof length);
            // The name starts at 8 + 8 + 2 + 1 = 19 and ends at its NUL; length also counts
            // padding, so it serves only to reach the next record.
            std::string_view name(buffer + at + 19);
            if (name.find(temporary_marker) != std::string_view::npos)
                folder.temporaries.emplace_back(name);
            at += length;
        }
    }
}

OutputFolders::Folder& OutputFolders::listed_folder(const std::string& key) {
    Folder& folder = folders_[key];
    if (folder.listed || folder.created) return folder;
    int fd = ::open(key.empty() ? "." : key.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        folder.listed = true;
        folder.listing_failed = true;
        return folder;
    }
    list(key, fd);
    ::close(fd);
    return folder;
}

uid_t OutputFolders::user() {
    if (!has_user_) {
        user_ = ::geteuid();
        has_user_ = true;
    }
    return user_;
}

std::string folder_key(std::string_view text) {
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    return std::string(text);
}

bool resolves_as_written(std::string_view path) {
    bool after_name = false;
    size_t start = 0;
    // The bound includes path.size() so that an empty last component ends the loop normally.
    // "../a" passes, as its ".." precedes any name; "a/../b" fails at the second component.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component == "..") {
            if (after_name) return false;
        } else if (!component.empty() && component != ".") {
            after_name = true;
        }
    }
    return true;
}

} // namespace kem
