// Passes over arrays whose length comes from an argument, done a block at a time so that a request
// to stop is heard between blocks: a loop over an index range, and the first fill of a vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "rozude/base/interrupt.hpp"

namespace rozude::physics {

// Indices per block: a fraction of a millisecond of work for the passes of these models.
inline constexpr std::size_t kPollBlock = std::size_t{1} << 16;

// body(begin, end) over the blocks of 0 ... count in order, with `stop` polled after each block;
// false when it stopped (the blocks after it are not run).
template <class Body>
bool in_blocks(std::size_t count, Interrupt& stop, Body&& body) {
    for (std::size_t begin = 0; begin < count; begin += kPollBlock) {
        const std::size_t end = std::min(count, begin + kPollBlock);
        body(begin, end);
        if (stop.poll(static_cast<std::int64_t>(end - begin))) return false;
    }
    return true;
}

// Grows the empty vector `v` to `count` value-initialised elements: one reservation, then the
// elements a block at a time (touching fresh memory is most of the work of a large array). False
// when stopped, `v` then partly grown.
template <class Vector>
bool grow_in_blocks(Vector& v, std::size_t count, Interrupt& stop) {
    v.reserve(count);
    return in_blocks(count, stop, [&v](std::size_t, std::size_t end) { v.resize(end); });
}

}  // namespace rozude::physics
