/*
 * Percent-encodes a name for a URL path, byte by byte over its UTF-8 form. A first scan hands back
 * the same object when nothing needs encoding, so a new string is built only when some character
 * does. A space becomes %20 and é, two bytes in UTF-8, becomes %C3%A9.
 */
#include "core/url_text.hpp"

#include <string>

namespace kem {

namespace {

// The percent sign is not in the list, so a name that already holds %20 comes out with %2520.
constexpr bool left_alone(Py_UCS4 c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
        return true;
    default:
        return false;
    }
}

bool needs_encoding(PyObject* text) {
    if (!PyUnicode_IS_ASCII(text)) return true;
    const Py_UCS1* data = PyUnicode_1BYTE_DATA(text);
    Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < size; ++i)
        if (!left_alone(data[i])) return true;
    return false;
}

} // namespace

nb::object url_path_text(nb::handle name) {
    if (!PyUnicode_Check(name.ptr()) || !needs_encoding(name.ptr())) return nb::borrow(name);
    nb::object bytes = checked(PyUnicode_AsEncodedString(name.ptr(), "utf-8", "surrogateescape"));
    const char* data = PyBytes_AS_STRING(bytes.ptr());
    Py_ssize_t size = PyBytes_GET_SIZE(bytes.ptr());
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // Three characters per byte is the worst case, so the loop never has to grow the buffer.
    encoded.reserve(static_cast<size_t>(size) * 3);
    for (Py_ssize_t i = 0; i < size; ++i) {
        auto byte = static_cast<unsigned char>(data[i]);
        if (byte < 0x80 && left_alone(byte)) {
            encoded.push_back(static_cast<char>(byte));
        } else {
            encoded.push_back('%');
            // The high four bits give the first digit: byte 0x2F would give 2, then F.
            encoded.push_back(hex[byte >> 4]);
            encoded.push_back(hex[byte & 0xF]);
        }
    }
    return checked(
        PyUnicode_FromStringAndSize(encoded.data(), static_cast<Py_ssize_t>(encoded.size())));
}

} // namespace kem
