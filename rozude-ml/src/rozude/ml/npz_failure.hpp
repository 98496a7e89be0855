// How a read from an NPZ archive fails: at the ZIP container, at the NPY array inside a member,
// or because the caller asked to stop. Each carries the detail text of its layer.
#pragma once

#include <string>
#include <utility>

#include "rozude/base/expected.hpp"

namespace rozude::ml {

struct NpzFailure {
    enum class Kind {
        Zip,          // the container: detail is "invalid Zip archive: ...", "i/o error: ...", ...
        Npy,          // the array: detail is "I/O error: ...", "error parsing header: ...", ...
        Interrupted,  // the caller's Interrupt said stop; never discarded by a fallback
    };
    Kind kind = Kind::Zip;
    std::string detail;

    // The archive-level text: "zip file error: {}" or "error reading npy file in npz archive: {}".
    std::string text() const {
        if (kind == Kind::Zip) return "zip file error: " + detail;
        if (kind == Kind::Npy) return "error reading npy file in npz archive: " + detail;
        return "interrupted";
    }
};

template <class T>
using NpzResult = Expected<T, NpzFailure>;

inline Unexpected<NpzFailure> zip_failure(std::string detail) {
    return {NpzFailure{NpzFailure::Kind::Zip, std::move(detail)}};
}
inline Unexpected<NpzFailure> zip_invalid(const std::string& why) {
    return zip_failure("invalid Zip archive: " + why);
}
inline Unexpected<NpzFailure> zip_unsupported(const std::string& why) {
    return zip_failure("unsupported Zip archive: " + why);
}
inline Unexpected<NpzFailure> npy_failure(std::string detail) {
    return {NpzFailure{NpzFailure::Kind::Npy, std::move(detail)}};
}
inline Unexpected<NpzFailure> npz_interrupted() {
    return {NpzFailure{NpzFailure::Kind::Interrupted, {}}};
}

}  // namespace rozude::ml
