// Errors at the boundary: bodies return PyError values; the entry frame raises them.
// Native faults (C++ exceptions escaping a body) become the panic exception.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "rozude/base/expected.hpp"
#include "rozude/bind/python.hpp"

namespace rozude::py {

enum class ExcKind { Value, Runtime, OS, Type, NotImplemented, Memory, Overflow };

struct PyError {
    ExcKind kind = ExcKind::Runtime;
    std::string message;
};

// A body's outcome: its value or the Python exception to raise.
template <class T>
using PyResult = rozude::Expected<T, PyError>;

inline rozude::Unexpected<PyError> value_error(std::string text) {
    return {PyError{ExcKind::Value, std::move(text)}};
}
inline rozude::Unexpected<PyError> runtime_error(std::string text) {
    return {PyError{ExcKind::Runtime, std::move(text)}};
}
inline rozude::Unexpected<PyError> os_error(std::string text) {
    return {PyError{ExcKind::OS, std::move(text)}};
}
inline rozude::Unexpected<PyError> type_error(std::string text) {
    return {PyError{ExcKind::Type, std::move(text)}};
}
inline rozude::Unexpected<PyError> memory_error(std::string text) {
    return {PyError{ExcKind::Memory, std::move(text)}};
}

// A kernel's outcome as a body's outcome: the kernel's error (anything with a message(), such
// as RozudeError) is raised as `kind` with that text. The exception class belongs to the
// entry, never to the error's variant.
template <class T, class E>
PyResult<T> raise_as(ExcKind kind, rozude::Expected<T, E> outcome) {
    if (!outcome.has_value()) return rozude::unexpected(PyError{kind, outcome.error().message()});
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(outcome).value();
}

// Sets the Python exception for an error value; always returns nullptr.
PyObject* raise(const PyError& error);

// The panic exception class: a direct BaseException subclass, created once per process.
PyObject* panic_exception_type();

// Turns the C++ exception currently being handled into a Python exception (panic exception,
// or MemoryError for an allocation failure). Call only inside a catch block.
void raise_current_exception() noexcept;

// Adds the note "while processing '<name>'" to the exception currently set.
void add_argument_note(const char* name);

// Raises TypeError "'<type>' object is not an instance of '<expected>'" (or "'None' is not ...").
void raise_not_instance(PyObject* obj, const char* expected);

// Reports the exception currently set through the unraisable-error hook.
void report_unraisable(PyObject* context);

}  // namespace rozude::py
