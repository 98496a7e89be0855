// New profiles for a solve, zero-filled a block at a time so that a request to stop is heard while
// memory for a large grid is being mapped in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "rozude/base/interrupt.hpp"

namespace rozude::frc {

// Gives every vector n zeros; false when `stop` asked to stop (the vectors then hold fewer).
inline bool zeroed_profiles(std::initializer_list<std::vector<double>*> vectors, std::size_t n,
                            Interrupt& stop) {
    // About a millisecond of first writes to fresh pages per step.
    constexpr std::size_t kStep = std::size_t{1} << 16;
    for (std::vector<double>* v : vectors) {
        v->reserve(n);
        while (v->size() < n) {
            const std::size_t size = n - v->size() < kStep ? n : v->size() + kStep;
            v->resize(size);
            if (stop.poll(static_cast<std::int64_t>(kStep))) return false;
        }
    }
    return true;
}

}  // namespace rozude::frc
