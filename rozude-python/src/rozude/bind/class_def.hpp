// Class descriptions and their lazily created heap types.
// A class is described once (name, doc text, constructor, methods, attributes, special slots);
// its type object is created on first use and cached for the life of the process.
#pragma once

#include <concepts>
#include <utility>
#include <vector>

#include "rozude/bind/instance.hpp"
#include "rozude/bind/python.hpp"

namespace rozude::py {

struct ClassAttribute {
    const char* name;
    PyObject* (*make)();  // new reference, or nullptr with an exception set
};

struct ClassSpec {
    const char* name = nullptr;     // "PyTomography"; the type is named "builtins.PyTomography"
    const char* doc = "";           // "" means no doc slot (__doc__ None)
    Py_ssize_t basicsize = 0;
    destructor dealloc = nullptr;
    newfunc constructor = nullptr;  // nullptr: the class cannot be instantiated from Python
    reprfunc repr = nullptr;
    unaryfunc to_int = nullptr;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> attributes;
    std::vector<ClassAttribute> class_attributes;
};

// Starts a description with the layout and deallocation of payload T.
template <class T>
ClassSpec class_spec(const char* name, const char* doc) {
    ClassSpec spec;
    spec.name = name;
    spec.doc = doc;
    spec.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>));
    spec.dealloc = &dealloc_instance<T>;
    return spec;
}

// One cell per class. get() returns a borrowed type, or nullptr with RuntimeError
// "An error occurred while initializing class {}" (its cause the underlying error).
class TypeCell {
public:
    PyTypeObject* get(ClassSpec (*describe)());

private:
    PyTypeObject* type_ = nullptr;
    const ClassSpec* spec_ = nullptr;
    bool filling_ = false;
    bool filled_ = false;
};

// The type for a body or an argument check: a creation failure is reported through the
// unraisable hook and becomes the panic "failed to create type object for `{}`".
PyTypeObject* type_or_panic(TypeCell& cell, ClassSpec (*describe)(), const char* name);

template <class T>
concept BoundClass = requires {
    { PyClass<T>::name } -> std::convertible_to<const char*>;
    { PyClass<T>::describe() } -> std::same_as<ClassSpec>;
};

template <BoundClass T>
TypeCell& type_cell() {
    static TypeCell cell;
    return cell;
}

// Type object of payload T's class, for module registration (errors are returned).
template <BoundClass T>
PyTypeObject* registration_type() {
    return type_cell<T>().get(&PyClass<T>::describe);
}

// Type object of payload T's class, for bodies and argument checks.
template <BoundClass T>
PyTypeObject* class_type() {
    return type_or_panic(type_cell<T>(), &PyClass<T>::describe, PyClass<T>::name);
}

// Result-record creation: a new instance of T's class holding `value`.
template <BoundClass T>
PyObject* make_instance(T value) {
    PyTypeObject* type = class_type<T>();
    if (type == nullptr) return nullptr;
    return allocate_instance(type, std::move(value));
}

template <BoundClass T>
bool is_instance(PyObject* obj) {
    PyTypeObject* type = class_type<T>();
    return type != nullptr && PyObject_TypeCheck(obj, type);
}

}  // namespace rozude::py
