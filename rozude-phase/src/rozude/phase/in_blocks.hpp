// Work whose length comes from an argument, done a block at a time so that a request to stop is
// heard between blocks: zero-filling a vector (a run's histories, while their memory is mapped
// in) and walking an index range.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "rozude/base/interrupt.hpp"

namespace rozude::phase {

// Gives the vector `v` (empty, or shorter than `count`) `count` elements, the new ones zeros: its
// room reserved at once, then filled a block at a time with stopped(elements filled) asked after
// each block. False once it says so (v then holds fewer). Within room reserved before, nothing
// here allocates or throws.
template <class T, class Stopped>
requires std::is_invocable_r_v<bool, Stopped&, std::size_t>
bool zero_filled(std::vector<T>& v, std::size_t count, Stopped&& stopped) {
    // About a millisecond of first writes to fresh pages.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    v.reserve(count);
    while (v.size() < count) {
        v.resize(std::min(count, v.size() + kBlock));
        if (stopped(kBlock)) return false;
    }
    return true;
}

// The same with `stop` polled between blocks.
template <class T>
bool zero_filled(std::vector<T>& v, std::size_t count, Interrupt& stop) {
    return zero_filled(
        v, count, [&](std::size_t work) { return stop.poll(static_cast<std::int64_t>(work)); });
}

// Calls f(begin, end) for consecutive index ranges covering [0, count), `block` indices each but
// the last, with `stop` polled before each. False when `stop` asked to stop.
template <class F>
bool for_each_block(std::size_t count, std::size_t block, Interrupt& stop, F&& f) {
    for (std::size_t begin = 0; begin < count; begin += block) {
        const std::size_t end = std::min(count, begin + block);
        if (stop.poll(static_cast<std::int64_t>(end - begin))) return false;
        f(begin, end);
    }
    return true;
}

}  // namespace rozude::phase
