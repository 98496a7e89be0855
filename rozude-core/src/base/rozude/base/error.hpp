// RozudeError: the error value of every library, its variants the kinds of failure, each with its
// fixed message form; and AllocationFailure, how a problem size that cannot be held in memory is
// reported.
#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>
#include <variant>

#include "rozude/base/expected.hpp"

namespace rozude {

// An I/O failure of the file layer: either an operating-system error (errno) or a fixed text.
struct IoError {
    int os_code = 0;           // errno when the system reported the failure, else 0
    std::string fixed_text;    // used when os_code == 0
    std::string text() const;  // "<strerror> (os error N)" or the fixed text
};

// An error of the JSON reader: message and the 1-based position where it was detected.
struct JsonError {
    std::string message;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::string text() const;  // "<message> at line L column C"
};

struct SolverDiverged {
    std::uint64_t iteration;
    std::string message;
};
struct ConfigError {
    std::string message;
};
struct GridIndexOutOfBounds {
    std::uint64_t row;
    std::uint64_t col;
};
struct PhysicsViolation {
    std::string message;
};
struct LinAlgError {
    std::string message;
};
// An argument that an entry refuses before any work, with a message of its own and no prefix:
// an unknown name, a vector of the wrong length, a size below its minimum.
struct ArgumentRefused {
    std::string message;
};
// Work stopped because its caller asked it to (an Interrupt's check said stop). The caller has
// its own account of why (in Python the pending exception of the signal handler), so the error
// carries nothing.
struct Interrupted {};

class RozudeError {
public:
    using Variant =
        std::variant<SolverDiverged, ConfigError, GridIndexOutOfBounds, PhysicsViolation, IoError,
                     JsonError, LinAlgError, ArgumentRefused, Interrupted>;

    RozudeError() : v_(ConfigError{}) {}
    template <class V>
    RozudeError(V value) : v_(std::move(value)) {}

    static RozudeError config(std::string text) { return ConfigError{std::move(text)}; }
    static RozudeError physics(std::string text) { return PhysicsViolation{std::move(text)}; }
    static RozudeError linalg(std::string text) { return LinAlgError{std::move(text)}; }
    static RozudeError diverged(std::uint64_t it, std::string text) {
        return SolverDiverged{it, std::move(text)};
    }
    static RozudeError refused(std::string text) { return ArgumentRefused{std::move(text)}; }

    const Variant& variant() const { return v_; }
    template <class V>
    bool is() const {
        return std::holds_alternative<V>(v_);
    }
    std::string message() const;  // the Display text

private:
    Variant v_;
};

// Writes the Display text of an error into a string sink.
void format_rozude_error(const RozudeError& error, std::string& sink);

template <class T>
using Result = Expected<T, RozudeError>;

// Shorthand for returning a configuration error from a Result-returning function.
inline Unexpected<RozudeError> config_error(std::string text) {
    return {RozudeError::config(std::move(text))};
}
inline Unexpected<RozudeError> physics_error(std::string text) {
    return {RozudeError::physics(std::move(text))};
}
inline Unexpected<RozudeError> argument_refused(std::string text) {
    return {RozudeError::refused(std::move(text))};
}
inline Unexpected<RozudeError> interrupted() { return {RozudeError(Interrupted{})}; }

// Allocation failure is an exception, never an error value: std::bad_alloc wherever memory runs
// out, and this kind of it where a kernel refuses a problem size it knows cannot be held, with a
// text that names the size. The bindings raise both as MemoryError.
class AllocationFailure : public std::bad_alloc {
public:
    explicit AllocationFailure(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

}  // namespace rozude
