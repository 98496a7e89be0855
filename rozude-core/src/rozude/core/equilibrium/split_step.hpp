// The fused inner step of the equilibrium iteration: the kernel SOR sweep, the Dirichlet ring and
// the relaxation in one pass over a candidate stored by colour.
//
// Its plain reference. The step gives bit for bit what PlainStep (plain_step.hpp) gives with the
// linear source update, one kernel_sor_sweep (kernel_sor.hpp: KernelSorUpdate driven by
// math::red_black_colour), the ring reset and the row-major relaxation. The native test
// tests/native/core/test_equilibrium.cpp (solve_matches_a_plain_iteration) writes that iteration
// out node by node on row-major arrays and compares flux, current density, axis, x-point,
// residual and iteration count with the solve over odd and even counts, rows shorter than one
// group of lanes and an under-relaxed iteration.
//
// One operator, several operation orders. The five-point toroidal operator is evaluated in three
// places with different groupings of its sums. Floating-point addition is not associative, so the
// groupings give different last bits, and each is fixed by the result it belongs to:
//   - KernelSorUpdate, here and in kernel_sor_sweep: t = (F + M) left + (F - M) right, then
//     E up + t, then E down + t, R floored at 1e-10, diagonal 2/dr² + 2/dz². The equilibrium's
//     flux is defined by it; this step and the test above hold it.
//   - math::sor_red_black_sweep, the multigrid smoother and the profile-mode sweeps:
//     ((up + down) B + right (A - K)) + left (A + K), R not floored, diagonal 2/dz² + 2/dr².
//     tests/native/math/test_sor.cpp checks a node of it bit for bit.
//   - the residuals, math::gs_residual_max and the multigrid's fine residual, each with its own
//     grouping; the multigrid's stopping decisions, and so its cycle counts, follow their bits.
// Code that evaluates the operator anew copies the order of the result it must reproduce.
//
// The layout: each row holds its even columns (0, 2, 4, ...) followed by its odd columns. A node
// of one colour reads only nodes of the other, so the neighbours of four consecutive nodes of a
// colour are four consecutive values, read and written without shuffling. Every node takes the
// operations of kernel_sor_sweep on the row-major flux, so the values are the same bit for bit.
#pragma once

#include <cstddef>
#include <vector>

#include "rozude/core/equilibrium/current_scaling.hpp"
#include "rozude/core/equilibrium/inner_step.hpp"
#include "rozude/core/equilibrium/kernel_sor.hpp"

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

// The step for the linear profiles without a particle current, with the kernel SOR sweep, on a
// grid whose radius mesh repeats one row (stencil view with row stride 0). A red-black sweep of
// the toroidal operator on the split candidate, the reset of its outer ring to the vacuum flux
// and the relaxation next_psi = candidate w + psi (1 - w) run row by row one behind the other,
// each row relaxed once no part of the sweep reads it any more; the candidate then holds next_psi
// in the split layout, and next_psi becomes psi when the candidate was finite.
//
// The scaling of the new density to the target current is left to the sweep, which forms each
// node's source term where it reads it: (R (-mu0)) (J scale), or (R (-mu0)) 0 for a zeroed map.
// j_phi holds the density before that scaling until finish() applies the last one.
class SplitStep final : public InnerStep {
public:
    // Builds on the kernel's current psi, which becomes the first candidate.
    explicit SplitStep(const StepInputs& inputs);

    Result<StepOutcome> run(const GridField& psi, const FluxLevels& levels) override;
    // Scales j_phi, the last density, to the target current.
    void finish() override;
    std::int64_t work_per_node() const override { return 1; }

private:
    StepInputs in_;
    SplitRows layout_;
    KernelSorUpdate update_;
    // Radial weights of the even and of the odd columns, indexed as the split row.
    std::vector<double> outer_;
    std::vector<double> inner_;
    std::vector<double> r_mu0_;        // R (-mu0) of the columns, indexed as the split row
    std::vector<double> row_changes_;  // one row of changes |candidate - psi|
    std::vector<double> candidate_;    // split layout
    std::vector<double> next_psi_;     // row-major
    std::vector<double> next_j_phi_;
    CurrentScaling pending_;  // the scaling the density in j_phi still waits for
};

}  // namespace rozude::core
