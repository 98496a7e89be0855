// The generator that draws a turbulence model's initial state: a ChaCha12 stream from the seed,
// so that seeded runs repeat, or the calling thread's own generator keyed by the system.
#pragma once

#include <cstdint>
#include <optional>

#include "rozude/base/error.hpp"
#include "rozude/random/chacha.hpp"

namespace rozude::physics {

// With a seed, `own` holds the seeded stream and the result points at it; without one, the
// thread's generator (an Io error when the system's random source fails).
inline Result<random::ChaCha12*> initial_state_generator(std::optional<std::uint64_t> seed,
                                                         std::optional<random::ChaCha12>& own) {
    if (seed) {
        own.emplace(random::ChaCha12::from_seed(*seed));
        return &*own;
    }
    return random::thread_generator();
}

}  // namespace rozude::physics
