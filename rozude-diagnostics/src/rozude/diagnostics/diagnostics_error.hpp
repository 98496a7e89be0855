// Refusals of the diagnostics entries: a bad argument (ValueError in Python) or a problem size
// whose arrays cannot be allocated (MemoryError in Python).
#pragma once

#include <string>

#include "rozude/base/expected.hpp"

namespace rozude::diagnostics {

struct DiagnosticsError {
    enum class Kind { InvalidArgument, OutOfMemory };
    Kind kind = Kind::InvalidArgument;
    std::string message;
};

template <class T>
using DiagnosticsResult = Expected<T, DiagnosticsError>;

inline Unexpected<DiagnosticsError> invalid_argument(std::string message) {
    return {{DiagnosticsError::Kind::InvalidArgument, std::move(message)}};
}

inline Unexpected<DiagnosticsError> out_of_memory(std::string message) {
    return {{DiagnosticsError::Kind::OutOfMemory, std::move(message)}};
}

}  // namespace rozude::diagnostics
