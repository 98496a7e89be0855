// Jacobi sweep of the Cartesian five-point Poisson operator: the initial relaxation of the
// equilibrium's flux outside profile mode.
#include "rozude/core/equilibrium/jacobi_sweep.hpp"

#include "rozude/math/lanes.hpp"

namespace rozude::core {

// Each interior node becomes the mean of its four neighbours minus source·h²/4, read only from
// psi, so the border of out and any row below three columns stay untouched.
ROZUDE_LANE_KERNEL void jacobi_interior(std::vector<double>& out, const std::vector<double>& psi,
                                        const std::vector<double>& rhs, std::size_t nz,
                                        std::size_t nr, double h) {
    // Arrays that do not cover nz x nr are left as they are rather than read out of bounds.
    if (nz < 3 || nr < 3 || psi.size() / nz < nr || rhs.size() / nz < nr || out.size() / nz < nr) {
        return;
    }
    const double h2 = h * h;
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        const double* up = psi.data() + (i - 1) * nr;
        const double* mid = psi.data() + i * nr;
        const double* down = psi.data() + (i + 1) * nr;
        const double* source = rhs.data() + i * nr;
        double* target = out.data() + i * nr;
        std::size_t j = 1;
        // j + kLanes < nr keeps the block's last right neighbour at column nr - 1 at most; the
        // scalar loop then finishes columns up to nr - 2.
        for (; j + math::kLanes < nr; j += math::kLanes) {
            using math::load_lanes;
            // The sum keeps the scalar loop's order (down, up, left, right), so both paths give
            // the same values.
            math::store_lanes(target + j, ((((load_lanes(down + j) + load_lanes(up + j)) +
                                             load_lanes(mid + j - 1)) +
                                            load_lanes(mid + j + 1)) -
                                           load_lanes(source + j) * h2) *
                                              0.25);
        }
        for (; j + 1 < nr; ++j) {
            target[j] = ((((down[j] + up[j]) + mid[j - 1]) + mid[j + 1]) - source[j] * h2) * 0.25;
        }
    }
}

void jacobi_sweep_into(std::vector<double>& out, const std::vector<double>& psi,
                       const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h) {
    // The copy sizes out and supplies the unchanged border.
    out = psi;
    jacobi_interior(out, psi, rhs, nz, nr, h);
}

std::vector<double> jacobi_sweep(const std::vector<double>& psi, const std::vector<double>& rhs,
                                 std::size_t nz, std::size_t nr, double h) {
    std::vector<double> out;
    jacobi_sweep_into(out, psi, rhs, nz, nr, h);
    return out;
}

}  // namespace rozude::core
