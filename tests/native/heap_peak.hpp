// The heap that a native test program holds through operator new, against what the calling
// thread's call has charged to its memory budget (rozude/base/memory.hpp): whether a kernel
// charges what it allocates. Include it in one file of a program only: it replaces the global
// allocation functions. Single-threaded use.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "rozude/base/memory.hpp"

namespace rozude_test {

struct HeapCount {
    std::size_t held = 0;
    std::size_t marked = 0;     // held at the mark
    std::size_t peak = 0;       // the most held since the mark
    std::size_t shortfall = 0;  // the most that held beyond the mark exceeded the call's charges
};

inline HeapCount& heap_count() {
    static HeapCount count;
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

// Blocks are counted at the size the allocator gave them, the same on the way in and out.
inline void* counted(void* block) {
    if (block == nullptr) throw std::bad_alloc();
    HeapCount& count = heap_count();
    count.held += malloc_usable_size(block);
    count.peak = std::max(count.peak, count.held);
    if (count.held > count.marked) {
        const std::uint64_t beyond = count.held - count.marked;
        const std::uint64_t charged = rozude::charged_bytes();
        if (beyond > charged)
            count.shortfall = std::max<std::size_t>(count.shortfall, beyond - charged);
    }
    return block;
}

// Not inlined: the compiler would otherwise meet free() on a block from operator new and warn.
[[gnu::noinline]] inline void released(void* block) noexcept {
    if (block == nullptr) return;
    heap_count().held -= malloc_usable_size(block);
    std::free(block);
}

inline void* aligned(std::size_t size, std::align_val_t alignment) {
    void* block = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    return posix_memalign(&block, align, size == 0 ? 1 : size) == 0 ? block : nullptr;
}

}  // namespace detail
}  // namespace rozude_test

// The replacements: each test program is one file, which includes this header once.
// NOLINTBEGIN(misc-definitions-in-headers)
void* operator new(std::size_t size) {
    return rozude_test::detail::counted(std::malloc(size == 0 ? 1 : size));
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return rozude_test::detail::counted(rozude_test::detail::aligned(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return operator new(size, alignment);
}
// The standard library's temporary buffers (std::stable_sort) come from the non-throwing forms.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
    return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    try {
        return operator new(size, alignment);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t& tag) noexcept {
    return operator new(size, alignment, tag);
}
void operator delete(void* block) noexcept { rozude_test::detail::released(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
    rozude_test::detail::released(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    rozude_test::detail::released(block);
}
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    rozude_test::detail::released(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
    rozude_test::detail::released(block);
}
void operator delete[](void* block) noexcept { rozude_test::detail::released(block); }
void operator delete(void* block, std::size_t) noexcept { rozude_test::detail::released(block); }
void operator delete[](void* block, std::size_t) noexcept { rozude_test::detail::released(block); }
void operator delete(void* block, std::align_val_t) noexcept {
    rozude_test::detail::released(block);
}
void operator delete[](void* block, std::align_val_t) noexcept {
    rozude_test::detail::released(block);
}
void operator delete(void* block, std::size_t, std::align_val_t) noexcept {
    rozude_test::detail::released(block);
}
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept {
    rozude_test::detail::released(block);
}
// NOLINTEND(misc-definitions-in-headers)
