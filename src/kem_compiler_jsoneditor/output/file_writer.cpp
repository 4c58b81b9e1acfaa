#include "output/file_writer.hpp"

#include "output/baseline.hpp"
#include "output/fs_path.hpp"
#include "output/heap_buffer.hpp"
#include "output/output_folders.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kem {

namespace {

// As many symbolic links as the kernel follows in one path before it gives up with ELOOP.
constexpr int max_links = 40;
constexpr std::string_view temporary_suffix = temporary_marker;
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

// What the file system says about a path, as far as the write needs it.
struct PathInfo {
    mode_t mode = 0;
    uid_t uid = 0;
    std::uintmax_t size = 0;
    // Whether the flags that would make open() refuse to write are known to be clear, and the
    // mount the file is on, when the kernel tells.
    bool plain_attributes = false;
    bool has_mount = false;
    std::uint64_t mount_id = 0;
};

#ifndef STATX_MNT_ID
#define STATX_MNT_ID 0x00001000U
#endif

// statx where the kernel has it (it also tells a file's flags and mount), else lstat. 0 or an
// errno.
int link_info(const std::string& path, PathInfo& info) {
    static bool no_statx = false;
    if (!no_statx) {
        struct statx found;
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW,
                    STATX_TYPE | STATX_MODE | STATX_UID | STATX_SIZE | STATX_MNT_ID, &found) == 0) {
            info.mode = found.stx_mode;
            info.uid = found.stx_uid;
            info.size = found.stx_size;
            constexpr std::uint64_t refusing =
                STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND | STATX_ATTR_VERITY;
            constexpr std::uint64_t reported = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
            info.plain_attributes = (found.stx_attributes_mask & reported) == reported &&
                                    (found.stx_attributes & refusing) == 0;
            info.has_mount = (found.stx_mask & STATX_MNT_ID) != 0;
            info.mount_id = found.stx_mnt_id;
            return 0;
        }
        if (errno != ENOSYS) return errno;
        no_statx = true;
    }
    struct stat found;
    if (::lstat(path.c_str(), &found) != 0) return errno;
    info = PathInfo{};
    info.mode = found.st_mode;
    info.uid = found.st_uid;
    info.size = static_cast<std::uintmax_t>(found.st_size);
    return 0;
}

// Follows symbolic links at the end of path, as open() does, so that path names the file that
// open() would write (which may not exist yet). Returns 0 or an errno.
int resolve_links(std::string& path, PathInfo& info, bool& exists) {
    for (int links = 0;; ++links) {
        if (int error = link_info(path, info)) {
            if (error != ENOENT) return error;
            exists = false;
            return 0;
        }
        if (!S_ISLNK(info.mode)) {
            exists = true;
            return 0;
        }
        if (links == max_links) return ELOOP;
        std::unique_ptr<char[]> held = heap_buffer(PATH_MAX);
        char* target = held.get();
        if (!target) return ENOMEM;
        ssize_t length = ::readlink(path.c_str(), target, PATH_MAX);
        if (length < 0) return errno;
        if (static_cast<size_t>(length) == PATH_MAX) return ENAMETOOLONG;
        if (target[0] == '/')
            path.assign(target, static_cast<size_t>(length));
        else
            path.replace(name_start(path), std::string::npos, target, static_cast<size_t>(length));
    }
}

// The temporary file's name beside the target: "." + name + ".kem-tmp-" + the writer's process id
// + "-" + a number no other write of that process uses, so that compiles side by side never share
// one; ".kem-tmp-" + a hash of the name in place of the name where that would be too long.
// Names without the last two parts are those of earlier versions.
constexpr size_t writer_suffix_max = 2 * 20 + 2;

std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The name of the target's temporary files without the writer's part.
std::string temporary_stem(std::string_view name) {
    std::string stem;
    if (1 + name.size() + temporary_suffix.size() + 1 + writer_suffix_max <= NAME_MAX) {
        stem += '.';
        stem += name;
        stem += temporary_suffix;
        return stem;
    }
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(name_hash(name)));
    stem += hashed_temporary_prefix;
    stem += digits;
    return stem;
}

// The temporary name earlier versions gave the target's file: the stem alone, measured without the
// writer's part.
std::string earlier_temporary_name(std::string_view name) {
    if (1 + name.size() + temporary_suffix.size() <= NAME_MAX) {
        std::string earlier(".");
        earlier += name;
        earlier += temporary_suffix;
        return earlier;
    }
    return temporary_stem(name);
}

// Forked children get a process id of their own; this one is read once per process.
pid_t current_pid = 0;
std::atomic<std::uint64_t> temporary_count{0};

pid_t writer_pid() {
    static const bool registered = [] {
        current_pid = ::getpid();
        ::pthread_atfork(nullptr, nullptr, [] { current_pid = ::getpid(); });
        return true;
    }();
    (void)registered;
    return current_pid;
}

std::string temporary_path(const std::string& target) {
    size_t start = name_start(target);
    std::string path = target.substr(0, start);
    path += temporary_stem(std::string_view(target).substr(start));
    char writer[writer_suffix_max + 1];
    std::snprintf(writer, sizeof writer, "-%ld-%llu", static_cast<long>(writer_pid()),
                  static_cast<unsigned long long>(++temporary_count));
    path += writer;
    return path;
}

// The process id in a temporary name of this version for stem ("<stem>-<pid>-<n>"), or 0 when
// name is the stem alone (an earlier version's), or -1 when name is not one of stem's.
long temporary_writer(std::string_view name, std::string_view stem) {
    if (name.substr(0, stem.size()) != stem) return -1;
    std::string_view rest = name.substr(stem.size());
    if (rest.empty()) return 0;
    long pid = 0;
    size_t i = 1;
    if (rest[0] != '-') return -1;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        pid = pid * 10 + (rest[i] - '0');
        // Beyond the largest process id Linux gives: not a writer's.
        if (pid > 4194304L) return -1;
    }
    if (i == 1 || i == rest.size() || rest[i] != '-' || pid <= 0) return -1;
    size_t digits = ++i;
    for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    }
    if (i != rest.size() || i == digits) return -1;
    return pid;
}

// A temporary file is stale when no running process can still rename it: an earlier version's
// name (those were written by one process at a time), or one whose writer is gone. One of this
// process's own may belong to a write running on another thread and is left alone.
bool stale_temporary(long writer) {
    if (writer == 0) return true;
    if (writer == writer_pid()) return false;
    return ::kill(static_cast<pid_t>(writer), 0) != 0 && errno == ESRCH;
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
    constexpr size_t buffer_size = 16384;
    std::unique_ptr<char[]> held = heap_buffer(buffer_size);
    char* buffer = held.get();
    size_t compared = 0;
    while (buffer) {
        // One byte more than what is left, so that a longer file shows in the same read.
        size_t wanted = std::min(buffer_size, content.size() - compared + 1);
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

// Creates a temporary file of this writer's. Its name is one no running writer uses, so a file
// already there was left by a process that had this one's id before; it is removed.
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

std::string folder_text(const std::string& path) {
    size_t start = name_start(path);
    if (start == 0) return std::string();
    return folder_key(std::string_view(path).substr(0, start));
}

struct InTheWay {
    int error = 0;
    std::string path;
};

// Removes the stale temporary files of the file named name in folder (as listed), and says what
// could not be removed.
InTheWay remove_stale_temporaries(const std::string& folder_path, std::string_view name,
                                  OutputFolders::Folder& folder) {
    InTheWay in_the_way;
    if (folder.temporaries.empty()) return in_the_way;
    std::string stem = temporary_stem(name);
    std::string earlier = earlier_temporary_name(name);
    auto& names = folder.temporaries;
    for (size_t i = 0; i < names.size();) {
        long writer = names[i] == earlier ? 0 : temporary_writer(names[i], stem);
        if (writer < 0 || !stale_temporary(writer)) {
            ++i;
            continue;
        }
        std::string path = folder_path.empty() ? names[i] : folder_path + "/" + names[i];
        if (::unlink(path.c_str()) != 0 && errno != ENOENT && in_the_way.error == 0)
            in_the_way = {errno, path};
        names[i] = std::move(names.back());
        names.pop_back();
    }
    return in_the_way;
}

// Whether this process may write the existing file, as open() would decide. The file's owner with
// its owner's write bit set may, on a mount that is not read-only, unless a flag forbids it (which
// statx reports); every other case is asked of the kernel. 0 or an errno.
int write_permission(const std::string& path, const PathInfo& info, OutputFolders* folders) {
    if (folders && info.plain_attributes && info.has_mount && info.uid == folders->user() &&
        (info.mode & S_IWUSR)) {
        int writable = folders->mount_writable(info.mount_id);
        if (writable < 0) {
            struct statvfs mount;
            if (::statvfs(path.c_str(), &mount) == 0) {
                writable = (mount.f_flag & ST_RDONLY) == 0;
                folders->remember_mount(info.mount_id, writable == 1);
            }
        }
        if (writable == 1) return 0;
    }
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return errno;
    return 0;
}

Outcome fill_file(int fd, std::string_view content, bool keep_mode, mode_t mode, WithoutGil& gil) {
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

// How often a write starts again when its temporary file was taken away before the rename
// (another compile that took it for a dead one's).
constexpr int max_attempts = 8;

Outcome write_temporary_and_rename(const std::string& target, std::string_view content,
                                   bool keep_mode, mode_t mode, std::string& temporary,
                                   WithoutGil& gil) {
    for (int attempt = 1;; ++attempt) {
        temporary = temporary_path(target);
        int fd;
        Outcome outcome = create_temporary(temporary, fd, gil);
        if (!outcome.ok()) return outcome;
        outcome = fill_file(fd, content, keep_mode, mode, gil);
        if (::close(fd) != 0 && outcome.ok() && errno != EINTR) outcome = failed(errno);
        if (outcome.ok() && ::rename(temporary.c_str(), target.c_str()) != 0) {
            if (errno == ENOENT && attempt < max_attempts &&
                ::access(temporary.c_str(), F_OK) != 0 && errno == ENOENT)
                continue;
            outcome = failed(errno);
        }
        if (!outcome.ok()) ::unlink(temporary.c_str());
        return outcome;
    }
}

// A new file in a folder of a staging directory that this call made: nothing reads staging before
// it is published whole, so the file is written where it goes. Only a name nothing stands at is
// created (no link followed, nothing already there truncated), and the file goes again when the
// write fails. `taken` says that something stood at the name; nothing was done then.
Outcome write_in_place(const std::string& target, std::string_view content, bool& taken,
                       WithoutGil& gil) {
    taken = false;
    int fd;
    while ((fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0666)) < 0) {
        if (errno == EEXIST) {
            taken = true;
            return {};
        }
        if (errno != EINTR) return failed(errno);
        if (!gil.signals_handled()) return interrupted();
    }
    Outcome outcome = fill_file(fd, content, false, 0, gil);
    if (::close(fd) != 0 && outcome.ok() && errno != EINTR) outcome = failed(errno);
    if (!outcome.ok()) ::unlink(target.c_str());
    return outcome;
}

// Whether target lies below the staging directory of the call's baseline.
bool in_staging(const std::string& target, const OutputFolders& folders) {
    const std::string& staging = folders.baseline->staging();
    return target.size() > staging.size() + 1 && target.compare(0, staging.size(), staging) == 0 &&
           target[staging.size()] == '/';
}

Outcome replace_file(std::string target, std::string_view content, std::string& temporary,
                     OutputFolders* folders, WithoutGil& gil) {
    if (folders && folders->baseline) {
        int error = 0;
        std::string error_path;
        bool same;
        {
            std::lock_guard<std::mutex> lock(folders->baseline->mutex);
            same = folders->baseline->unchanged(target, content, *folders, error, error_path);
        }
        if (error != 0) {
            temporary = error_path;
            return failed(error, true);
        }
        if (same) return {};
    }
    std::string folder_path = folder_text(target);
    OutputFolders::Folder* folder = folders ? &folders->folder(folder_path) : nullptr;
    // A folder this call made holds only what this call wrote there.
    if (folder && folder->created) {
        if (folders->baseline && in_staging(target, *folders)) {
            bool taken;
            Outcome outcome = write_in_place(target, content, taken, gil);
            if (!taken) return outcome;
        }
        // Something else put an entry there: it is replaced, never followed or written into.
        return write_temporary_and_rename(target, content, false, 0, temporary, gil);
    }

    InTheWay in_the_way;
    if (folder) {
        folder = &folders->listed_folder(folder_path);
        in_the_way = remove_stale_temporaries(
            folder_path, std::string_view(target).substr(name_start(target)), *folder);
    }
    PathInfo info;
    bool exists = false;
    std::string resolved = target;
    if (int error = resolve_links(resolved, info, exists)) return failed(error);
    if (exists) {
        if (S_ISDIR(info.mode)) return failed(EISDIR);
        if (!S_ISREG(info.mode)) return {Outcome::not_regular, EINVAL, false, info.mode};
        // What open() checks before it writes; the rename below would not.
        if (int error = write_permission(resolved, info, folders)) return failed(error);
    }
    bool listed = folder && !folder->listing_failed && resolved == target;
    if (!listed && in_the_way.error == 0) {
        // Beside a file reached through a link, or in a folder that could not be read, only an
        // earlier version's temporary file can be found, by its name.
        std::string earlier =
            resolved.substr(0, name_start(resolved)) +
            earlier_temporary_name(std::string_view(resolved).substr(name_start(resolved)));
        if (::unlink(earlier.c_str()) != 0 && errno != ENOENT) in_the_way = {errno, earlier};
    }
    if (exists && info.size == content.size()) {
        Comparison comparison = compare_file(resolved, content, gil);
        if (comparison == Comparison::interrupted) return interrupted();
        if (comparison == Comparison::same) return {};
    }
    if (in_the_way.error != 0) {
        temporary = in_the_way.path;
        return failed(in_the_way.error, true);
    }
    return write_temporary_and_rename(resolved, content, exists, info.mode, temporary, gil);
}

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "Not a regular file (a FIFO)";
    if (S_ISSOCK(mode)) return "Not a regular file (a socket)";
    if (S_ISCHR(mode)) return "Not a regular file (a character device)";
    if (S_ISBLK(mode)) return "Not a regular file (a block device)";
    return "Not a regular file";
}

} // namespace

void write_file(nb::handle path, std::string_view content, OutputFolders* folders) {
    if (PyErr_CheckSignals() != 0) raise_pending();
    FsPath target = fs_path(path);
    std::string temporary;
    Outcome outcome;
    {
        WithoutGil gil;
        outcome = replace_file(target.bytes, content, temporary, folders, gil);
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
