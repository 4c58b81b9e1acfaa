#pragma once

// The first row of a class table (field_dict: class -> value, in order) that a type derives
// from, kept for one top-level call (CallState owns it). Kept only when every row up to that one
// has a plain class as its key (its type is `type`, so no __instancecheck__ takes part and the
// answer is PyType_IsSubtype's) and the table is an exact dict; used again while the table's
// stamp (core/compat.hpp) is unchanged and the type has the same method resolution order tuple
// (which is all PyType_IsSubtype reads).

#include "core/compat.hpp"
#include "core/py.hpp"

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kem {

class ClassRows {
  public:
    ClassRows() = default;
    ClassRows(const ClassRows&) = delete;
    ClassRows& operator=(const ClassRows&) = delete;
    ~ClassRows() {
        for (nb::object& table : watched_)
            compat::unwatch_dict(table.ptr());
    }

    // The kept row's value (borrowed, null when no row matched); false when none is kept.
    bool find(PyObject* table, PyTypeObject* type, PyObject** value) const {
        auto found = rows_.find({table, type});
        if (found == rows_.end() || compat::dict_stamp(table) != found->second.stamp ||
            type->tp_mro != found->second.mro.ptr())
            return false;
        *value = found->second.value;
        return true;
    }

    // Keeps the answer for a table whose stamp was `stamp` before the walk that found it.
    void store(PyObject* table, PyTypeObject* type, PyObject* value, uint64_t stamp) {
        rows_[{table, type}] = Row{stamp, value, nb::borrow(reinterpret_cast<PyObject*>(type)),
                                   nb::borrow(type->tp_mro)};
    }

    // Watches the table for the call; false when it cannot be watched (then nothing is kept).
    bool watch(PyObject* table) {
        for (const nb::object& watched : watched_)
            if (watched.ptr() == table) return true;
        if (!compat::watch_dict(table)) return false;
        watched_.push_back(nb::borrow(table));
        return true;
    }

  private:
    struct Row {
        uint64_t stamp;
        PyObject* value; // held by the table while its stamp is unchanged
        nb::object type, mro;
    };
    struct Key {
        PyObject* table;
        PyTypeObject* type;
        bool operator==(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& key) const {
            return std::hash<const void*>()(key.table) ^ (std::hash<const void*>()(key.type) << 1);
        }
    };
    std::unordered_map<Key, Row, KeyHash> rows_;
    // Tables watched for the call, held so that none is freed while watched.
    std::vector<nb::object> watched_;
};

} // namespace kem
