// Work whose length comes from an argument, done a block of indices at a time so that a request to
// stop is heard between blocks: a pass over an index range, and the growth of a vector whose fresh
// pages are first touched as it grows (seconds for gigabytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "rozude/base/interrupt.hpp"

namespace rozude {

// Indices per block where a pass has no reason for a size of its own: about a millisecond of first
// writes to fresh pages, a fraction of one for a point update of a model.
inline constexpr std::size_t kPollBlock = std::size_t{1} << 16;

// A question whether to stop, asked with the number of indices done since it was last asked: the
// poll of an Interrupt (see polling), or a flag of the caller's where a thread must not poll the
// caller's Interrupt.
template <class F>
concept StopQuestion = std::is_invocable_r_v<bool, F&, std::size_t>;

// The question that polls `stop`, an index counted as `units` units of work.
inline auto polling(Interrupt& stop, std::size_t units = 1) {
    return [&stop, units](std::size_t indices) {
        return stop.poll(static_cast<std::int64_t>(indices * units));
    };
}

// body(begin, end) for consecutive ranges covering 0 ... count - 1 in order, `block` (> 0) indices
// each but the last. The question comes before each block, stopped(end - begin): once it says
// stop, that block and those after it are not run and the call returns false, so nothing is
// started after a stop and false always means work left undone. A stop that comes during the last
// block is heard at the caller's next question; a caller that must hear it before going on asks
// once more itself. Always inlined, so that a body in a kernel built for a wider instruction set
// is compiled for that set.
template <class Stopped, class Body>
requires StopQuestion<Stopped>
[[gnu::always_inline]] inline bool for_each_block(std::size_t count, std::size_t block,
                                                  Stopped&& stopped, Body&& body) {
    for (std::size_t begin = 0; begin < count;) {
        const std::size_t end = count - begin > block ? begin + block : count;
        if (stopped(end - begin)) return false;
        body(begin, end);
        begin = end;
    }
    return true;
}

// The same with `stop` polled, an index counted as one unit of work.
template <class Body>
[[gnu::always_inline]] inline bool for_each_block(std::size_t count, std::size_t block,
                                                  Interrupt& stop, Body&& body) {
    return for_each_block(count, block, polling(stop), body);
}

// Resizes `v` to `count` elements as std::vector::resize does (the new ones value-initialised:
// zeros for numbers, the old ones kept); growing, its room is reserved at once and the new
// elements are added kPollBlock at a time with stopped(elements) asked before each block. False
// once it says stop, `v` then shorter than `count`. Within room reserved before, nothing here
// allocates or throws.
template <class T, class Allocator, class Stopped>
requires StopQuestion<Stopped>
bool resize_in_blocks(std::vector<T, Allocator>& v, std::size_t count, Stopped&& stopped) {
    const std::size_t kept = v.size();
    if (count <= kept) {
        v.resize(count);
        return true;
    }
    v.reserve(count);
    return for_each_block(count - kept, kPollBlock, stopped,
                          [&v, kept](std::size_t, std::size_t end) { v.resize(kept + end); });
}

// The same with `stop` polled, an element counted as one unit of work.
template <class T, class Allocator>
bool resize_in_blocks(std::vector<T, Allocator>& v, std::size_t count, Interrupt& stop) {
    return resize_in_blocks(v, count, polling(stop));
}

}  // namespace rozude
