// The memory bound for sizes taken from arguments and files: the least of the machine's physical
// memory and the memory limits of the process's control groups. A request that fits the address
// space but not that memory would be granted lazily and then kill the process while it is filled,
// where refusing it up front raises MemoryError with a text that names the size.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"

namespace rozude {

// Physical memory in bytes; the largest value when the system does not say.
std::uint64_t physical_memory_bytes();

// The bound: physical memory, or the least memory limit of the process's control groups and their
// ancestors where that is lower (a container, a batch job, a systemd unit). Asked once per process.
std::uint64_t memory_bound_bytes();

// True when `count` elements of `element_bytes` each fit in the memory bound (and their byte size
// in 64 bits).
bool fits_in_memory(std::uint64_t count, std::uint64_t element_bytes);

// Throws AllocationFailure(what()) unless `count` elements of T fit in the memory bound and in one
// std::vector<T>. `what` is called only on refusal, so the message costs nothing on the way
// through.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void refuse_unless_held(std::uint64_t count, What&& what) {
    if (!fits_in_memory(count, sizeof(T)) || count > std::vector<T>().max_size())
        throw AllocationFailure(what());
}

// Reserves room for `count` elements in `v`, or throws AllocationFailure(what()) when they cannot
// be held in memory (see refuse_unless_held).
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void reserve_or_refuse(std::vector<T>& v, std::uint64_t count, What&& what) {
    refuse_unless_held<T>(count, std::forward<What>(what));
    v.reserve(static_cast<std::size_t>(count));
}

}  // namespace rozude
