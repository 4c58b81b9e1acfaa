/*
 * Works out, for each type, which of a fixed set of attribute names no class in its method
 * resolution order defines, and whether that answer still holds. A lookup that misses the recent
 * slots ends in retake, which reuses the map's shape while it is current and otherwise has take
 * rebuild it. take watches class dictionaries and release undoes the watches, so the two must stay
 * paired on every way out, errors included.
 */
#include "core/type_shapes.hpp"

#include "core/compat.hpp"
#include "core/names.hpp"

namespace kem {

// Identity settles interned keys without hashing; an equal but separate string falls through to
// the hash and text comparison. The exact-string check must come first, since hashing any other
// key could run its own code.
int instance_name_index(PyObject* key) {
    if (!PyUnicode_CheckExact(key)) return -2;
    constexpr unsigned count = static_cast<unsigned>(InstanceName::count);
    for (unsigned i = 0; i < count; ++i)
        if (key == instance_name(static_cast<InstanceName>(i))) return static_cast<int>(i);
    // An equal string that is another object (not interned).
    Py_hash_t hash = PyObject_Hash(key);
    if (hash == -1) raise_pending();
    for (unsigned i = 0; i < count; ++i) {
        PyObject* name = instance_name(static_cast<InstanceName>(i));
        if (PyObject_Hash(name) == hash && PyUnicode_Compare(key, name) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

namespace {

// A new reference to the class dictionary of base (null when it has none).
nb::object class_dict(PyTypeObject* base) {
#if PY_VERSION_HEX >= 0x030C0000
    // Static builtin types keep their dictionary outside the type object here.
    return nb::steal(PyType_GetDict(base));
#else
    return nb::borrow(base->tp_dict);
#endif
}

} // namespace

TypeShapes::~TypeShapes() {
    for (auto& [type, shape] : shapes_)
        release(*shape);
}

// The shape object itself stays in the map, so its address remains valid; the null type_ makes
// retake take it anew.
void TypeShapes::release(TypeShape& shape) {
    for (auto& [dict, stamp] : shape.dicts_)
        compat::unwatch_dict(dict.ptr());
    shape.dicts_.clear();
    shape.type_ = nullptr;
}

void TypeShapes::take(TypeShape& shape, PyTypeObject* type) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) return;
    // Holding the tuple keeps its address from being reused, which the pointer comparison in
    // current() relies on.
    nb::object held_mro = nb::borrow(mro);
    std::vector<std::pair<nb::object, uint64_t>> dicts;
    bool watched = true;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro) && watched; ++i) {
        nb::object dict = class_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (!dict.is_valid() || !PyDict_Check(dict.ptr())) continue;
        if (!compat::watch_dict(dict.ptr())) {
            watched = false;
            break;
        }
        dicts.emplace_back(dict, 0);
    }
    // Stamps are read once every dictionary is watched: on some versions watching starts them.
    for (auto& [dict, stamp] : dicts)
        stamp = compat::dict_stamp(dict.ptr());
    uint32_t instance_names = 0;
    bool reports_its_type = false;
    if (watched) {
        PyObject* own = compat::lookup_in_mro(&PyBaseObject_Type, names->dunder_class);
        PyObject* class_entry = own ? compat::lookup_in_mro(type, names->dunder_class) : nullptr;
        if (!class_entry && PyErr_Occurred()) {
            // These watches are still known only to the local list, so release could not undo them
            // after the throw.
            for (auto& [dict, stamp] : dicts)
                compat::unwatch_dict(dict.ptr());
            raise_pending();
        }
        reports_its_type = class_entry && class_entry == own;
        for (unsigned i = 0; i < static_cast<unsigned>(InstanceName::count); ++i) {
            PyObject* found =
                compat::lookup_in_mro(type, instance_name(static_cast<InstanceName>(i)));
            if (!found && PyErr_Occurred()) {
                for (auto& [dict, stamp] : dicts)
                    compat::unwatch_dict(dict.ptr());
                raise_pending();
            }
            // A name found in no class sets its bit: description has index 0 and adds 1, default_
            // has index 1 and adds 2.
            if (!found) instance_names |= uint32_t{1} << i;
        }
    }
    shape.type_ = type;
    shape.held_type_ = nb::borrow(reinterpret_cast<PyObject*>(type));
    shape.mro_ = std::move(held_mro);
    shape.dicts_ = std::move(dicts);
    shape.instance_names_ = watched ? instance_names : 0;
    shape.reports_its_type_ = watched && reports_its_type;
    if (!watched) release(shape);
}

const TypeShape* TypeShapes::retake(PyTypeObject* type) {
    std::unique_ptr<TypeShape>& held = shapes_[type];
    if (!held) held = std::make_unique<TypeShape>();
    TypeShape& shape = *held;
    Recent& recent = recent_[slot(type)];
    // Emptied before take, which may throw or give no shape, so the slot cannot offer a released
    // shape whose type_ is null.
    recent = Recent{};
    if (!shape.type_ || !shape.current()) {
        release(shape);
        take(shape, type);
        if (!shape.type_) return nullptr;
    }
    recent = Recent{type, &shape};
    return &shape;
}

} // namespace kem
