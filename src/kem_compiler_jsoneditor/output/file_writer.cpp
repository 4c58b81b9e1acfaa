#include "file_writer.hpp"

#include "fs_path.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace kem {

namespace {

// As many symbolic links as the kernel follows in one path before it gives up with ELOOP.
constexpr int max_links = 40;
constexpr std::string_view temporary_suffix = ".kem-tmp";
constexpr std::string_view hashed_temporary_prefix = ".kem-tmp-";

// The GIL is released for the file system's work and taken back for a moment whenever the
// host's signal handlers must run.
class WithoutGil {
  public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() { PyEval_RestoreThread(state_); }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

    // False when a handler raised; its exception is then pending.
    bool signals_handled() {
        PyEval_RestoreThread(state_);
        int status = PyErr_CheckSignals();
        state_ = PyEval_SaveThread();
        return status == 0;
    }

  private:
    PyThreadState* state_;
};

struct Outcome {
    enum Kind { done, os_error, not_regular, interrupted } kind = done;
    int error = 0;
    // The error is about the temporary file (something in the way of it), not the target.
    bool about_temporary = false;
    mode_t mode = 0;

    bool ok() const { return kind == done; }
};

Outcome failed(int error, bool about_temporary = false) {
    return {Outcome::os_error, error, about_temporary, 0};
}

Outcome interrupted() {
    return {Outcome::interrupted, 0, false, 0};
}

size_t name_start(const std::string& path) {
    size_t cut = path.rfind('/');
    return cut == std::string::npos ? 0 : cut + 1;
}

// Follows symbolic links at the end of path, as open() does, so that path names the file that
// open() would write (which may not exist yet). Returns 0 or an errno.
int resolve_links(std::string& path, struct stat& info, bool& exists) {
    for (int links = 0;; ++links) {
        if (::lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) return errno;
            exists = false;
            return 0;
        }
        if (!S_ISLNK(info.st_mode)) {
            exists = true;
            return 0;
        }
        if (links == max_links) return ELOOP;
        char target[PATH_MAX];
        ssize_t length = ::readlink(path.c_str(), target, sizeof target);
        if (length < 0) return errno;
        if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
        if (target[0] == '/')
            path.assign(target, static_cast<size_t>(length));
        else
            path.replace(name_start(path), std::string::npos, target, static_cast<size_t>(length));
    }
}

// "." + name + ".kem-tmp" beside the target; for a name too long for that, a hash of it.
std::string temporary_path(const std::string& target) {
    size_t start = name_start(target);
    std::string_view name(target.data() + start, target.size() - start);
    std::string path = target.substr(0, start);
    if (1 + name.size() + temporary_suffix.size() <= NAME_MAX) {
        path += '.';
        path += name;
        path += temporary_suffix;
        return path;
    }
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
    path += hashed_temporary_prefix;
    path += digits;
    return path;
}

enum class Comparison { same, different, interrupted };

// Whether the regular file at path holds exactly content. A file that cannot be read counts as
// different: it is then replaced.
Comparison compare_file(const std::string& path, std::string_view content, WithoutGil& gil) {
    int fd;
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)) <
           0) {
        if (errno != EINTR) return Comparison::different;
        if (!gil.signals_handled()) return Comparison::interrupted;
    }
    Comparison result = Comparison::different;
    char buffer[16384];
    size_t compared = 0;
    for (;;) {
        // One byte more than what is left, so that a longer file shows in the same read.
        size_t wanted = std::min(sizeof buffer, content.size() - compared + 1);
        ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0) {
            if (errno != EINTR) break;
            if (!gil.signals_handled()) {
                result = Comparison::interrupted;
                break;
            }
            continue;
        }
        size_t length = static_cast<size_t>(got);
        if (length > content.size() - compared ||
            std::memcmp(buffer, content.data() + compared, length) != 0)
            break;
        compared += length;
        // A read shorter than asked for ends at the end of the file.
        if (length == 0 || (length < wanted && compared == content.size())) {
            if (compared == content.size()) result = Comparison::same;
            break;
        }
    }
    ::close(fd);
    return result;
}

// Creates the temporary file, removing a stale one (or whatever else has its name) first.
Outcome create_temporary(const std::string& path, int& fd, WithoutGil& gil) {
    bool removed = false;
    for (;;) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) return {};
        if (errno == EINTR) {
            if (!gil.signals_handled()) return interrupted();
            continue;
        }
        if (errno != EEXIST || removed) return failed(errno, errno == EEXIST);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(errno, true);
        removed = true;
    }
}

Outcome fill_temporary(int fd, std::string_view content, bool keep_mode, mode_t mode,
                       WithoutGil& gil) {
    if (keep_mode) {
        struct stat created;
        if (::fstat(fd, &created) != 0) return failed(errno);
        if ((created.st_mode & 0777) != (mode & 0777) && ::fchmod(fd, mode & 0777) != 0)
            return failed(errno);
    }
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno != EINTR) return failed(errno);
            if (!gil.signals_handled()) return interrupted();
            continue;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return {};
}

Outcome replace_file(std::string target, std::string_view content, std::string& temporary,
                     WithoutGil& gil) {
    struct stat info;
    bool exists = false;
    if (int error = resolve_links(target, info, exists)) return failed(error);
    if (exists) {
        if (S_ISDIR(info.st_mode)) return failed(EISDIR);
        if (!S_ISREG(info.st_mode)) return {Outcome::not_regular, EINVAL, false, info.st_mode};
        // What open() checks before it writes; the rename below would not.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return failed(errno);
    }
    temporary = temporary_path(target);
    if (exists && static_cast<std::uintmax_t>(info.st_size) == content.size()) {
        Comparison comparison = compare_file(target, content, gil);
        if (comparison == Comparison::interrupted) return interrupted();
        if (comparison == Comparison::same) {
            // A temporary file left by a compile that died goes also when nothing is written.
            ::unlink(temporary.c_str());
            return {};
        }
    }

    int fd;
    Outcome outcome = create_temporary(temporary, fd, gil);
    if (!outcome.ok()) return outcome;
    outcome = fill_temporary(fd, content, exists, info.st_mode, gil);
    if (::close(fd) != 0 && outcome.ok() && errno != EINTR) outcome = failed(errno);
    if (outcome.ok() && ::rename(temporary.c_str(), target.c_str()) != 0) outcome = failed(errno);
    if (!outcome.ok()) ::unlink(temporary.c_str());
    return outcome;
}

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "Not a regular file (a FIFO)";
    if (S_ISSOCK(mode)) return "Not a regular file (a socket)";
    if (S_ISCHR(mode)) return "Not a regular file (a character device)";
    if (S_ISBLK(mode)) return "Not a regular file (a block device)";
    return "Not a regular file";
}

} // namespace

void write_file(nb::handle path, std::string_view content) {
    if (PyErr_CheckSignals() != 0) raise_pending();
    FsPath target = fs_path(path);
    std::string temporary;
    Outcome outcome;
    {
        WithoutGil gil;
        outcome = replace_file(target.bytes, content, temporary, gil);
    }
    switch (outcome.kind) {
    case Outcome::done:
        return;
    case Outcome::interrupted:
        raise_pending();
    case Outcome::not_regular: {
        nb::object message = checked(PyUnicode_FromString(file_kind(outcome.mode)));
        nb::object code = checked(PyLong_FromLong(outcome.error));
        nb::object error = call(PyExc_OSError, {code, message, target.shown});
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        raise_pending();
    }
    case Outcome::os_error:
        if (outcome.about_temporary)
            raise_os_error(outcome.error,
                           fs_path_shown(temporary, PyUnicode_Check(target.shown.ptr())));
        raise_os_error(outcome.error, target.shown);
    }
}

} // namespace kem
