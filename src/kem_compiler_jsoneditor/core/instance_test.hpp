#pragma once

#include "core/call_state.hpp"
#include "core/names.hpp"
#include "core/py.hpp"

namespace kem {

// isinstance(obj, cls) for one object tested against several classes, with the result the host's
// own test gives: classes whose type is plain `type` are answered from the object's type and,
// as the host does, from its __class__ when that names another class (read once, not once per
// test); any other class goes through the host's test with its __instancecheck__.
class InstanceTest {
  public:
    explicit InstanceTest(nb::handle obj) : obj_(obj) {}
    // With the call's type shapes, the __class__ of an object whose type reads attributes the
    // default way and keeps object's __class__ is known to be its type without reading it.
    InstanceTest(CallState& state, nb::handle obj) : obj_(obj), shapes_(&state.type_shapes) {}

    bool of(nb::handle cls) {
        if (Py_TYPE(cls.ptr()) != &PyType_Type) return is_instance(obj_, cls);
        auto* target = reinterpret_cast<PyTypeObject*>(cls.ptr());
        if (PyType_IsSubtype(Py_TYPE(obj_.ptr()), target)) return true;
        if (!class_read_) {
            class_attribute_ = reports_its_type()
                                   ? nb::borrow(reinterpret_cast<PyObject*>(Py_TYPE(obj_.ptr())))
                                   : optional_attr(obj_, names->dunder_class);
            class_read_ = true;
        }
        PyObject* declared = class_attribute_.ptr();
        return declared != reinterpret_cast<PyObject*>(Py_TYPE(obj_.ptr())) &&
               PyType_Check(declared) &&
               PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(declared), target);
    }

  private:
    bool reports_its_type() {
        PyTypeObject* type = Py_TYPE(obj_.ptr());
        if (!shapes_ || type->tp_getattro != PyObject_GenericGetAttr) return false;
        const TypeShape* shape = shapes_->of(type);
        return shape && shape->reports_its_type();
    }
    nb::handle obj_;
    TypeShapes* shapes_ = nullptr;
    bool class_read_ = false;
    nb::object class_attribute_;
};

} // namespace kem
