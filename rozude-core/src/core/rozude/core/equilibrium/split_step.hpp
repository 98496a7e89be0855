// The fused inner step of the equilibrium iteration: the kernel SOR sweep, the Dirichlet ring and
// the relaxation in one pass over fluxes stored by colour.
//
// Its plain reference. The step gives bit for bit what PlainStep (plain_step.hpp) gives with the
// linear source update, one kernel_sor_sweep (kernel_sor.hpp: KernelSorUpdate driven by
// math::red_black_colour), the ring reset and the row-major relaxation. The native test
// tests/native/core/test_equilibrium.cpp (solve_matches_a_plain_iteration) writes that iteration
// out node by node on row-major arrays and compares flux, current density, axis, x-point,
// residual and iteration count with the solve over odd and even counts, rows shorter than one
// group of lanes and an under-relaxed iteration; fused_steps_match_plain_step drives this step
// and PlainStep side by side, also from fluxes whose candidates overflow to infinity and NaN.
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
// The layout (math::SplitLayout): each row holds its even columns, then its odd columns. A node of
// one colour reads only nodes of the other, so the neighbours of consecutive nodes of a colour are
// consecutive values, read and written without shuffling. Every node takes the operations of
// kernel_sor_sweep on the row-major flux, so the values are the same bit for bit.
//
// The sweep reads the flux psi and never writes it: the first colour takes its old values and
// its neighbours from psi and puts its candidates into a buffer of its own, the second colour
// takes its old values from psi and its neighbours (the first colour's candidates) from that
// buffer, which is what the in-place sweep of a copy of psi reads. Each node is relaxed as soon as
// its candidate is known, into a third buffer that becomes the next flux, so psi can stay the best
// flux without a copy.
#pragma once

#include <cstdint>

#include "rozude/core/equilibrium/kernel_sor.hpp"
#include "rozude/core/equilibrium/split_flux.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The step for the linear profiles without a particle current, with the kernel SOR sweep, on a
// grid whose radius mesh repeats one row (stencil view with row stride 0). A red-black sweep of
// the toroidal operator, the reset of the candidate's outer ring to the vacuum flux and the
// relaxation next_psi = candidate w + psi (1 - w) run row by row; the changes |candidate - psi|
// of a finished row are added to their sum by the sweep of the rows after it.
//
// The scaling of the new density to the target current is left to the sweep, which forms each
// node's source term where it reads it: (R (-mu0)) (J scale), with scale 0 for a zeroed map
// (every J is finite and at least +0, so J 0 is the +0 of a zeroed map). The step keeps the density
// before that scaling until finish() applies the last one.
class SplitStep final : public SplitFluxStep {
public:
    // Takes over the kernel's current psi, which becomes the first flux and the best one.
    explicit SplitStep(const StepInputs& inputs);

    Result<StepOutcome> run(const FluxLevels& levels) override;
    std::int64_t work_per_node() const override { return 1; }

private:
    KernelSorUpdate update_;
    // Radial weights F - M and F + M and R (-mu0) of the columns, in the positions of a row.
    math::AlignedValues outer_;
    math::AlignedValues inner_;
    math::AlignedValues r_mu0_;
    math::AlignedValues row_changes_;  // changes |candidate - psi| of three rows
    math::AlignedValues candidate_;    // the first colour's candidate values and the ring
};

}  // namespace rozude::core
