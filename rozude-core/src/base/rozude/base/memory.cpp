// Physical memory from the system configuration.
#include "rozude/base/memory.hpp"

#include <unistd.h>

#include <limits>

namespace rozude {

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t bytes = 0;
    if (pages <= 0 || page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                               static_cast<std::uint64_t>(page_size), &bytes))
        return std::numeric_limits<std::uint64_t>::max();
    return bytes;
}

bool fits_in_memory(std::uint64_t count, std::uint64_t element_bytes) {
    std::uint64_t bytes = 0;
    return !__builtin_mul_overflow(count, element_bytes, &bytes) &&
           bytes <= physical_memory_bytes();
}

}  // namespace rozude
