// The inner step of the equilibrium iteration with the kernel SOR sweep, on a candidate flux
// whose rows are stored by colour: each row holds its even columns (0, 2, 4, ...) followed by
// its odd columns. A node of one colour reads only nodes of the other, so the neighbours of
// four consecutive nodes of a colour are four consecutive values, read and written without
// shuffling. Every node takes the operations of kernel_sor_sweep on the row-major flux, so the
// values are the same bit for bit.
#pragma once

#include <cstddef>
#include <limits>
#include <vector>

#include "rozude/core/equilibrium/axis.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// Positions of the colour-split layout of an (nz, nr) field.
struct SplitRows {
    std::size_t nz = 0;
    std::size_t nr = 0;
    std::size_t even_count = 0;  // (nr + 1) / 2 even columns, then nr / 2 odd ones

    SplitRows(std::size_t rows, std::size_t cols)
        : nz(rows), nr(cols), even_count((cols + 1) / 2) {}
    // Offset of column j within a row.
    std::size_t column(std::size_t j) const { return (j & 1) != 0 ? even_count + j / 2 : j / 2; }
    std::size_t index(std::size_t i, std::size_t j) const { return i * nr + column(j); }
};

// Row-major values into the split layout (both nz * nr values, distinct buffers).
void split_rows(const double* natural, double* split, const SplitRows& layout);

// What the relaxation of one inner step found.
struct SplitRelaxation {
    bool candidate_finite = true;  // every candidate value (after the boundary reset) finite
    bool psi_finite = true;        // every relaxed value finite
    double change = 0.0;           // sum of |candidate - psi| over the nodes in row-major order
    // The first node (row-major index) of the largest relaxed value, NaN never taken; node 0
    // with -infinity when no value exceeds -infinity.
    std::size_t axis_node = 0;
    double axis_value = -std::numeric_limits<double>::infinity();
};

// One inner step on a grid whose radius mesh repeats one row (row stride 0): a red-black sweep
// of the toroidal operator (R floored at 1e-10, omega untested) on the split candidate, the
// reset of its outer ring to the vacuum flux, and the relaxation next_psi = candidate w +
// psi (1 - w), after which the candidate holds next_psi in the split layout. The three run row
// by row one behind the other, each row relaxed once no part of the sweep reads it any more;
// psi stays as it is. The source term of a node is formed where the sweep reads it, from the
// row-major current density: (R (-mu0)) (J scale), or (R (-mu0)) 0 without scaled_map.
class SplitKernelStep {
  public:
    SplitKernelStep(const math::StencilGrid& view, double omega, double mu0);
    SplitRelaxation run(double* candidate, const double* current, double scale, bool scaled_map,
                        const double* psi, double* next_psi, const double* vacuum, double w);

  private:
    SplitRows layout_;
    KernelSorUpdate update_;
    // Radial weights of the even and of the odd columns, indexed as the split row.
    std::vector<double> outer_;
    std::vector<double> inner_;
    std::vector<double> r_mu0_;  // R (-mu0) of the columns, indexed as the split row
    std::vector<double> row_changes_;  // the step's buffer for one row of changes
};

}  // namespace rozude::core
