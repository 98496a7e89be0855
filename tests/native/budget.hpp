// Brings the open call near its memory bound, so that modest sizes meet it as large ones would in a
// process that has already filled its memory.
#pragma once

#include <malloc.h>

#include <cstdint>

#include "rozude/base/memory.hpp"

namespace rozude_test {

// The most the open call could still charge.
inline std::uint64_t room_left() {
    std::uint64_t lo = 0;
    std::uint64_t hi = rozude::memory_bound_bytes();
    while (lo < hi) {
        const std::uint64_t mid = lo + (hi - lo + 1) / 2;
        if (rozude::available(mid))
            lo = mid;
        else
            hi = mid - 1;
    }
    return lo;
}

// Inside an open call: charges all it may still hold but `spare` bytes; false when the call could
// not be brought there.
inline bool leave_only(std::uint64_t spare) {
    // The free memory the allocator keeps goes back to the system first, as the account has it
    // go back before it refuses: the room measured then stays the room.
    malloc_trim(0);
    // Past the quiet amount first, so that the process has been read.
    if (!rozude::try_charge(2 * rozude::CallBudget::kQuietBytes)) return false;
    // A charge this large reads the process again, which moves the room by the pages the process
    // has touched or returned meanwhile: measured again, the room left is charged down to `spare`.
    for (int round = 0; round < 4; ++round) {
        const std::uint64_t room = room_left();
        if (room <= spare) return true;
        if (!rozude::try_charge(room - spare)) return false;
    }
    return room_left() <= spare;
}

}  // namespace rozude_test
