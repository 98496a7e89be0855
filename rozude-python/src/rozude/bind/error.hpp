// Errors at the boundary: a kernel's error value is raised with the exception class its entry's
// row names; a C++ exception escaping a body becomes the panic exception (or MemoryError).
#pragma once

#include <string_view>
#include <type_traits>
#include <utility>

#include "rozude/base/error.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/bind/python.hpp"

namespace rozude::py {

enum class ExcKind : unsigned char { None, Value, Runtime, OS, Type };

// The Python exception class a row names for its body's errors. The class belongs to the entry,
// never to the error's variant, with one exception: an entry may raise a refused argument
// (ArgumentRefused) with another class than a failed computation.
struct ExceptionClass {
    ExcKind refused;  // for an ArgumentRefused error
    ExcKind other;    // for every other error

    friend constexpr bool operator==(ExceptionClass, ExceptionClass) = default;
};

inline constexpr ExceptionClass NoError{ExcKind::None, ExcKind::None};  // a body that cannot fail
inline constexpr ExceptionClass ValueError{ExcKind::Value, ExcKind::Value};
inline constexpr ExceptionClass RuntimeError{ExcKind::Runtime, ExcKind::Runtime};
inline constexpr ExceptionClass OSError{ExcKind::OS, ExcKind::OS};
inline constexpr ExceptionClass TypeError{ExcKind::Type, ExcKind::Type};

// `refused` for a refused argument, `other` for every other error.
constexpr ExceptionClass if_refused_else(ExceptionClass refused, ExceptionClass other) {
    return {refused.refused, other.other};
}

// Sets `kind` with the text as the current exception; always returns nullptr.
PyObject* raise(ExcKind kind, std::string_view text);

// Raises a kernel's error with its message and the class the row names for its variant. An
// Interrupted error leaves the exception that the signal handler raised (KeyboardInterrupt for
// Ctrl-C) as it is.
PyObject* raise_error(ExceptionClass raises, const RozudeError& error);

// The check of an Interrupt that entries give their bodies: runs the interpreter's pending
// signal handlers; true (stop) when one of them raised, its exception then being set.
bool python_signals_pending(void* unused);

// The panic exception class: a direct BaseException subclass, created once per process.
PyObject* panic_exception_type();

// Turns the C++ exception currently being handled into a Python exception (panic exception,
// or MemoryError for an allocation failure: an allocation the module's account refused names the
// entry and the bytes, "PyX.run: an allocation of N bytes cannot be held in memory"). Call only
// inside a catch block.
void raise_current_exception() noexcept;

// Sets MemoryError for an allocation of `bytes` that the account refused in the running call:
// "<entry>: an allocation of N bytes cannot be held in memory".
void raise_refused_allocation(std::uint64_t bytes) noexcept;

// A MemoryError raised without a text where the interpreter or NumPy could not allocate for the
// module (no Python frame has seen it: no traceback) gets one; any other pending exception, a
// MemoryError that the caller's own code raised among them, is left as it is.
void name_bare_memory_error() noexcept;

// Runs `work` so that no C++ exception reaches the interpreter, outside every call of the memory
// account: what it allocates is counted and never refused (the module's set-up, so that an import
// in a crowded memory group succeeds and its calls meet the account instead). An escaping
// exception is raised as its Python exception and the slot returns its failure value (nullptr for
// an object result, -1 for a status).
template <class Work>
auto guarded_outside_calls(Work&& work) noexcept -> decltype(work()) {
    using Result = decltype(work());
    static_assert(std::is_pointer_v<Result> || std::is_same_v<Result, int>,
                  "a slot returns an object or a status");
    try {
        const Result result = work();
        if constexpr (std::is_pointer_v<Result>) {
            if (result == nullptr) name_bare_memory_error();
        } else {
            if (result == -1) name_bare_memory_error();
        }
        return result;
    } catch (...) {
        const CountOnly reporting;
        raise_current_exception();
        if constexpr (std::is_pointer_v<Result>)
            return nullptr;
        else
            return -1;
    }
}

// Runs the work of one slot of the entry `entry` inside a call of the module's memory account
// (rozude/base/memory.hpp), as guarded_outside_calls does otherwise.
template <class Work>
auto guarded(const char* entry, Work&& work) noexcept -> decltype(work()) {
    const CallBudget budget(entry);
    return guarded_outside_calls(std::forward<Work>(work));
}

// Adds the note "while processing '<name>'" to the exception currently set.
void add_argument_note(const char* name);

// Raises TypeError "'<type>' object is not an instance of '<expected>'" (or "'None' is not ...").
void raise_not_instance(PyObject* obj, const char* expected);

// Reports the exception currently set through the unraisable-error hook.
void report_unraisable(PyObject* context);

}  // namespace rozude::py
