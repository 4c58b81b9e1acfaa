#include "output/directories.hpp"

#include "output/baseline.hpp"
#include "output/fs_path.hpp"
#include "output/output_folders.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace kem {

std::string normalise_path(std::string_view path) {
    if (path.empty()) return ".";
    size_t leading = 0;
    while (leading < path.size() && path[leading] == '/')
        ++leading;
    std::string_view root = leading == 2 ? "//" : (leading > 0 ? "/" : "");

    std::vector<std::string_view> components;
    size_t start = leading;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        if (component == "..") {
            if (!components.empty() && components.back() != "..")
                components.pop_back();
            else if (root.empty())
                components.push_back(component);
            continue;
        }
        components.push_back(component);
    }

    std::string result(root);
    for (size_t i = 0; i < components.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(components[i]);
    }
    if (result.empty()) return ".";
    return result;
}

namespace {

bool path_exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

struct MakeDirsFailure {
    int error = 0;
    std::string path;
    // The directory itself was made here (not found, nor made by someone else meanwhile).
    bool made = false;
};

bool exists(const std::string& path, OutputFolders* folders) {
    if (folders && folders->known_directory(path)) return true;
    return path_exists(path);
}

// The directory and every missing ancestor. An ancestor that appears in the meantime is accepted,
// and so is the directory itself when another process makes it between the existence test and
// the creation: side by side, two compiles into one location make the same folders.
MakeDirsFailure make_dirs(const std::string& name, OutputFolders* folders) {
    size_t cut = name.rfind('/');
    std::string head = cut == std::string::npos ? std::string() : name.substr(0, cut);
    std::string tail = cut == std::string::npos ? name : name.substr(cut + 1);
    if (cut != std::string::npos && head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/')
            head.pop_back();
    else if (cut != std::string::npos)
        head = name.substr(0, cut + 1);

    if (!head.empty() && !tail.empty() && !exists(head, folders)) {
        MakeDirsFailure failure = make_dirs(head, folders);
        if (failure.error != 0 && failure.error != EEXIST) return failure;
        if (failure.error == 0 && folders) folders->remember_directory(head, failure.made);
        if (tail == ".") return {};
    }
    if (::mkdir(name.c_str(), 0777) == 0) return {0, {}, true};
    int error = errno;
    // A dangling symbolic link also gives EEXIST: only an entry that the existence test finds now
    // is accepted.
    if (error == EEXIST && path_exists(name)) return {};
    return {error, name, false};
}

std::string parent_of(const std::string& normalised) {
    size_t cut = normalised.rfind('/');
    if (cut == std::string::npos || cut == 0) return std::string();
    return normalised.substr(0, cut);
}

// The existence test and the creation, answered from what the call knows where it can be: below
// a folder this call made nothing can be there yet, so the directory is made at once; a folder
// found is read for temporary files in the same breath (opening it answers the existence test).
MakeDirsFailure ensure_dir(const std::string& requested, const std::string& normalised,
                           OutputFolders* folders) {
    if (!folders) {
        if (path_exists(normalised)) return {};
        return make_dirs(normalised, folders);
    }
    if (folders->known_directory(normalised)) return {};
    std::string parent = parent_of(normalised);
    if (!parent.empty() && folders->made_directory(parent)) {
        if (::mkdir(normalised.c_str(), 0777) == 0) return {0, {}, true};
        if (errno == EEXIST && path_exists(normalised)) return {};
    } else if (resolves_as_written(requested)) {
        int fd = ::open(normalised.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            folders->list(folder_key(requested), fd);
            ::close(fd);
            return {};
        }
    }
    if (path_exists(normalised)) return {};
    return make_dirs(normalised, folders);
}

} // namespace

void create_output_dir(nb::handle directory_name, OutputFolders* folders) {
    FsPath requested = fs_path(directory_name);
    if (folders && folders->requested_before(requested.bytes)) return;
    std::string normalised = normalise_path(requested.bytes);
    Baseline* baseline = folders ? folders->baseline : baseline_around(normalised);
    if (baseline) {
        int error = 0;
        std::string error_path;
        bool kept;
        Py_BEGIN_ALLOW_THREADS
        {
            std::lock_guard<std::mutex> lock(baseline->mutex);
            kept = baseline->kept_folder(normalised, requested.bytes == normalised, folders, error,
                                         error_path);
        }
        Py_END_ALLOW_THREADS
        if (error != 0)
            raise_os_error(error,
                           fs_path_shown(error_path, PyUnicode_Check(requested.shown.ptr())));
        if (kept) {
            if (folders) {
                folders->remember_directory(normalised, false);
                folders->remember_request(requested.bytes, false);
            }
            return;
        }
    }
    MakeDirsFailure failure;
    Py_BEGIN_ALLOW_THREADS
    failure = ensure_dir(requested.bytes, normalised, folders);
    Py_END_ALLOW_THREADS
    if (failure.error != 0)
        raise_os_error(failure.error,
                       fs_path_shown(failure.path, PyUnicode_Check(requested.shown.ptr())));
    if (folders) {
        folders->remember_directory(normalised, failure.made);
        folders->remember_request(requested.bytes, failure.made);
    }
}

void create_dir_if_not_exists(nb::handle, nb::handle directory_name) {
    create_output_dir(directory_name, nullptr);
}

} // namespace kem
