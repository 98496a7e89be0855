// Magnetic flux-loop sensors: a fixed suite of 20 loops on an ellipse around the plasma,
// each reading the poloidal flux map by bilinear interpolation at its position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rozude/base/error.hpp"
#include "rozude/base/strided.hpp"

namespace rozude::diagnostics {

inline constexpr std::size_t FLUX_LOOP_COUNT = 20;

// Position (R, Z) [m] of loop i (0 .. 19).
struct LoopPosition {
    double r_m;
    double z_m;
};
LoopPosition flux_loop_position(std::size_t i);

// The 20 loop readings of `psi` on the uniform grid of nr x nz nodes spanning the extents.
// Refuses nr or nz of 0 and a psi whose shape is not (nz, nr), before reading anything.
Result<std::array<double, FLUX_LOOP_COUNT>> measure_magnetics(const StridedMatrix& psi,
                                                              std::uint64_t nr, std::uint64_t nz,
                                                              double r_min, double r_max,
                                                              double z_min, double z_max);

}  // namespace rozude::diagnostics
