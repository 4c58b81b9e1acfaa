#pragma once

#include "core/py.hpp"

#include <vector>

namespace kem {

// Keeps the cyclic garbage collector from walking the library again and again while one
// compile_schema call fills it. The dictionaries and lists of each entry the call adds are taken
// out of the collector's lists as they arrive, and put back, every one of them, when the call
// ends, however it ends: a cycle made through them, during the call or later, is collected as
// usual once the call is over. The host's collector settings are never touched.
//
// Only entries of an exact dict library are taken out; the containers are held until the call
// ends, so none of them can become garbage while it is out of the collector's sight.
class UntrackedLibrary {
  public:
    explicit UntrackedLibrary(nb::handle document_library);
    ~UntrackedLibrary();
    UntrackedLibrary(const UntrackedLibrary&) = delete;
    UntrackedLibrary& operator=(const UntrackedLibrary&) = delete;

    // Takes out the containers of the entries added since the last time.
    void take_new_entries();

  private:
    nb::handle library_;
    Py_ssize_t position_ = 0;
    std::vector<nb::object> untracked_;

    void untrack_tree(PyObject* root);
};

} // namespace kem
