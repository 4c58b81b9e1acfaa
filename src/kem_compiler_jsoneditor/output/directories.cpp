#include "output/directories.hpp"

#include "output/fs_path.hpp"

#include <cerrno>
#include <sys/stat.h>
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
};

// The directory and every missing ancestor. An ancestor that appears in the meantime is accepted;
// the directory itself must not exist when it is made.
MakeDirsFailure make_dirs(const std::string& name) {
    size_t cut = name.rfind('/');
    std::string head = cut == std::string::npos ? std::string() : name.substr(0, cut);
    std::string tail = cut == std::string::npos ? name : name.substr(cut + 1);
    if (cut != std::string::npos && head.find_first_not_of('/') != std::string::npos)
        while (!head.empty() && head.back() == '/')
            head.pop_back();
    else if (cut != std::string::npos)
        head = name.substr(0, cut + 1);

    if (!head.empty() && !tail.empty() && !path_exists(head)) {
        MakeDirsFailure failure = make_dirs(head);
        if (failure.error != 0 && failure.error != EEXIST) return failure;
        if (tail == ".") return {};
    }
    if (::mkdir(name.c_str(), 0777) != 0) return {errno, name};
    return {};
}

} // namespace

void create_dir_if_not_exists(nb::handle, nb::handle directory_name) {
    FsPath requested = fs_path(directory_name);
    std::string normalised = normalise_path(requested.bytes);
    MakeDirsFailure failure;
    Py_BEGIN_ALLOW_THREADS if (!path_exists(normalised)) failure = make_dirs(normalised);
    Py_END_ALLOW_THREADS if (failure.error != 0) raise_os_error(
        failure.error, fs_path_shown(failure.path, PyUnicode_Check(requested.shown.ptr())));
}

} // namespace kem
