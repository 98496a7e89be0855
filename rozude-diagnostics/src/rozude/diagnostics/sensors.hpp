// Magnetic flux-loop sensors: a fixed suite of 20 loops on an ellipse around the plasma,
// each reading the poloidal flux map by bilinear interpolation at its position.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "rozude/base/error.hpp"

namespace rozude::diagnostics {

inline constexpr std::size_t FLUX_LOOP_COUNT = 20;

// Read-only view of a two-dimensional float64 array [Z row, R column]. Strides are in bytes,
// so any memory layout (transposed, sliced, unaligned) is read without a copy.
struct FluxMapView {
    const unsigned char* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride_bytes = 0;
    std::ptrdiff_t col_stride_bytes = 0;

    double operator()(std::size_t row, std::size_t col) const {
        double value;
        std::memcpy(&value,
                    data + static_cast<std::ptrdiff_t>(row) * row_stride_bytes +
                        static_cast<std::ptrdiff_t>(col) * col_stride_bytes,
                    sizeof value);
        return value;
    }
};

// Position (R, Z) [m] of loop i (0 .. 19).
struct LoopPosition {
    double r_m;
    double z_m;
};
LoopPosition flux_loop_position(std::size_t i);

// The 20 loop readings of `psi` on the uniform grid of nr x nz nodes spanning the extents.
// Refuses nr or nz of 0 and a psi whose shape is not (nz, nr), before reading anything.
Result<std::array<double, FLUX_LOOP_COUNT>> measure_magnetics(const FluxMapView& psi,
                                                              std::uint64_t nr, std::uint64_t nz,
                                                              double r_min, double r_max,
                                                              double z_min, double z_max);

}  // namespace rozude::diagnostics
