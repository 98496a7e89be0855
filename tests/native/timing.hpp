// How long a native test waits for work it does not time itself (a child, a value to settle): the
// limits in the tests are for the plain builds, and a sanitized build is given kSlowdown times as
// long, the figure the Python tests use (tests/timing.py; tests/native/CMakeLists.txt passes it).
#pragma once

#include "check.hpp"

namespace rozude_test {

inline constexpr int kSlowdown = kSanitized ? ROZUDE_SANITIZED_SLOWDOWN : 1;

// A limit of the plain build (a duration or a count of waits) for this build.
template <class Limit>
constexpr Limit allowed(Limit plain) {
    return plain * kSlowdown;
}

}  // namespace rozude_test
