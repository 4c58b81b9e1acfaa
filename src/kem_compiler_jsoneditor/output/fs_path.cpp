/*
 * Turns a Python path argument into bytes for system calls, and turns path bytes and errno values
 * back into Python objects and exceptions.
 */
#include "output/fs_path.hpp"

#include <cstring>

namespace kem {

FsPath fs_path(nb::handle path) {
    nb::object native = checked(PyOS_FSPath(path.ptr()));
    nb::object encoded;
    if (PyUnicode_Check(native.ptr()))
        encoded = checked(PyUnicode_EncodeFSDefault(native.ptr()));
    else
        encoded = native;
    char* data = nullptr;
    Py_ssize_t size = 0;
    checked_status(PyBytes_AsStringAndSize(encoded.ptr(), &data, &size));
    // A C string ends at its first NUL, so "a\0b" would reach the kernel as "a"; refusing it keeps
    // the two paths apart.
    if (std::memchr(data, '\0', static_cast<size_t>(size))) {
        PyErr_SetString(PyExc_ValueError, "embedded null byte");
        raise_pending();
    }
    return FsPath{std::string(data, static_cast<size_t>(size)), native};
}

nb::object fs_path_shown(const std::string& bytes, bool as_text) {
    if (as_text)
        return checked(
            PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    return checked(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
}

void raise_os_error(int error, nb::handle filename) {
    // The call below reads errno, which also picks the OSError subclass: ENOENT gives
    // FileNotFoundError.
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
    raise_pending();
}

} // namespace kem
