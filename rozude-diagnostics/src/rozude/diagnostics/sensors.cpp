// Magnetic flux-loop sensors: a fixed suite of 20 loops on an ellipse around the plasma,
// each reading the poloidal flux map by bilinear interpolation at its position.
#include "rozude/diagnostics/sensors.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::diagnostics {

LoopPosition flux_loop_position(std::size_t i) {
    // The angle step is 2π/19 for 20 loops, so the last loop sits on the first one.
    const double a = (static_cast<double>(i) * 6.283185307179586) / 19.0;
    return {std::cos(a) * 3.5 + 6.0, std::sin(a) * 6.3};
}

Result<std::array<double, FLUX_LOOP_COUNT>> measure_magnetics(const StridedMatrix& psi,
                                                              std::uint64_t nr, std::uint64_t nz,
                                                              double r_min, double r_max,
                                                              double z_min, double z_max) {
    if (nr == 0 || nz == 0) {
        return argument_refused("measure_magnetics requires nr >= 1 and nz >= 1, got nr=" +
                                std::to_string(nr) + ", nz=" + std::to_string(nz));
    }
    // The readings use nodes up to (nz - 1, nr - 1): a smaller map is refused, a larger one is read
    // in its first nz rows and nr columns.
    if (psi.rows < nz || psi.cols < nr) {
        return argument_refused("measure_magnetics psi shape mismatch: expected " +
                                format_shape(nz, nr) + ", got " + format_shape(psi.rows, psi.cols));
    }
    // Both counts are at most array dimensions now, so they fit in a signed 64-bit index.
    const auto last_r = static_cast<std::int64_t>(nr) - 1;
    const auto last_z = static_cast<std::int64_t>(nz) - 1;
    const double dr = (r_max - r_min) / static_cast<double>(nr - 1);
    const double dz = (z_max - z_min) / static_cast<double>(nz - 1);

    std::array<double, FLUX_LOOP_COUNT> readings{};
    for (std::size_t i = 0; i < FLUX_LOOP_COUNT; ++i) {
        const LoopPosition loop = flux_loop_position(i);
        const double fr = (loop.r_m - r_min) / dr;
        const double fz = (loop.z_m - z_min) / dz;
        const std::int64_t ir = sat_i64(fr);
        const std::int64_t iz = sat_i64(fz);
        if (ir >= 0 && ir < last_r && iz >= 0 && iz < last_z) {
            const double tr = (loop.r_m - (static_cast<double>(ir) * dr + r_min)) / dr;
            const double tz = (loop.z_m - (static_cast<double>(iz) * dz + z_min)) / dz;
            const auto r0 = static_cast<std::size_t>(ir);
            const auto z0 = static_cast<std::size_t>(iz);
            const double w00 = (1.0 - tr) * (1.0 - tz);
            const double w01 = tr * (1.0 - tz);
            const double w10 = (1.0 - tr) * tz;
            const double w11 = tr * tz;
            readings[i] = ((w00 * psi(z0, r0) + w01 * psi(z0, r0 + 1)) + w10 * psi(z0 + 1, r0)) +
                          w11 * psi(z0 + 1, r0 + 1);
        } else {
            // Outside the interior cells: the nearest node at the truncated indices, no
            // interpolation.
            const auto row = static_cast<std::size_t>(std::clamp<std::int64_t>(iz, 0, last_z));
            const auto col = static_cast<std::size_t>(std::clamp<std::int64_t>(ir, 0, last_r));
            readings[i] = psi(row, col);
        }
    }
    return readings;
}

}  // namespace rozude::diagnostics
