// Red-black SOR sweep and maximum residual of the toroidal Grad-Shafranov operator, and the
// two-axis gradient of a grid field. Pure kernels: no state, no error values.
#include "rozude/math/sor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace rozude::math {

namespace {

// Stencil coefficients shared by every node of one sweep.
struct Coefficients {
    double a;  // 1/dr^2
    double b;  // 1/dz^2
    double g;  // 2/dz^2 + 2/dr^2 (diagonal)
};

Coefficients coefficients(const StencilGrid& grid) {
    return {1.0 / (grid.dr * grid.dr), 1.0 / (grid.dz * grid.dz),
            2.0 / (grid.dz * grid.dz) + 2.0 / (grid.dr * grid.dr)};
}

// One colour of the sweep: nodes with (i + j) % 2 == parity.
ROZUDE_LANE_KERNEL void sor_pass(Field psi, ConstField rhs, const Coefficients& c,
                                 RadialWeights& weights, double omega, std::size_t parity) {
    const double keep = 1.0 - omega;
    red_black_colour(psi, rhs, weights, parity,
                     [&](const auto& centre, const auto& left, const auto& right, const auto& up,
                         const auto& down, const auto& source, const auto& outer,
                         const auto& inner) {
                         auto s = ((up + down) * c.b + right * outer) + left * inner;
                         s = s - source;
                         return (s / c.g) * omega + centre * keep;
                     });
}

}  // namespace

void sor_red_black_sweep(Field psi, ConstField rhs, const StencilGrid& grid, double omega) {
    if (!(std::isfinite(omega) && omega >= 1.0 && omega < 2.0)) {
        throw std::logic_error("omega must be finite and satisfy 1.0 <= omega < 2.0");
    }
    if (grid.nz < 3 || grid.nr < 3) return;
    const Coefficients c = coefficients(grid);
    RadialWeights weights(grid, c.a);
    sor_pass(psi, rhs, c, weights, omega, 0);
    sor_pass(psi, rhs, c, weights, omega, 1);
}

ROZUDE_LANE_KERNEL double gs_residual_max(ConstField psi, ConstField rhs, const StencilGrid& grid) {
    if (grid.nz < 3 || grid.nr < 3) return 0.0;
    const Coefficients c = coefficients(grid);
    RadialWeights weights(grid, c.a);
    // The maximum is exact whatever the order; a NaN v never replaces it (m < v is false).
    auto residual = [&](const auto& up, const auto& mid, const auto& down, const auto& left,
                        const auto& right, const auto& source, const auto& outer,
                        const auto& inner) {
        return (((down + up) * c.b + outer * right) + inner * left) - mid * c.g - source;
    };
    Lanes largest_lanes = splat(0.0);
    double largest = 0.0;
    for (std::size_t i = 1; i + 1 < grid.nz; ++i) {
        const double* up = psi.row(i - 1);
        const double* mid = psi.row(i);
        const double* down = psi.row(i + 1);
        const double* source = rhs.row(i);
        const double* outer = nullptr;
        const double* inner = nullptr;
        weights.row(i, outer, inner);
        std::size_t j = 1;
        for (; j + kLanes < grid.nr; j += kLanes) {
            const Lanes v = abs_lanes(residual(load_lanes(up + j), load_lanes(mid + j),
                                               load_lanes(down + j), load_lanes(mid + j - 1),
                                               load_lanes(mid + j + 1), load_lanes(source + j),
                                               load_lanes(outer + j), load_lanes(inner + j)));
            largest_lanes = largest_lanes < v ? v : largest_lanes;
        }
        for (; j + 1 < grid.nr; ++j) {
            const double v = std::fabs(residual(up[j], mid[j], down[j], mid[j - 1], mid[j + 1],
                                                source[j], outer[j], inner[j]));
            largest = std::max(largest, v);
        }
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        largest = std::max(largest, largest_lanes[lane]);
    }
    return largest;
}

Gradient2D gradient_2d(ConstField field, double dr, double dz) {
    const std::size_t p = field.rows;
    const std::size_t q = field.cols;
    Gradient2D out{std::vector<double>(p * q), std::vector<double>(p * q)};
    const double two_dz = dz + dz;
    const double two_dr = dr + dr;
    for (std::size_t i = 0; i < p; ++i) {
        // Along Z: one-sided on the first and last row, central in between.
        const double* hi = field.row(i + 1 < p ? i + 1 : i);
        const double* lo = field.row(i > 0 ? i - 1 : i);
        const double step = (i == 0 || i + 1 == p) ? dz : two_dz;
        double* gz = out.d_dz.data() + i * q;
        for (std::size_t j = 0; j < q; ++j) gz[j] = (hi[j] - lo[j]) / step;

        // Along R: the same over the columns of the row.
        const double* f = field.row(i);
        double* gr = out.d_dr.data() + i * q;
        gr[0] = (f[1] - f[0]) / dr;
        for (std::size_t j = 1; j + 1 < q; ++j) gr[j] = (f[j + 1] - f[j - 1]) / two_dr;
        gr[q - 1] = (f[q - 1] - f[q - 2]) / dr;
    }
    return out;
}

}  // namespace rozude::math
