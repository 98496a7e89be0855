// Heap-type creation from class descriptions.
#include "rozude/bind/class_def.hpp"

#include <memory>
#include <string>

#include "rozude/bind/ref.hpp"

namespace rozude::py {

namespace {

// Wraps the exception currently set into RuntimeError(text), keeping it as the cause.
void wrap_current_error(const std::string& text) {
    PyObject* cause = PyErr_GetRaisedException();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    if (cause == nullptr) return;
    PyObject* outer = PyErr_GetRaisedException();
    PyException_SetCause(outer, cause);  // steals cause
    PyException_SetContext(outer, Py_NewRef(cause));
    PyErr_SetRaisedException(outer);
}

PyTypeObject* create_type_object(const ClassSpec& spec) {
    std::vector<PyType_Slot> slots;
    if (spec.doc != nullptr && spec.doc[0] != '\0')
        slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (!spec.methods.empty())
        slots.push_back({Py_tp_methods, const_cast<PyMethodDef*>(spec.methods.data())});
    if (!spec.attributes.empty())
        slots.push_back({Py_tp_getset, const_cast<PyGetSetDef*>(spec.attributes.data())});
    if (spec.constructor != nullptr)
        slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
    if (spec.repr != nullptr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    if (spec.to_int != nullptr) slots.push_back({Py_nb_int, reinterpret_cast<void*>(spec.to_int)});
    slots.push_back({0, nullptr});

    const std::string qualified = std::string("builtins.") + spec.name;
    unsigned int flags = Py_TPFLAGS_DEFAULT;
    if (spec.constructor == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{qualified.c_str(), static_cast<int>(spec.basicsize), 0, flags,
                          slots.data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&type_spec));
}

}  // namespace

PyTypeObject* TypeCell::get(ClassSpec (*describe)()) {
    if (type_ == nullptr) {
        // The description lives as long as the type: its method and attribute tables are
        // referenced by the type's descriptors until the process ends.
        if (spec_ == nullptr) spec_ = std::make_unique<ClassSpec>(describe()).release();
        PyTypeObject* type = create_type_object(*spec_);
        if (type == nullptr) {
            wrap_current_error(std::string("An error occurred while initializing class ") +
                               spec_->name);
            return nullptr;
        }
        type_ = type;
    }
    if (filled_ || filling_) return type_;  // a class attribute asking for its own class

    filling_ = true;
    std::vector<Ref> values;
    for (const ClassAttribute& attribute : spec_->class_attributes) {
        Ref value = Ref::steal(attribute.make());
        if (!value) {
            filling_ = false;
            wrap_current_error(std::string("An error occurred while initializing `") + spec_->name +
                               "." + attribute.name + "`");
            wrap_current_error(std::string("An error occurred while initializing class ") +
                               spec_->name);
            return nullptr;
        }
        values.push_back(std::move(value));
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (PyObject_SetAttrString(reinterpret_cast<PyObject*>(type_),
                                   spec_->class_attributes[i].name, values[i].get()) < 0) {
            filling_ = false;
            wrap_current_error(std::string("An error occurred while initializing `") + spec_->name +
                               ".__dict__`");
            wrap_current_error(std::string("An error occurred while initializing class ") +
                               spec_->name);
            return nullptr;
        }
    }
    filling_ = false;
    filled_ = true;
    return type_;
}

PyTypeObject* type_or_panic(TypeCell& cell, ClassSpec (*describe)(), const char* name) {
    PyTypeObject* type = cell.get(describe);
    if (type != nullptr) return type;
    PyErr_WriteUnraisable(nullptr);
    const std::string text = std::string("failed to create type object for `") + name + "`";
    PyErr_SetString(panic_exception_type(), text.c_str());
    return nullptr;
}

}  // namespace rozude::py
