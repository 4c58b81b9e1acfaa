/*
 * Keeps a register of the paths that outputs take and raises ValueError when two of them clash. A
 * claim first reduces its path to a normal form, which is the key into two maps, one for files and
 * one for folders. It then checks each map against the other, so that no path ends up in both.
 * Each entry keeps the output that claimed it first, and a refusal words its message from that
 * entry and the newcomer.
 */
#include "output/output_paths.hpp"

#include <string_view>

namespace kem {

namespace {

// Kinds not listed here count as folders, so a new file kind must be added or claim would enter
// its path in folders_.
bool is_file(OutputPaths::Kind kind) {
    return kind == OutputPaths::Kind::reference_file || kind == OutputPaths::Kind::schema_file ||
           kind == OutputPaths::Kind::action_file;
}

// The path without empty and "." components (names never hold "..").
std::string resolved(nb::handle relative) {
    // A str may hold lone surrogates, which strict UTF-8 refuses; refuse decodes with the same
    // handler to get them back.
    nb::object bytes = checked(PyUnicode_AsEncodedString(relative.ptr(), "utf-8", "surrogatepass"));
    std::string_view text(PyBytes_AS_STRING(bytes.ptr()),
                          static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    std::string path;
    path.reserve(text.size());
    size_t start = 0;
    // With "a//b/./" the components are "a", "", "b", "." and "", which gives "a/b". The last one
    // starts at text.size(), where find and substr are still valid.
    while (start <= text.size()) {
        size_t end = text.find('/', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view component = text.substr(start, end - start);
        if (!component.empty() && component != ".") {
            if (!path.empty()) path.push_back('/');
            path.append(component);
        }
        start = end + 1;
    }
    return path;
}

bool same_text(nb::handle a, nb::handle b) {
    if (!a || !b) return a.ptr() == b.ptr();
    int result = PyUnicode_Compare(a.ptr(), b.ptr());
    // -1 also means "less than", so only a pending exception tells a failure apart.
    if (result == -1 && PyErr_Occurred()) raise_pending();
    return result == 0;
}

// The output in words; above: the path is a folder that the output needs above its own path.
nb::object described(OutputPaths::Kind kind, nb::handle owner, nb::handle item, bool above) {
    using Kind = OutputPaths::Kind;
    nb::object text;
    switch (kind) {
    case Kind::reference_file:
        text = checked(PyUnicode_FromFormat("the reference file of class %R for variant %R",
                                            owner.ptr(), item.ptr()));
        break;
    case Kind::schema_file:
        text = checked(PyUnicode_FromFormat("the schema file of resource %R for variant %R",
                                            owner.ptr(), item.ptr()));
        break;
    case Kind::action_file:
        text = checked(PyUnicode_FromFormat("the action file of resource %R for action %R",
                                            owner.ptr(), item.ptr()));
        break;
    case Kind::reference_folder:
        text = checked(PyUnicode_FromFormat("the reference folder of class %R", owner.ptr()));
        break;
    case Kind::resource_folder:
        text = checked(PyUnicode_FromFormat("the folder of resource %R", owner.ptr()));
        break;
    case Kind::actions_folder:
        text = checked(PyUnicode_FromFormat("the actions folder of resource %R", owner.ptr()));
        break;
    }
    if (above) text = checked(PyUnicode_FromFormat("a folder above %U", text.ptr()));
    return text;
}

} // namespace

void OutputPaths::refuse(const std::string& path, const Output& first, bool first_above,
                         const Output& second, bool second_above) {
    nb::object shown = checked(
        PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "surrogatepass"));
    // location_ is a handle that owns no reference, so the location object must outlive this one.
    shown = checked(PyUnicode_FromFormat("%U/%U", location_.ptr(), shown.ptr()));
    nb::object one = described(first.kind, first.owner, first.item, first_above);
    nb::object other = described(second.kind, second.owner, second.item, second_above);
    PyErr_Format(PyExc_ValueError, "two outputs on one path %R: %U and %U", shown.ptr(), one.ptr(),
                 other.ptr());
    raise_pending();
}

void OutputPaths::claim(nb::handle relative, Kind kind, nb::handle owner, nb::handle item) {
    std::string path = resolved(relative);
    // The entry holds its own references to the names, since a later clash may still have to print
    // them.
    Output output{kind, nb::borrow(owner), item ? nb::borrow(item) : nb::object()};
    bool file = is_file(kind);
    if (file) {
        if (auto folder = folders_.find(path); folder != folders_.end())
            refuse(path, folder->second.output, folder->second.above, output, false);
        auto [found, added] = files_.try_emplace(path, output);
        if (!added) {
            const Output& first = found->second;
            // The first claim of this same file has already entered its folders, so nothing is
            // left to do.
            if (first.kind == kind && same_text(first.owner, owner) && same_text(first.item, item))
                return;
            refuse(path, first, false, output, false);
        }
    }
    // The folders this output needs: its own (a folder output) and every one above it, up to
    // the first already claimed, whose own ancestors were claimed with it.
    std::string folder = path;
    bool above = file;
    // For the file "a/b/c" the walk starts at "a/b" and then takes "a", both marked above. A
    // folder output "a/b" starts at itself, unmarked. A path without a slash becomes empty and
    // ends the walk.
    if (file) folder.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    while (!folder.empty()) {
        if (auto found = files_.find(folder); found != files_.end())
            refuse(folder, found->second, false, output, above);
        if (!folders_.try_emplace(folder, Need{output, above}).second) break;
        above = true;
        size_t slash = folder.rfind('/');
        folder.resize(slash == std::string::npos ? 0 : slash);
    }
}

} // namespace kem
