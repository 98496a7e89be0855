// Red-black SOR sweep and maximum residual of the toroidal Grad-Shafranov operator.
// Pure kernels: no state, no error values.
#include "rozude/math/sor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <type_traits>

namespace rozude::math {

namespace {

// Stencil coefficients shared by every node of one sweep.
struct Coefficients {
    double a;  // 1/dr^2
    double b;  // 1/dz^2
    double g;  // 2/dz^2 + 2/dr^2 (diagonal)
};

// Example: dr = 0.5 and dz = 0.25 give a = 4, b = 16 and g = 2·16 + 2·4 = 40; a reaches the nodes
// only through the radial weights built from it.
Coefficients coefficients(const StencilGrid& grid) {
    return {1.0 / (grid.dr * grid.dr), 1.0 / (grid.dz * grid.dz),
            2.0 / (grid.dz * grid.dz) + 2.0 / (grid.dr * grid.dr)};
}

// One colour of the sweep: nodes with (i + j) % 2 == parity.
ROZUDE_LANE_KERNEL void sor_pass(Field psi, ConstField rhs, const Coefficients& c,
                                 RadialWeights& weights, double omega, std::size_t parity) {
    // The update takes b, g, omega and 1 - omega; the radial terms come from `weights`, which
    // already hold the factor a.
    red_black_colour(psi, rhs, weights, parity, SorUpdate{c.b, c.g, omega, 1.0 - omega});
}

// The residual of gs_residual_max at one node (or four).
struct Residual {
    Coefficients c;

    template <class T>
    [[gnu::always_inline]] T operator()(const T& up, const T& mid, const T& down, const T& left,
                                        const T& right, const T& source, const T& outer,
                                        const T& inner) const {
        // One template serves both single nodes and groups of lanes, so each node's residual comes
        // from the same operations in the same grouping either way.
        return (((down + up) * c.b + outer * right) + inner * left) - mid * c.g - source;
    }
};

}  // namespace

void sor_red_black_sweep(Field psi, ConstField rhs, const StencilGrid& grid, double omega) {
    // The factor is checked before the small-grid return, so a bad omega throws even on a grid
    // with no interior.
    check_sor_factor(omega);
    // With fewer than three rows or columns there is no interior node, so the sweep leaves psi as
    // it is.
    if (grid.nz < 3 || grid.nr < 3) return;
    const Coefficients c = coefficients(grid);
    RadialWeights weights(grid, c.a);
    // Colour 0 goes first; in the five-point stencil its nodes have only colour-1 neighbours, so
    // the second pass reads the values the first one just wrote.
    sor_pass(psi, rhs, c, weights, omega, 0);
    sor_pass(psi, rhs, c, weights, omega, 1);
}

ROZUDE_LANE_KERNEL double gs_residual_max(ConstField psi, ConstField rhs, const StencilGrid& grid) {
    // A grid without interior nodes has residual 0.
    if (grid.nz < 3 || grid.nr < 3) return 0.0;
    const Coefficients c = coefficients(grid);
    RadialWeights weights(grid, c.a);
    // The maximum is exact whatever the order; a NaN v never replaces it (m < v is false).
    const Residual residual{c};
    // The lane loop keeps its maximum in largest_lanes and the tail keeps it in largest; the two
    // are merged after the last row.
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
        // The test keeps all kLanes nodes from j on inside the interior. With four lanes and nr =
        // 10, j = 1 covers 1..4 and j = 5 covers 5..8, and the tail finds nothing left.
        for (; j + kLanes < grid.nr; j += kLanes) {
            const Lanes v = abs_lanes(residual(load_lanes(up + j), load_lanes(mid + j),
                                               load_lanes(down + j), load_lanes(mid + j - 1),
                                               load_lanes(mid + j + 1), load_lanes(source + j),
                                               load_lanes(outer + j), load_lanes(inner + j)));
            // A NaN v makes the comparison false, so the old maximum stays.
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

ResidualMax::ResidualMax(const StencilGrid& grid) : nz_(grid.nz), nr_(grid.nr) {
    const Coefficients c = coefficients(grid);
    b_ = c.b;
    g_ = c.g;
}

ROZUDE_LANE_KERNEL void ResidualMax::row(const double* psi, const double* rhs,
                                         const SplitLayout& layout, const double* outer,
                                         const double* inner, std::size_t i) {
    // Border rows and grids without interior add nothing, so a caller may pass every row from 0 to
    // nz - 1.
    if (nz_ < 3 || nr_ < 3 || i < 1 || i + 1 >= nz_) return;
    // a is 0.0 because the residual never reads it; the radial factors arrive through outer and
    // inner.
    const Residual residual{Coefficients{0.0, b_, g_}};
    Lanes largest_lanes = largest_lanes_;
    double largest = largest_;
    // The maximum takes a node visited twice as once, and a NaN never (m < v is false).
    split_row_nodes(
        psi, rhs, layout, outer, inner, i,
        [&](std::size_t, const auto& centre, const auto& left, const auto& right, const auto& up,
            const auto& down, const auto& source, const auto& w_outer, const auto& w_inner)
            __attribute__((always_inline)) {
                const auto r = residual(up, centre, down, left, right, source, w_outer, w_inner);
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r)>, Lanes>) {
                    const Lanes v = abs_lanes(r);
                    largest_lanes = largest_lanes < v ? v : largest_lanes;
                } else {
                    largest = std::max(largest, std::fabs(r));
                }
            });
    // The maxima are carried over from row to row in the members until value() merges them.
    largest_lanes_ = largest_lanes;
    largest_ = largest;
}

// This can be read at any time; it folds the lanes into the scalar maximum without changing the
// running state.
double ResidualMax::value() const {
    double largest = largest_;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
        largest = std::max(largest, largest_lanes_[lane]);
    }
    return largest;
}

double gs_residual_max(const double* psi, const double* rhs, const SplitLayout& layout,
                       SplitWeights& weights, const StencilGrid& grid) {
    // A fresh accumulator starts each call at 0.
    ResidualMax largest(grid);
    for (std::size_t i = 1; i + 1 < grid.nz; ++i) {
        const double* outer = nullptr;
        const double* inner = nullptr;
        weights.row(i, outer, inner);
        largest.row(psi, rhs, layout, outer, inner, i);
    }
    return largest.value();
}

void check_sor_factor(double omega) {
    // The test is written negated so that a NaN omega fails it as well. For example, 1.0 passes
    // and 2.0 throws.
    if (!(std::isfinite(omega) && omega >= 1.0 && omega < 2.0)) {
        throw std::logic_error("omega must be finite and satisfy 1.0 <= omega < 2.0");
    }
}

SorUpdate sor_update(const StencilGrid& grid, double omega) {
    const Coefficients c = coefficients(grid);
    // With omega = 1 the second factor is 0, which gives plain Gauss-Seidel.
    return SorUpdate{c.b, c.g, omega, 1.0 - omega};
}

}  // namespace rozude::math
