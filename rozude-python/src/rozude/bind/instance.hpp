// Object layout of every class: interpreter header, the native payload inline, the borrow flag.
// Class<T> maps a payload type to the description of its Python class.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "rozude/base/memory.hpp"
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

// Bytes the interpreter's allocators take for one object of `size` bytes: its small-object
// allocator serves requests up to 512 bytes in steps of 16; larger ones go to malloc, which adds
// its 8-byte header and rounds to 16.
constexpr std::uint64_t allocated_bytes(std::uint64_t size) {
    constexpr std::uint64_t kSmallest = 16;
    if (size <= 512) return (size + kSmallest - 1) / kSmallest * kSmallest;
    return (size + 8 + kSmallest - 1) / kSmallest * kSmallest;
}

// Objects the collector tracks (tuples, dicts, instances of classes that hold references) carry
// its two-pointer header in front.
inline constexpr std::uint64_t kGcHeaderBytes = 2 * sizeof(void*);

// Bytes the interpreter takes for one instance of `type`.
inline std::uint64_t instance_bytes(PyTypeObject* type) {
    const bool tracked = (type->tp_flags & Py_TPFLAGS_HAVE_GC) != 0;
    return allocated_bytes(static_cast<std::uint64_t>(type->tp_basicsize) +
                           (tracked ? kGcHeaderBytes : 0));
}

// Charges one instance of `type` to the call (see allocate_charged_instance); false, with
// MemoryError set, when it does not fit.
inline bool charge_instance(PyTypeObject* type) {
    const std::uint64_t bytes = instance_bytes(type);
    if (charge_interpreter_object(bytes)) return true;
    raise_refused_allocation(bytes);
    return false;
}

// An instance that a call makes (its constructor's, a record it returns). The payload is held
// inline, in memory the interpreter allocates and the account does not see: the instance is
// charged to the call as the interpreter's objects are, so that objects whose payload is a few
// hundred bytes of settings, made by the million, are seen too. Refused as any allocation of the
// call is.
template <class T>
PyObject* allocate_charged_instance(PyTypeObject* type, T&& value) {
    if (!charge_instance(type)) return nullptr;
    return allocate_instance(type, std::forward<T>(value));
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
