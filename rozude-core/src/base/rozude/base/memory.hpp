// The machine's physical memory, the bound for sizes taken from arguments: a request that fits the
// address space but not the memory would be granted lazily and then kill the process while it is
// filled, where refusing it up front raises MemoryError.
#pragma once

#include <cstdint>

namespace rozude {

// Physical memory in bytes; the largest value when the system does not say.
std::uint64_t physical_memory_bytes();

// True when `count` elements of `element_bytes` each fit in physical memory (and their byte size
// in 64 bits).
bool fits_in_memory(std::uint64_t count, std::uint64_t element_bytes);

}  // namespace rozude
