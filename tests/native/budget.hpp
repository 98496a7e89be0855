// Brings the open call near its memory bound, so that modest sizes meet it as large ones would in a
// process that has already filled its memory.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "rozude/base/memory.hpp"

namespace rozude_test {

// The most the open call could still charge (at most `most`).
inline std::uint64_t room_left(std::uint64_t most = rozude::memory_bound_bytes()) {
    std::uint64_t lo = 0;
    std::uint64_t hi = most;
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
    // has touched or returned meanwhile (a sanitizer's stacks, say): the large charge leaves a few
    // megabytes more, and the rest is measured and charged in checks of at most that, which read
    // nothing.
    constexpr std::uint64_t kFew = std::uint64_t{16} << 20;
    std::uint64_t room = room_left();
    for (int round = 0; round < 16 && room > kFew + spare; ++round) {
        static_cast<void>(rozude::try_charge(room - kFew - spare));
        room = room_left();
    }
    for (int round = 0; round < 16 && room > spare; ++round) {
        if (!rozude::try_charge(room - spare)) return false;
        room = room_left(kFew + spare);
    }
    return room <= spare;
}

// Whether the kernel keeps its time by the processor's time-stamp counter on an x86-64 processor:
// where the account learns a reading's age from that counter.
inline bool kernel_keeps_time_by_ticks() {
#if defined(__x86_64__)
    std::ifstream source("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string name;
    return static_cast<bool>(source >> name) && name == "tsc";
#else
    return false;
#endif
}

}  // namespace rozude_test
