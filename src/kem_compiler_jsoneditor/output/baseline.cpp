/*
 * Compares a compile's output, bound for a staging directory, with the tree already published, so
 * that equal files and existing folders are noted in memory instead of being written. unchanged
 * and kept_folder take the notes; when a later request needs a noted path to exist, make_real and
 * copy_noted_file create it in staging and drop its note. A file's note keeps the identity it had
 * when compared, which is checked again before copying and by moved_files. Python owns a Baseline
 * through a capsule, and registry lets C++ callers find one by path. A comparison must be read for
 * moved files before it is closed.
 */
#include "output/baseline.hpp"

#include "output/directories.hpp"
#include "output/fs_path.hpp"
#include "output/heap_buffer.hpp"
#include "output/output_folders.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kem {

namespace {

// O_DIRECTORY and O_NOFOLLOW together make the open fail on a file or a link, so a descriptor
// obtained with these flags is a real folder.
constexpr int open_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps the open from waiting when a FIFO lies at the path; the file type is checked
// after opening, before a byte is compared.
constexpr int open_file_flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// Folders of the published tree kept open at once: a compile writes one folder after another.
constexpr size_t cached_folders = 32;

// One integer per timestamp lets a note be compared with a plain !=: 2 s and 5 ns give 2000000005.
std::int64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// No empty, "." or ".." component: the text is the path the kernel resolves below staging.
bool plain_relative(std::string_view rel) {
    if (rel.empty()) return false;
    size_t start = 0;
    // The bound includes rel.size() so that a trailing slash is caught: for "a/" the second round
    // starts at 2, finds an empty component and returns false.
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        std::string_view component = rel.substr(start, end - start);
        if (component.empty() || component == "." || component == "..") return false;
        start = end + 1;
    }
    return true;
}

// "a/b/c" gives "a/b", and "c" gives "", which published_folder takes as the published directory
// itself.
std::string parent_part(const std::string& rel) {
    size_t cut = rel.rfind('/');
    return cut == std::string::npos ? std::string() : rel.substr(0, cut);
}

std::string name_part(const std::string& rel) {
    size_t cut = rel.rfind('/');
    return cut == std::string::npos ? rel : rel.substr(cut + 1);
}

// Whether the file open at fd holds exactly content (its size already checked).
bool holds(int fd, std::string_view content) {
    constexpr size_t buffer_size = 16384;
    std::unique_ptr<char[]> held = heap_buffer(buffer_size);
    char* buffer = held.get();
    if (!buffer) return false;
    size_t compared = 0;
    for (;;) {
        // One byte more than is left is asked for, so that a file that has grown shows. With 10
        // bytes of content 11 are wanted: reading 10 is a match, reading 11 is not. With exactly
        // 16384 the buffer caps the request, so a further round asks for 1 byte and must get 0.
        size_t wanted = std::min(buffer_size, content.size() - compared + 1);
        ssize_t got = ::read(fd, buffer, wanted);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t length = static_cast<size_t>(got);
        // The length is tested first because memcmp would otherwise run past the end of content.
        if (length > content.size() - compared ||
            std::memcmp(buffer, content.data() + compared, length) != 0)
            return false;
        compared += length;
        if (length == 0) return compared == content.size();
        if (compared == content.size() && length < wanted) return true;
    }
}

// Capsules in order of opening. One leaves at baseline_close or when it is freed, whichever comes
// first.
std::vector<PyObject*> registry;
// PyCapsule_GetPointer compares this name, so a capsule of another kind yields null with a Python
// exception set.
constexpr const char capsule_name[] = "kem_compiler_jsoneditor.compiler.Baseline";

} // namespace

Baseline::Baseline(std::string staging, std::string published)
    : staging_(std::move(staging)), published_(std::move(published)) {
    // relative() expects the slash right after the staging text, so "/out/" has to be kept as
    // "/out".
    while (staging_.size() > 1 && staging_.back() == '/')
        staging_.pop_back();
    // A link at the published directory itself is followed, as publishing follows it.
    root_fd_ = ::open(published_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Baseline::~Baseline() {
    close();
}

// From here on unchanged and kept_folder answer false without touching error, while the notes stay
// readable. Calling it again does nothing, which the destructor relies on after an explicit close.
void Baseline::close() {
    open_ = false;
    drop_cache();
    if (root_fd_ >= 0) ::close(root_fd_);
    root_fd_ = -1;
}

void Baseline::drop_cache() {
    for (CachedFolder& folder : cache_)
        ::close(folder.fd);
    cache_.clear();
}

// With staging "/out", "/out/a/b" gives "a/b" and "/out" gives "", while "/output/x" is refused
// because the character after the prefix is not a slash.
bool Baseline::relative(const std::string& path, std::string& rel) const {
    if (path.size() < staging_.size() || path.compare(0, staging_.size(), staging_) != 0)
        return false;
    if (path.size() == staging_.size()) {
        rel.clear();
        return true;
    }
    if (path[staging_.size()] != '/') return false;
    rel.assign(path, staging_.size() + 1, std::string::npos);
    return true;
}

// The descriptor of the published folder rel ("" the published directory), opened without
// following a link; -1 when there is no such real folder. Owned by the cache.
int Baseline::published_folder(const std::string& rel) {
    if (root_fd_ < 0) return -1;
    if (rel.empty()) return root_fd_;
    ++tick_;
    for (CachedFolder& folder : cache_)
        if (folder.relative == rel) {
            folder.used = tick_;
            return folder.fd;
        }
    // Opening goes down one component at a time: "a/b" opens "a" below the root and then "b" below
    // that descriptor. A single open of the whole path would refuse a link only at its last
    // component.
    int parent = published_folder(parent_part(rel));
    if (parent < 0) return -1;
    int fd;
    do
        fd = ::openat(parent, name_part(rel).c_str(), open_folder_flags);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return -1;
    if (cache_.size() >= cached_folders) {
        // The parent was used just now, so it is never the one that goes.
        auto oldest = std::min_element(
            cache_.begin(), cache_.end(),
            [](const CachedFolder& a, const CachedFolder& b) { return a.used < b.used; });
        ::close(oldest->fd);
        cache_.erase(oldest);
    }
    // The tick is advanced again because the recursion has stamped the parent since. The caller
    // must use the descriptor before asking for further folders, since a later call may evict and
    // close it.
    cache_.push_back({rel, fd, ++tick_});
    return fd;
}

// Makes the noted folders among rel's ancestors (and rel itself, with itself) real in staging,
// outermost first, and a noted file among them real too. 0 or an errno.
int Baseline::make_real(const std::string& rel, bool itself, OutputFolders* folders,
                        std::string& error_path) {
    // For "a/b/c" the prefixes are "a", "a/b" and, with itself, "a/b/c", where end is npos and
    // substr takes the whole text. An empty rel matches no note and returns 0.
    size_t end = 0;
    while (end != std::string::npos) {
        end = rel.find('/', end + 1);
        if (end == std::string::npos && !itself) break;
        std::string prefix = rel.substr(0, end);
        // The walk stops at a noted file, as nothing can lie below it. Its folders were made in
        // the earlier rounds, so the make_real call inside copy_noted_file finds nothing left to
        // do.
        if (files_.count(prefix)) return copy_noted_file(prefix, error_path);
        if (!folders_.count(prefix)) continue;
        std::string path = staging_ + "/" + prefix;
        bool made = ::mkdir(path.c_str(), 0777) == 0;
        if (!made && errno != EEXIST) {
            error_path = path;
            return errno;
        }
        // The note goes only once the folder exists; after a failed mkdir it stays.
        folders_.erase(prefix);
        // A folder that was there already (another process's, a link) holds entries of others.
        if (folders) {
            folders->remember_directory(path, made);
            // unchanged() reads this flag: files that go into a folder made here can still be
            // compared with the published ones.
            if (made) folders->folder(path).created = true;
        }
    }
    return 0;
}

// Puts the noted file into staging: a copy of the published file, which still has to be the one
// that was compared.
int Baseline::copy_noted_file(const std::string& rel, std::string& error_path) {
    if (int error = make_real(parent_part(rel), true, nullptr, error_path)) return error;
    // rel must be a key of files_, because the result is used without a check for end().
    auto noted = files_.find(rel);
    std::string published_path = published_ + "/" + rel;
    int folder = published_folder(parent_part(rel));
    int source = folder < 0 ? -1 : ::openat(folder, name_part(rel).c_str(), open_file_flags);
    struct stat info;
    // A replaced file shows in its inode and one rewritten in place in its times, so a copy is
    // made only from the file whose bytes were compared. Otherwise the published path is reported
    // with ESTALE.
    if (source < 0 || ::fstat(source, &info) != 0 || info.st_dev != noted->second.device ||
        info.st_ino != noted->second.inode || info.st_size != noted->second.size ||
        nanoseconds(info.st_mtim) != noted->second.mtime ||
        nanoseconds(info.st_ctim) != noted->second.ctime) {
        if (source >= 0) ::close(source);
        error_path = published_path;
        return ESTALE;
    }
    std::string path = staging_ + "/" + rel;
    // O_EXCL refuses whatever already stands at the path, a link included, instead of writing over
    // it.
    int target = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (target < 0) {
        int error = errno;
        ::close(source);
        error_path = path;
        return error;
    }
    constexpr size_t buffer_size = 65536;
    std::unique_ptr<char[]> held = heap_buffer(buffer_size);
    char* buffer = held.get();
    int error = buffer ? 0 : ENOMEM;
    // Without a buffer the loop is skipped and ENOMEM goes through the shared clean-up below,
    // which closes both descriptors and removes the empty target.
    while (buffer) {
        ssize_t got = ::read(source, buffer, buffer_size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) error = errno;
            break;
        }
        // A write may take only part of the data: if 40000 of 65536 bytes are written, the next
        // call continues at 40000. After EINTR done is unchanged and the same part is tried again.
        for (ssize_t done = 0; done < got && error == 0;) {
            ssize_t written = ::write(target, buffer + done, static_cast<size_t>(got - done));
            if (written < 0 && errno != EINTR) error = errno;
            if (written > 0) done += written;
        }
        if (error) break;
    }
    ::close(source);
    // Closing can report a write error that was delayed; an earlier error takes precedence.
    if (::close(target) != 0 && error == 0 && errno != EINTR) error = errno;
    // A partial copy is removed and the note kept, so the file still counts as unchanged and not
    // as written.
    if (error) {
        ::unlink(path.c_str());
        error_path = path;
        return error;
    }
    // The path moves from one set to the other, so that a later unchanged() call for it leaves the
    // write to the caller.
    files_.erase(rel);
    written_.insert(rel);
    return 0;
}

// True means that the file is noted and needs no write; false leaves the write to the caller.
// error is assigned only where make_real is called, so it has to be 0 on entry.
bool Baseline::unchanged(const std::string& target, std::string_view content,
                         OutputFolders& folders, int& error, std::string& error_path) {
    std::string rel;
    if (!open_ || !relative(target, rel) || rel.empty()) return false;
    if (!plain_relative(rel)) {
        // Notes are keyed by plain paths, so something like "a/../b" is normalised to find the
        // noted folders it concerns. These are made real, and the file itself is not compared.
        std::string normalised_rel;
        if (relative(normalise_path(target), normalised_rel) && !normalised_rel.empty())
            error = make_real(normalised_rel, true, &folders, error_path);
        return false;
    }
    // A folder where the file goes: the write fails as it would, on the real folder.
    if (folders_.count(rel) || folders.known_directory(target)) {
        error = make_real(rel, true, &folders, error_path);
        return false;
    }
    std::string folder_rel = parent_part(rel);
    bool noted_folder = folders_.count(folder_rel) != 0;
    // A file is compared only if its folder is noted or was created by this compile, since a
    // folder that was there before may hold entries of others. A file directly in staging has an
    // empty folder_rel, which is never noted, and so is written too.
    bool own_folder =
        !noted_folder && !folder_rel.empty() && folders.folder(staging_ + "/" + folder_rel).created;
    if (!noted_folder && !own_folder) {
        error = make_real(rel, false, &folders, error_path);
        return false;
    }
    // Written into staging before: replaced there as any file is.
    if (written_.count(rel)) return false;
    int folder = published_folder(folder_rel);
    if (folder >= 0) {
        int fd;
        do
            fd = ::openat(folder, name_part(rel).c_str(), open_file_flags);
        while (fd < 0 && errno == EINTR);
        if (fd >= 0) {
            struct stat info;
            // The cheap checks come first, and only a regular file of the right size is read. info
            // is taken before the reading, so a change made during the comparison differs from the
            // note when it is checked later.
            bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                        static_cast<size_t>(info.st_size) == content.size() && holds(fd, content);
            ::close(fd);
            if (same) {
                files_[rel] = Seen{info.st_dev, info.st_ino, info.st_size,
                                   nanoseconds(info.st_mtim), nanoseconds(info.st_ctim)};
                return true;
            }
        }
    }
    // An earlier note for this path is dropped, because the new content differs. If "a" is noted
    // and "a/x" differs, "a" is created in staging here and the caller then writes "a/x" into it.
    files_.erase(rel);
    written_.insert(rel);
    if (noted_folder) error = make_real(folder_rel, true, &folders, error_path);
    return false;
}

// True means that the folder is noted and need not be created. On false the caller goes on with
// its own request, unless error was set.
bool Baseline::kept_folder(const std::string& normalised, bool plain, OutputFolders* folders,
                           int& error, std::string& error_path) {
    std::string rel;
    if (!open_ || !relative(normalised, rel) || rel.empty()) return false;
    if (folders_.count(rel)) return true;
    // A noted file where the folder or one of its ancestors goes is real first: the request
    // then meets it as it would.
    for (size_t end = 0; end != std::string::npos;) {
        // In the last round end is npos, so rel itself is looked up after its ancestors.
        end = rel.find('/', end + 1);
        if (files_.count(rel.substr(0, end))) {
            error = make_real(rel, true, folders, error_path);
            return false;
        }
    }
    if (plain && plain_relative(rel)) {
        std::string parent = parent_part(rel);
        // A folder is noted only below a parent that is staging itself, noted or known in staging.
        // Without this "a/b" could be noted while "a" is missing, hiding a request that should
        // have failed.
        bool parent_there = parent.empty() || folders_.count(parent) ||
                            (folders && folders->known_directory(staging_ + "/" + parent));
        if (parent_there && published_folder(rel) >= 0) {
            folders_.insert(rel);
            return true;
        }
    }
    // The folder itself is left to the caller, but its noted ancestors must exist for that request
    // to succeed.
    error = make_real(rel, false, folders, error_path);
    return false;
}

std::vector<std::string> Baseline::noted_files() const {
    std::vector<std::string> noted;
    noted.reserve(files_.size());
    for (const auto& entry : files_)
        noted.push_back(entry.first);
    return noted;
}

std::vector<std::string> Baseline::noted_folders() const {
    return std::vector<std::string>(folders_.begin(), folders_.end());
}

std::vector<std::string> Baseline::moved_files() {
    std::vector<std::string> moved;
    // Each folder is walked to afresh from the root, one component at a time without following
    // a link: a folder opened while comparing may have been moved away since, and a link left
    // in its place.
    drop_cache();
    for (const auto& [rel, seen] : files_) {
        struct stat info;
        // A folder that can no longer be opened counts its files as moved. After close() there is
        // no root descriptor, so every noted file would be reported.
        int folder = published_folder(parent_part(rel));
        if (folder < 0 ||
            ::fstatat(folder, name_part(rel).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(info.st_mode) || info.st_dev != seen.device || info.st_ino != seen.inode ||
            info.st_size != seen.size || nanoseconds(info.st_mtim) != seen.mtime ||
            nanoseconds(info.st_ctim) != seen.ctime)
            moved.push_back(rel);
    }
    return moved;
}

// Matches the staging directory itself, not paths below it. holder takes a reference to the
// capsule, which keeps the returned Baseline alive while the caller uses it.
Baseline* registered_baseline(const std::string& location, nb::object& holder) {
    std::string key = folder_key(location);
    for (PyObject* capsule : registry) {
        auto* baseline = static_cast<Baseline*>(PyCapsule_GetPointer(capsule, capsule_name));
        if (baseline && baseline->staging() == key) {
            holder = nb::borrow(capsule);
            return baseline;
        }
    }
    return nullptr;
}

// Finds an open comparison whose staging lies strictly above the path: "/out" matches "/out/a",
// but neither "/out" nor "/output". No reference is taken, so the pointer is valid only as long as
// the capsule lives.
Baseline* baseline_around(const std::string& normalised) {
    for (PyObject* capsule : registry) {
        auto* baseline = static_cast<Baseline*>(PyCapsule_GetPointer(capsule, capsule_name));
        if (baseline && baseline->open() && normalised.size() > baseline->staging().size() &&
            normalised.compare(0, baseline->staging().size(), baseline->staging()) == 0 &&
            normalised[baseline->staging().size()] == '/')
            return baseline;
    }
    return nullptr;
}

namespace {

// The registry holds no reference: a comparison dropped without being closed leaves it here.
void free_baseline(PyObject* capsule) {
    // The capsule leaves the registry before its Baseline is deleted, so a lookup cannot reach
    // freed memory. After baseline_close there is nothing left to remove.
    registry.erase(std::remove(registry.begin(), registry.end(), capsule), registry.end());
    delete static_cast<Baseline*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// On null the Python exception is already set, so callers just return nullptr.
Baseline* baseline_of(PyObject* capsule) {
    return static_cast<Baseline*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// Returns a new reference. A failure is thrown as nb::python_error, so each caller turns it back
// into a Python error before returning to the interpreter.
PyObject* path_list(const std::vector<std::string>& paths) {
    nb::object list = checked(PyList_New(0));
    for (const std::string& path : paths) {
        nb::object text = fs_path_shown(path, true);
        checked_status(PyList_Append(list.ptr(), text.ptr()));
    }
    return list.release().ptr();
}

PyObject* baseline_open(PyObject*, PyObject* const* args, Py_ssize_t count) {
    if (count != 2) {
        PyErr_SetString(PyExc_TypeError, "_baseline_open(staging, published)");
        return nullptr;
    }
    try {
        FsPath staging = fs_path(args[0]);
        FsPath published = fs_path(args[1]);
        // Until the capsule exists the Baseline has to be deleted by hand; afterwards
        // free_baseline does it. A published directory that cannot be opened is no error here:
        // nothing is then found unchanged.
        auto* baseline = new Baseline(staging.bytes, published.bytes);
        PyObject* capsule = PyCapsule_New(baseline, capsule_name, free_baseline);
        if (!capsule) {
            delete baseline;
            return nullptr;
        }
        registry.push_back(capsule);
        return capsule;
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* baseline_close(PyObject*, PyObject* capsule) {
    Baseline* baseline = baseline_of(capsule);
    if (!baseline) return nullptr;
    // Removed first, so that new lookups miss it. The interpreter lock is then released, so that
    // waiting for the mutex does not hold up other Python threads.
    registry.erase(std::remove(registry.begin(), registry.end(), capsule), registry.end());
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> lock(baseline->mutex);
        baseline->close();
    }
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

PyObject* baseline_entries(PyObject*, PyObject* capsule) {
    Baseline* baseline = baseline_of(capsule);
    if (!baseline) return nullptr;
    try {
        // The notes are copied under the mutex and turned into Python objects after it is
        // released, as creating those may run other Python code.
        std::vector<std::string> files, folders;
        {
            std::lock_guard<std::mutex> lock(baseline->mutex);
            files = baseline->noted_files();
            folders = baseline->noted_folders();
        }
        nb::object file_list = nb::steal(path_list(files));
        nb::object folder_list = nb::steal(path_list(folders));
        // The tuple takes its own references; file_list and folder_list drop theirs on return.
        return PyTuple_Pack(2, file_list.ptr(), folder_list.ptr());
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

PyObject* baseline_moved(PyObject*, PyObject* capsule) {
    Baseline* baseline = baseline_of(capsule);
    if (!baseline) return nullptr;
    // Plain strings are collected here because no Python object may be touched while the
    // interpreter lock is released.
    std::vector<std::string> moved;
    Py_BEGIN_ALLOW_THREADS
    {
        std::lock_guard<std::mutex> lock(baseline->mutex);
        moved = baseline->moved_files();
    }
    Py_END_ALLOW_THREADS
    try {
        return path_list(moved);
    } catch (nb::python_error& error) {
        error.restore();
        return nullptr;
    }
}

} // namespace

// METH_FASTCALL passes an argument array and a count, a signature other than PyCFunction, hence
// the double cast and the count check in baseline_open. METH_O passes exactly one object, the
// capsule.
PyMethodDef baseline_functions[] = {
    {"_baseline_open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(baseline_open)),
     METH_FASTCALL,
     "_baseline_open($module, staging, published, /)\n--\n\nCompare compiles into staging with "
     "published."},
    {"_baseline_close", baseline_close, METH_O,
     "_baseline_close($module, baseline, /)\n--\n\nEnd the comparison; later compiles write "
     "everything."},
    {"_baseline_entries", baseline_entries, METH_O,
     "_baseline_entries($module, baseline, /)\n--\n\n(unchanged files, kept folders), relative."},
    {"_baseline_moved", baseline_moved, METH_O,
     "_baseline_moved($module, baseline, /)\n--\n\nUnchanged files that changed in the published "
     "tree "
     "since."},
    {nullptr, nullptr, 0, nullptr},
};

} // namespace kem
