// Physical memory from the system configuration, asked once per process.
#include "rozude/base/memory.hpp"

#include <unistd.h>

#include <limits>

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

bool fits_in_memory(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    return !__builtin_mul_overflow(count, element_bytes, &bytes) &&
           bytes <= physical_memory_bytes();
}

}  // namespace rozude
