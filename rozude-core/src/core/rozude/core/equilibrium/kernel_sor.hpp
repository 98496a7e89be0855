// The kernel's red-black SOR sweep of the toroidal Grad-Shafranov operator (R floored at 1e-10):
// its point update, written once for doubles and lanes, and the sweep that drives it.
#pragma once

#include <vector>

#include "rozude/base/grid.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The node update of the kernel SOR sweep: the new value of a node from its own, its four
// neighbours, its source term and the radial weights outer = F - M and inner = F + M of its
// column (F = 1/dr², M = 1/((R + R) dr), R floored at 1e-10). Called with doubles or with lanes,
// it does the same operations on both.
struct KernelSorUpdate {
    double e;  // 1/dz²
    double g;  // 2/dr² + 2/dz²
    double omega;
    double keep;  // 1 - omega

    KernelSorUpdate(const math::StencilGrid& view, double relaxation)
        : e(1.0 / (view.dz * view.dz)), g(2.0 / (view.dr * view.dr) + 2.0 / (view.dz * view.dz)),
          omega(relaxation), keep(1.0 - relaxation) {}

    template <class T>
    [[gnu::always_inline]] T operator()(const T& centre, const T& left, const T& right, const T& up,
                                        const T& down, const T& source, const T& outer,
                                        const T& inner) const {
        T t = inner * left + outer * right;
        t = e * up + t;
        t = e * down + t;
        return centre * keep + ((t - source) / g) * omega;
    }
};

// One red-black SOR sweep of the toroidal operator in place, R floored at 1e-10. The interior
// comes from psi's shape (nz, nr); omega is the caller's tested factor. Arrays that do not have
// the grid's shape are not swept.
void kernel_sor_sweep(std::vector<double>& psi, const std::vector<double>& rhs, const Grid& grid,
                      double omega);
// The same on views, for callers that keep the stencil view of their grid across sweeps.
void kernel_sor_sweep(math::Field psi, math::ConstField rhs, const math::StencilGrid& view,
                      double omega);

}  // namespace rozude::core
