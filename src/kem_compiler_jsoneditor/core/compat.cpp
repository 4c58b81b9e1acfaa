/*
 * Looks names up in raw class dictionaries and tells callers when a dict they cached from may have
 * changed. From 3.12 on, a single watcher feeds one shared counter, and a list of counts lets
 * several scopes watch the same dict; init_dict_watching has to succeed before watch_dict can. On
 * 3.11 the watching functions have nothing to do, because the stamp comes from the dict itself.
 */
#include "core/compat.hpp"

#include <utility>
#include <vector>

namespace kem::compat {

PyObject* lookup_in_mro(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) {
        PyErr_SetString(PyExc_SystemError, "type without a method resolution order");
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
        // Static builtin types keep their dictionary outside the type object here.
        PyObject* dict = PyType_GetDict(base);
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name);
        Py_DECREF(dict); // the type keeps its dictionary, and the dictionary the entry
#else
        PyObject* dict = base->tp_dict;
        if (!dict) continue;
        PyObject* found = PyDict_GetItemWithError(dict, name);
#endif
        // A pending error ends the walk too; going on to the next base would run lookups with an
        // exception set.
        if (found || PyErr_Occurred()) return found;
    }
    return nullptr;
}

#if PY_VERSION_HEX >= 0x030C0000

uint64_t watched_dict_events = 0;

namespace {

int watcher_id = -1;
// Watched dicts with how many scopes watch each.
std::vector<std::pair<PyObject*, int>> watched;

// Runs before the change is applied; returning 0 reports no error.
int count_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++watched_dict_events;
    return 0;
}

} // namespace

bool init_dict_watching() {
    if (watcher_id >= 0) return true;
    watcher_id = PyDict_AddWatcher(&count_event);
    return watcher_id >= 0;
}

bool watch_dict(PyObject* dict) {
    for (auto& [watched_dict, count] : watched) {
        if (watched_dict == dict) {
            ++count;
            return true;
        }
    }
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    // The pointer is borrowed, so the caller must keep the dict alive until its unwatch_dict.
    watched.emplace_back(dict, 1);
    return true;
}

void unwatch_dict(PyObject* dict) {
    for (size_t i = 0; i < watched.size(); ++i) {
        if (watched[i].first != dict) continue;
        // With two scopes watching, the first call lowers the count to 1 and the watcher stays;
        // the second reaches 0 and removes it.
        if (--watched[i].second == 0) {
            if (PyDict_Unwatch(watcher_id, dict) < 0) PyErr_Clear();
            watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(i));
        }
        return;
    }
}

#else

bool init_dict_watching() {
    return true;
}

bool watch_dict(PyObject*) {
    return true;
}

void unwatch_dict(PyObject*) {}

#endif

} // namespace kem::compat
