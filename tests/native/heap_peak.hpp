// The heap that a native test program's calls hold, as the module's account counts it, against
// what the calling thread's call has charged (rozude/base/memory.hpp): whether a kernel's charges,
// made before it allocates, foresee what it allocates. Watches the account through its observer
// hook; single-threaded use.
#pragma once

#include <algorithm>
#include <cstddef>

#include "rozude/base/memory.hpp"

namespace rozude_test {

struct HeapCount {
    std::size_t held = 0;
    std::size_t marked = 0;     // held at the mark
    std::size_t peak = 0;       // the most held since the mark
    std::size_t shortfall = 0;  // the most that held beyond the mark exceeded the call's charges
};

namespace detail {

// Every counted allocation and release, as the account sees it.
inline void observe(std::int64_t change);

}  // namespace detail

inline HeapCount& heap_count() {
    static HeapCount count;
    static const bool watching = [] {
        rozude::detail::set_allocation_observer(&detail::observe);
        return true;
    }();
    static_cast<void>(watching);
    return count;
}

// Starts watching at what is held now: open the call's budget first, then mark, then call.
inline void mark_heap() {
    HeapCount& count = heap_count();
    count.marked = count.held;
    count.peak = count.held;
    count.shortfall = 0;
}

// The allocator's rounding of a few large blocks to whole pages, which no charge counts.
inline constexpr std::size_t kRounding = 16 * 1024;

// Whether, since the mark, the call's charges have covered what it held beyond the mark at every
// allocation: less would let a size through that memory cannot hold.
inline bool charges_cover() { return heap_count().shortfall <= kRounding; }

// Whether, besides, its charges are not much more than the most it held: more would refuse a size
// that memory can hold.
inline bool charges_match() {
    const HeapCount& count = heap_count();
    const std::size_t allocated = count.peak - count.marked;
    return charges_cover() && rozude::charged_bytes() <= allocated + allocated / 10 + kRounding;
}

namespace detail {

inline void observe(std::int64_t change) {
    HeapCount& count = heap_count();
    if (change < 0) {
        count.held -= std::min(count.held, static_cast<std::size_t>(-change));
        return;
    }
    count.held += static_cast<std::size_t>(change);
    count.peak = std::max(count.peak, count.held);
    if (count.held > count.marked) {
        const std::uint64_t beyond = count.held - count.marked;
        const std::uint64_t charged = rozude::charged_bytes();
        if (beyond > charged)
            count.shortfall = std::max<std::size_t>(count.shortfall, beyond - charged);
    }
}

}  // namespace detail
}  // namespace rozude_test
