#include "json_writer.hpp"

#include "../core/compat.hpp"
#include "../core/depth_guard.hpp"
#include "../core/names.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kem {
namespace {

// Bytes that a JSON string cannot hold as they are: control characters, '"' and '\'.
struct EscapeTable {
    bool needs_escape[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c)
            needs_escape[c] = true;
        needs_escape[static_cast<unsigned char>('"')] = true;
        needs_escape[static_cast<unsigned char>('\\')] = true;
    }
};
constexpr EscapeTable escape_table;

// Raises TypeError with `format` (holding one %U) filled in with the class name of `object` the
// way json.dumps names it: the `__name__` of its `__class__`, so "date", not "datetime.date".
// When that lookup fails or gives no text, the name of the object's type stands in.
[[noreturn]] void raise_type_error_naming_class(const char* format, PyObject* object) {
    // Interned names: a lookup by a fresh string would leave that string in the type
    // attribute cache, one per failed call.
    PyObject* name = nullptr;
    if (PyObject* cls = PyObject_GetAttr(object, names->dunder_class)) {
        name = PyObject_GetAttr(cls, names->dunder_name);
        Py_DECREF(cls);
    }
    if (name == nullptr || !PyUnicode_Check(name)) {
        Py_XDECREF(name);
        PyErr_Clear();
        name = PyType_GetName(Py_TYPE(object));
        if (name == nullptr) raise_pending();
    }
    PyErr_Format(PyExc_TypeError, format, name);
    Py_DECREF(name);
    raise_pending();
}

// Integers up to this many bits are converted by the host in one piece: their decimal form stays
// well below the smallest limit the host accepts for integer-to-text conversion (640 digits).
constexpr int64_t int_piece_bits = 2000;

class JsonWriter {
  public:
    JsonWriter(TextBuffer& out, size_t& depth)
        : out_(out), depth_(depth), stack_floor_(stack_floor_address()) {}

    void write(PyObject* value) {
        write_value(value, 0);
        if (deferred_encode_error_) {
            compat::restore_raised_exception(deferred_encode_error_);
            deferred_encode_error_ = nullptr;
            raise_pending();
        }
    }

    ~JsonWriter() { Py_XDECREF(deferred_encode_error_); }

  private:
    TextBuffer& out_;
    size_t& depth_;
    uintptr_t stack_floor_;
    std::vector<PyObject*> open_containers_;
    // Text that cannot be encoded as UTF-8 fails only once the whole document has been
    // serialised, as encoding the finished text would; errors of serialisation come first.
    PyObject* deferred_encode_error_ = nullptr;

    void newline(size_t level) {
        size_t width = 1 + 2 * level;
        out_.reserve(width);
        char* cursor = out_.cursor();
        *cursor++ = '\n';
        for (size_t i = 1; i < width; ++i)
            *cursor++ = ' ';
        out_.advance_to(cursor);
    }

    void write_value(PyObject* value, size_t level) {
        if (PyUnicode_Check(value)) {
            write_string(value);
        } else if (value == Py_None) {
            out_.append("null", 4);
        } else if (value == Py_True) {
            out_.append("true", 4);
        } else if (value == Py_False) {
            out_.append("false", 5);
        } else if (PyLong_Check(value)) {
            write_int(value);
        } else if (PyFloat_Check(value)) {
            write_float(PyFloat_AS_DOUBLE(value));
        } else if (PyList_Check(value) || PyTuple_Check(value)) {
            write_sequence(value, level);
        } else if (PyDict_Check(value)) {
            write_dict(value, level);
        } else {
            raise_type_error_naming_class("Object of type %U is not JSON serializable", value);
        }
    }

    void write_string(PyObject* text) {
        Py_ssize_t size = 0;
        const char* data;
        if (PyUnicode_IS_COMPACT_ASCII(text)) {
            // ASCII text is its own UTF-8 form.
            data = reinterpret_cast<const char*>(PyUnicode_DATA(text));
            size = PyUnicode_GET_LENGTH(text);
        } else {
            data = PyUnicode_AsUTF8AndSize(text, &size);
        }
        if (!data) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) raise_pending();
            if (!deferred_encode_error_)
                deferred_encode_error_ = compat::take_raised_exception();
            else
                PyErr_Clear();
            out_.append("\"\"", 2);
            return;
        }
        out_.push_back('"');
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        // In chunks, each with room for its worst case: every byte written as \u00XX.
        constexpr Py_ssize_t chunk = 4096;
        for (Py_ssize_t start = 0; start < size; start += chunk) {
            Py_ssize_t end = size - start > chunk ? start + chunk : size;
            out_.reserve(6 * static_cast<size_t>(end - start));
            char* cursor = out_.cursor();
            Py_ssize_t i = start;
            // Eight bytes at a time while none of them needs an escape.
            for (; i + 8 <= end; i += 8) {
                uint64_t word;
                std::memcpy(&word, bytes + i, 8);
                if (needs_escape_in(word)) break;
                std::memcpy(cursor, &word, 8);
                cursor += 8;
            }
            for (; i < end; ++i) {
                unsigned char c = bytes[i];
                if (escape_table.needs_escape[c])
                    cursor = write_escape(cursor, c);
                else
                    *cursor++ = static_cast<char>(c);
            }
            out_.advance_to(cursor);
        }
        out_.push_back('"');
    }

    // Whether any of the eight bytes is a control character, '"' or '\\'.
    static bool needs_escape_in(uint64_t word) {
        constexpr uint64_t ones = 0x0101010101010101ULL;
        constexpr uint64_t highs = 0x8080808080808080ULL;
        auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
        uint64_t below_space = (word - 0x20 * ones) & ~word & highs;
        return (below_space | has_zero(word ^ (ones * '"')) | has_zero(word ^ (ones * '\\'))) != 0;
    }

    static char* write_escape(char* cursor, unsigned char c) {
        static constexpr char hex[] = "0123456789abcdef";
        *cursor++ = '\\';
        switch (c) {
        case '"':
            *cursor++ = '"';
            break;
        case '\\':
            *cursor++ = '\\';
            break;
        case '\n':
            *cursor++ = 'n';
            break;
        case '\r':
            *cursor++ = 'r';
            break;
        case '\t':
            *cursor++ = 't';
            break;
        case '\b':
            *cursor++ = 'b';
            break;
        case '\f':
            *cursor++ = 'f';
            break;
        default:
            *cursor++ = 'u';
            *cursor++ = '0';
            *cursor++ = '0';
            *cursor++ = hex[c >> 4];
            *cursor++ = hex[c & 0xF];
        }
        return cursor;
    }

    void write_int(PyObject* value) {
        int overflow = 0;
        long long small = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (small == -1 && PyErr_Occurred()) raise_pending();
        if (!overflow) {
            char digits[24];
            auto result = std::to_chars(digits, digits + sizeof digits, small);
            out_.append(digits, static_cast<size_t>(result.ptr - digits));
            return;
        }
        if (overflow < 0) out_.push_back('-');
        nb::object magnitude = checked(PyLong_Type.tp_as_number->nb_absolute(value));
        write_decimal(magnitude.ptr(), 0);
    }

    // Decimal digits of a non-negative integer of any size, left-padded with zeros to width.
    // Large values are split at a power of ten near their square root, so that every piece the
    // host converts stays below its limit on digits.
    void write_decimal(PyObject* magnitude, int64_t width) {
        nb::object bit_length = call_member(magnitude, names->bit_length);
        int64_t bits = PyLong_AsLongLong(bit_length.ptr());
        if (bits < 0) raise_pending();
        if (bits <= int_piece_bits) {
            nb::object text = checked(PyLong_Type.tp_repr(magnitude));
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
            if (!data) raise_pending();
            if (width > size) out_.append(static_cast<size_t>(width - size), '0');
            out_.append(data, static_cast<size_t>(size));
            return;
        }
        int64_t low_digits = static_cast<int64_t>(static_cast<double>(bits) * 0.30102999566 / 2);
        nb::object ten = checked(PyLong_FromLong(10));
        nb::object exponent = checked(PyLong_FromLongLong(low_digits));
        nb::object divisor = checked(PyNumber_Power(ten.ptr(), exponent.ptr(), Py_None));
        nb::object parts = checked(PyNumber_Divmod(magnitude, divisor.ptr()));
        int64_t high_width = width > low_digits ? width - low_digits : 0;
        write_decimal(PyTuple_GET_ITEM(parts.ptr(), 0), high_width);
        write_decimal(PyTuple_GET_ITEM(parts.ptr(), 1), low_digits);
    }

    void write_float(double value) {
        if (value != value) {
            out_.append("NaN", 3);
        } else if (value == Py_HUGE_VAL) {
            out_.append("Infinity", 8);
        } else if (value == -Py_HUGE_VAL) {
            out_.append("-Infinity", 9);
        } else {
            char* text = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
            if (!text) raise_pending();
            out_.append(text);
            PyMem_Free(text);
        }
    }

    // One level of nesting, counted with the writing call's other levels.
    DepthGuard nest() { return DepthGuard(depth_, stack_floor_, " while encoding a JSON object"); }

    void enter(PyObject* container) {
        for (PyObject* open : open_containers_) {
            if (open == container) {
                PyErr_SetString(PyExc_ValueError, "Circular reference detected");
                raise_pending();
            }
        }
        open_containers_.push_back(container);
    }

    void leave() { open_containers_.pop_back(); }

    void write_sequence(PyObject* sequence, size_t level) {
        bool exact = PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence);
        if (exact ? PySequence_Fast_GET_SIZE(sequence) == 0 : !truthy(sequence)) {
            out_.append("[]", 2);
            return;
        }
        DepthGuard nesting = nest();
        enter(sequence);
        out_.push_back('[');
        bool first = true;
        auto write_item = [&](PyObject* item) {
            if (!first) out_.push_back(',');
            first = false;
            newline(level + 1);
            write_value(item, level + 1);
        };
        if (exact) {
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
                nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(sequence, i));
                write_item(item.ptr());
            }
        } else {
            nb::object iterator = iterate(sequence);
            while (nb::object item = next(iterator))
                write_item(item.ptr());
        }
        newline(level);
        out_.push_back(']');
        leave();
    }

    void write_key(PyObject* key) {
        if (PyUnicode_Check(key)) {
            write_string(key);
            return;
        }
        out_.push_back('"');
        if (PyFloat_Check(key)) {
            write_float(PyFloat_AS_DOUBLE(key));
        } else if (key == Py_True) {
            out_.append("true", 4);
        } else if (key == Py_False) {
            out_.append("false", 5);
        } else if (key == Py_None) {
            out_.append("null", 4);
        } else if (PyLong_Check(key)) {
            write_int(key);
        } else {
            raise_type_error_naming_class("keys must be str, int, float, bool or None, not %U",
                                          key);
        }
        out_.push_back('"');
    }

    void write_member(bool& first, PyObject* key, PyObject* value, size_t level) {
        if (!first) out_.push_back(',');
        first = false;
        newline(level + 1);
        write_key(key);
        out_.append(": ", 2);
        write_value(value, level + 1);
    }

    void write_dict(PyObject* dict, size_t level) {
        bool exact = PyDict_CheckExact(dict);
        if (exact ? PyDict_GET_SIZE(dict) == 0 : !truthy(dict)) {
            out_.append("{}", 2);
            return;
        }
        DepthGuard nesting = nest();
        enter(dict);
        out_.push_back('{');
        bool first = true;
        for_each_item(dict, [&](nb::handle key, nb::handle value) {
            write_member(first, key.ptr(), value.ptr(), level);
        });
        newline(level);
        out_.push_back('}');
        leave();
    }
};

} // namespace

TextBuffer json_text(nb::handle value, size_t& depth) {
    TextBuffer text;
    JsonWriter writer(text, depth);
    writer.write(value.ptr());
    return text;
}

} // namespace kem
