#include "file_writer.hpp"

#include "fs_path.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace kem {

namespace {

// Returns 0 or the errno of the step that failed. A file that could not be written completely is
// removed, so that no truncated JSON text is left behind.
int write_whole_file(const char* path, std::string_view content) {
    int fd;
    do {
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;

    int error = 0;
    const char* data = content.data();
    size_t left = content.size();
    while (left > 0) {
        ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            error = errno;
            break;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error != 0) ::unlink(path);
    return error;
}

} // namespace

void write_file(nb::handle path, std::string_view content) {
    FsPath target = fs_path(path);
    int error;
    Py_BEGIN_ALLOW_THREADS error = write_whole_file(target.bytes.c_str(), content);
    Py_END_ALLOW_THREADS if (error != 0) raise_os_error(error, target.shown);
}

} // namespace kem
