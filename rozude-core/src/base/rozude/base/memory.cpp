// The memory bound: physical memory from the system configuration and the control groups' limits,
// asked once per process.
#include "rozude/base/memory.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "rozude/base/memory_limit.hpp"

namespace rozude {

namespace {

std::uint64_t ask_physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t bytes = 0;
    if (pages <= 0 || page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                               static_cast<std::uint64_t>(page_size), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

}  // namespace

// Asked once: the answer does not change while the process runs, and the question is a system
// call that small list results would otherwise pay on every call.
std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = ask_physical_memory_bytes();
    return bytes;
}

// Asked once too: the limits are a few small files to read, too many for every size check; a
// limit changed while the process runs is not followed.
std::uint64_t memory_bound_bytes() {
    static const std::uint64_t bytes = [] {
        const std::optional<std::uint64_t> limit = cgroup_memory_limit();
        return limit ? std::min(*limit, physical_memory_bytes()) : physical_memory_bytes();
    }();
    return bytes;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    return !__builtin_mul_overflow(count, element_bytes, &bytes) && bytes <= memory_bound_bytes();
}

}  // namespace rozude
