// Object layout of every class: interpreter header, the native payload inline, the borrow flag.
// Class<T> maps a payload type to the description of its Python class.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "rozude/bind/borrow.hpp"
#include "rozude/bind/error.hpp"
#include "rozude/bind/python.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {

template <class T>
struct Instance {
    PyObject_HEAD T value;
    BorrowFlag borrow;
};

// Specialised for every payload type that is a Python class, in its binding file:
//   template <> struct Class<Payload> {
//       static constexpr FixedString name = "PyX";  // the one place the class is named
//       static ClassSpec describe();
//   };
template <class T>
struct Class;

template <class T>
Instance<T>* as_instance(PyObject* obj) {
    return reinterpret_cast<Instance<T>*>(obj);
}

// Allocates an instance of `type` (object.__new__ of the class) and moves the payload in.
template <class T>
PyObject* allocate_instance(PyTypeObject* type, T&& value) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    auto* inst = as_instance<std::decay_t<T>>(obj);
    new (&inst->value) std::decay_t<T>(std::forward<T>(value));
    new (&inst->borrow) BorrowFlag();
    return obj;
}

// Deallocation slot: drop the payload, free the memory, release the heap type.
template <class T>
void dealloc_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    try {
        as_instance<T>(self)->value.~T();
    } catch (...) {
        raise_current_exception();
        report_unraisable(self);
    }
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace rozude::py
