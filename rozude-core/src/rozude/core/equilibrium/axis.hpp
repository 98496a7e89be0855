// Grid operations of the equilibrium besides the source update: magnetic axis, x-point,
// poloidal field, and the Jacobi and kernel SOR relaxation sweeps.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// Node of largest flux, row by row from -infinity; only a strictly greater value replaces the
// maximum, so the first of equal maxima wins and NaN is never taken. Needs non-empty axes.
struct MagneticAxis {
    double r = 0.0;
    double z = 0.0;
    double psi = 0.0;  // the raw maximum
};
MagneticAxis find_magnetic_axis(const std::vector<double>& psi, const Grid& grid);

// The same search spread over lanes: lane l of take's k-th call (k = 0, 1, ...) sees node
// first + k * stride + l; each lane keeps its first strict maximum (NaN never taken) and the
// call that brought it.
struct LaneMaximum {
    static constexpr double kNone = -1.0;
    LaneMaximum(std::size_t first_node, std::size_t node_stride);
    // The lanes' next values; `call` holds k in every lane.
    void take(const math::Lanes& v, const math::Lanes& call) {
        const auto greater = v > best;
        best = greater ? v : best;
        where = greater ? call : where;
    }
    math::Lanes best;
    math::Lanes where;
    std::size_t first;
    std::size_t stride;
};
// The axis from lanes that together saw the nodes 0 to done - 1 of psi's (nz, nr) grid, and the
// nodes from done to count - 1 taken one by one.
MagneticAxis first_maximum(std::initializer_list<const LaneMaximum*> lanes,
                           const std::vector<double>& psi, std::size_t done, std::size_t count,
                           const Grid& grid);

// The node of weakest flux gradient among those with Z < z_min / 2 (first strict minimum).
struct XPoint {
    double r = 0.0;
    double z = 0.0;
    double psi = 0.0;
};
Result<XPoint> find_x_point(const std::vector<double>& psi, const Grid& grid, double z_min);

// The rows of the x-point search region: for each row whether all, none or some of its nodes
// have Z < z_min / 2. Formed once for a grid; a mesh zz without shape (nz, nr) gives none.
struct XPointRegion {
    static constexpr unsigned char kNone = 0;
    static constexpr unsigned char kAll = 1;
    static constexpr unsigned char kSome = 2;
    std::vector<unsigned char> rows;
};
XPointRegion x_point_region(const Grid& grid, double z_min);

// find_x_point with the region of x_point_region(grid, z_min). With psi_known_finite the
// caller vouches that psi holds only finite values, and their scan is left out.
Result<XPoint> find_x_point(const std::vector<double>& psi, const Grid& grid, double z_min,
                            const XPointRegion& region, bool psi_known_finite);

// B_R = -(1/R) dpsi/dZ, B_Z = (1/R) dpsi/dR, with R floored at 1e-6 inside the factor.
struct PoloidalField {
    std::vector<double> b_r;
    std::vector<double> b_z;
};
Result<PoloidalField> compute_b_field(const std::vector<double>& psi, const Grid& grid);

// One Jacobi sweep of the Cartesian five-point Poisson operator with spacing h in both
// directions; returns the new flux (a plain copy without interior).
std::vector<double> jacobi_sweep(const std::vector<double>& psi, const std::vector<double>& rhs,
                                 std::size_t nz, std::size_t nr, double h);
// The same into `out` (resized to psi's size), for callers that alternate two buffers.
// jacobi_interior writes only the interior of `out`, whose border the caller keeps equal to
// psi's (a sweep never changes the border).
void jacobi_interior(std::vector<double>& out, const std::vector<double>& psi,
                     const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h);
void jacobi_sweep_into(std::vector<double>& out, const std::vector<double>& psi,
                       const std::vector<double>& rhs, std::size_t nz, std::size_t nr, double h);

// The node update of the kernel SOR sweep: the new value of a node from its own, its four
// neighbours, its source term and the radial weights outer = F - M and inner = F + M of its
// column (F = 1/dr², M = 1/((R + R) dr), R floored at 1e-10). Called with doubles or with lanes,
// it does the same operations on both.
struct KernelSorUpdate {
    double e;      // 1/dz²
    double g;      // 2/dr² + 2/dz²
    double omega;
    double keep;   // 1 - omega

    KernelSorUpdate(const math::StencilGrid& view, double relaxation)
        : e(1.0 / (view.dz * view.dz)),
          g(2.0 / (view.dr * view.dr) + 2.0 / (view.dz * view.dz)),
          omega(relaxation),
          keep(1.0 - relaxation) {}

    template <class T>
    [[gnu::always_inline]] T operator()(const T& centre, const T& left, const T& right,
                                        const T& up, const T& down, const T& source,
                                        const T& outer, const T& inner) const {
        T t = inner * left + outer * right;
        t = e * up + t;
        t = e * down + t;
        return centre * keep + ((t - source) / g) * omega;
    }
};

// One red-black SOR sweep of the toroidal operator in place, R floored at 1e-10. The interior
// comes from psi's shape (nz, nr); omega is the caller's tested factor.
void kernel_sor_sweep(std::vector<double>& psi, const std::vector<double>& rhs, const Grid& grid,
                      double omega);
// The same on views, for callers that keep the stencil view of their grid across sweeps.
void kernel_sor_sweep(math::Field psi, math::ConstField rhs, const math::StencilGrid& view,
                      double omega);
// The stencil view of a grid with rr of shape (nz, nr) and non-empty axes. When every row of
// rr is bitwise the same, the view reads the first row for all rows, so that per-column
// weights are formed once per sweep instead of once per node (same values).
math::StencilGrid stencil_of(const Grid& grid);

}  // namespace rozude::core
