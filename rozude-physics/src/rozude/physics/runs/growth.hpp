// What state that grows from call to call (a run's histories) will take: the bytes of the array
// that grow_or_refuse allocates, for a run that checks its whole peak before its first step.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rozude/base/memory.hpp"

namespace rozude::physics {

// The bytes of the new array of grow_or_refuse(v, extra, ...): none while `v` has room, else room
// for the larger of size + extra and twice the capacity (the doubling of push_back).
template <class T>
std::uint64_t growth_bytes(const std::vector<T>& v, std::uint64_t extra) {
    const std::uint64_t wanted = add_bytes(v.size(), extra);
    if (wanted <= v.capacity()) return 0;
    return bytes_of<T>(std::max(wanted, add_bytes(v.capacity(), v.capacity())));
}

}  // namespace rozude::physics
