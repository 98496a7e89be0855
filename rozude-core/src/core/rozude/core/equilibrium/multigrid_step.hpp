// The fused inner step of the equilibrium iteration with the multigrid cycle: the source term,
// one V-cycle and the relaxation on fluxes stored by colour, the multigrid's levels kept from one
// step to the next.
//
// Its plain reference. The step gives bit for bit what PlainStep (plain_step.hpp) gives with the
// linear source update, one math::multigrid_solve cycle with tolerance 0 (whose residuals only
// decide a convergence report that the step ignores, so the step runs the cycle alone), the ring
// reset and the row-major relaxation. The multigrid stores every level by colour
// (math::MultigridLevels) with the values of the row-major cycle; the source term is
// (R (-mu0)) (J scale), the product that fill_source_term forms from the scaled density, with
// scale 0 for a zeroed map as in SplitStep. The native test tests/native/core/test_equilibrium.cpp
// (fused_steps_match_plain_step) drives this step and PlainStep side by side.
#pragma once

#include <cstdint>

#include "rozude/core/equilibrium/split_flux.hpp"
#include "rozude/math/multigrid.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The step for the linear profiles without a particle current, with one multigrid cycle, on a
// grid whose radius mesh repeats one row (stencil view with row stride 0).
class MultigridStep final : public SplitFluxStep {
public:
    // Takes over the kernel's current psi, which becomes the first flux and the best one.
    explicit MultigridStep(const StepInputs& inputs);

    Result<StepOutcome> run(const FluxLevels& levels) override;
    // A cycle costs about ten sweeps.
    std::int64_t work_per_node() const override { return 10; }

private:
    math::MultigridLevels levels_;
    math::AlignedValues r_mu0_;        // R (-mu0) of the columns, in the positions of a row
    math::AlignedValues rhs_;          // the source term of the density, in the layout
    math::AlignedValues row_changes_;  // changes |candidate - psi| of two rows
};

}  // namespace rozude::core
