// How the FRC passes walk the grid: blocks of points whose scratch values stay in the cache, the
// interrupt work a point is worth, four points at a time then one by one, and a running largest
// magnitude kept per lane.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rozude/math/lanes.hpp"

namespace rozude::frc {

using math::Lanes;
inline constexpr std::size_t kLanes = math::kLanes;
// Points per block: a block's scratch values stay in the first-level cache.
inline constexpr std::size_t kBlock = 256;
// Interrupt work units per point of a pass: a point costs some tens of nanoseconds (mathematics
// library calls, a dozen divisions, a score of stores), a work unit one to ten.
inline constexpr std::int64_t kWorkPerPoint = 16;

// The largest magnitude folded in, starting from 0.0; a NaN never wins (a > best is false). The
// largest of non-negative numbers does not depend on the order they come in, so lanes may keep
// their own and meet at the end.
struct PeakTracker {
    Lanes lanes = math::splat(0.0);
    double single = 0.0;

    [[gnu::always_inline]] void fold(double v) {
        const double a = math::abs_lanes(v);
        single = a > single ? a : single;
    }
    [[gnu::always_inline]] void fold(const Lanes& v) {
        const Lanes a = math::abs_lanes(v);
        lanes = a > lanes ? a : lanes;
    }
    double value() const {
        double best = single;
        for (std::size_t k = 0; k < kLanes; ++k) best = lanes[k] > best ? lanes[k] : best;
        return best;
    }
};

// Runs point.operator()<V>(i) over [begin, end): four points at a time (V = Lanes), then one by
// one (V = double).
template <class Point>
[[gnu::always_inline]] inline std::size_t for_each_point(std::size_t begin, std::size_t end,
                                                         Point&& point) {
    std::size_t i = begin;
    for (; i + kLanes <= end; i += kLanes) point.template operator()<Lanes>(i);
    for (; i < end; ++i) point.template operator()<double>(i);
    return i;
}

}  // namespace rozude::frc
