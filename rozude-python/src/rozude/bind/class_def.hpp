// Class descriptions and their lazily created heap types.
// A class is described once (its name in Class<T>, then doc text, constructor, methods,
// attributes, special slots); its type object is created on first use and cached for the life of
// the process.
#pragma once

#include <concepts>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rozude/bind/instance.hpp"
#include "rozude/bind/python.hpp"

namespace rozude::py {

// A method or module-function record with the doc text it points into. The text is shared, so a
// row can be copied and moved without leaving the record's pointer dangling.
struct MethodRow {
    PyMethodDef def{};
    std::shared_ptr<const std::string> doc;
};

MethodRow method_row(const char* name, PyCFunction stub, int flags, std::string doc);

struct ConstructorRow {
    newfunc slot = nullptr;  // nullptr: the class cannot be instantiated from Python
    std::string parameters;  // "(chords, r_range, z_range, res, lambda_reg=0.1)"
};

struct ClassAttribute {
    const char* name;
    PyObject* (*make)();  // new reference, or nullptr with an exception set
};

struct ClassSpec {
    const char* name = nullptr;  // "PyTomography"; the type is named "builtins.PyTomography"
    // The docstring proper. A class with a constructor gets its text signature in front
    // ("PyTomography(chords, ...)\n--\n\n"); a class with neither has no doc slot (__doc__ None).
    const char* doc = "";
    Py_ssize_t basicsize = 0;
    destructor dealloc = nullptr;
    ConstructorRow constructor;
    reprfunc repr = nullptr;
    unaryfunc to_int = nullptr;
    std::vector<MethodRow> methods;  // the layer ends both tables with their sentinel
    std::vector<PyGetSetDef> attributes;
    std::vector<ClassAttribute> class_attributes;
};

template <class T>
concept BoundClass = requires {
    { Class<T>::name.c_str() } -> std::same_as<const char*>;
    { Class<T>::describe() } -> std::same_as<ClassSpec>;
};

// Starts the description of payload T's class: its name, layout and deallocation.
template <BoundClass T>
ClassSpec class_spec(const char* doc) {
    ClassSpec spec;
    spec.name = Class<T>::name.c_str();
    spec.doc = doc;
    spec.basicsize = static_cast<Py_ssize_t>(sizeof(Instance<T>));
    spec.dealloc = &dealloc_instance<T>;
    return spec;
}

// One cell per class. get() returns a borrowed type, or nullptr with RuntimeError
// "An error occurred while initializing class {}" (its cause the underlying error).
class TypeCell {
public:
    struct Tables;  // the description and the tables built from it (class_def.cpp)

    PyTypeObject* get(ClassSpec (*describe)());

private:
    PyTypeObject* type_ = nullptr;
    const Tables* tables_ = nullptr;
    bool filling_ = false;
    bool filled_ = false;
};

// The type for a body or an argument check: a creation failure is reported through the
// unraisable hook and becomes the panic "failed to create type object for `{}`".
PyTypeObject* type_or_panic(TypeCell& cell, ClassSpec (*describe)(), const char* name);

template <BoundClass T>
TypeCell& type_cell() {
    static TypeCell cell;
    return cell;
}

// Type object of payload T's class, for module registration (errors are returned).
template <BoundClass T>
PyTypeObject* registration_type() {
    return type_cell<T>().get(&Class<T>::describe);
}

// Type object of payload T's class, for bodies and argument checks.
template <BoundClass T>
PyTypeObject* class_type() {
    return type_or_panic(type_cell<T>(), &Class<T>::describe, Class<T>::name.c_str());
}

// Result-record creation: a new instance of T's class holding `value`.
template <BoundClass T>
PyObject* make_instance(T value) {
    PyTypeObject* type = class_type<T>();
    if (type == nullptr) return nullptr;
    return allocate_charged_instance(type, std::move(value));
}

}  // namespace rozude::py
