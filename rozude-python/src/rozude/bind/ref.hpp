// Ref: an owning reference to a Python object (steal, borrow, release).
#pragma once

#include <utility>

#include "rozude/bind/python.hpp"

namespace rozude::py {

// Holds at most one reference, or null: copies add one, moves take it and leave the source null,
// destruction drops it, and the Py_X macros let each of these run on null.
class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* obj) { return Ref(obj); }
    static Ref borrow(PyObject* obj) {
        Py_XINCREF(obj);
        return Ref(obj);
    }
    Ref(const Ref& other) : obj_(other.obj_) { Py_XINCREF(obj_); }
    Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    // Taking `other` by value gives copy and move assignment one path; the old object leaves in
    // `other` and is released when it ends, so self-assignment is harmless.
    Ref& operator=(Ref other) noexcept {
        std::swap(obj_, other.obj_);
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    PyObject* get() const { return obj_; }
    // Hands the reference over without a decrement; the caller then owns it.
    PyObject* release() { return std::exchange(obj_, nullptr); }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    explicit Ref(PyObject* obj) : obj_(obj) {}
    PyObject* obj_ = nullptr;
};

}  // namespace rozude::py
