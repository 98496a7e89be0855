// The inner step of the equilibrium's Picard iteration behind one interface: the current density
// rebuilt from the flux, the inner solve, the Dirichlet ring and the relaxation of the flux.
#pragma once

#include <cstdint>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"
#include "rozude/core/equilibrium/kernel.hpp"
#include "rozude/core/equilibrium/magnetic_axis.hpp"
#include "rozude/core/equilibrium/source_update.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The guarded flux levels of one iteration, which normalise the flux for the source update.
struct FluxLevels {
    double axis = 0.0;      // psi_axis
    double boundary = 0.0;  // psi_boundary
};

// What one step found in its relaxation.
struct StepOutcome {
    bool candidate_finite = true;  // every candidate value (after the ring reset) finite
    bool psi_finite = true;        // every relaxed value finite
    double change = 0.0;           // sum of |candidate - psi| over the nodes in row-major order
    MagneticAxis axis;             // the magnetic axis of the relaxed flux
};

// What a step works on and reads, fixed for one solve; all of it outlives the step.
struct StepInputs {
    RozudeKernel& kernel;               // psi relaxed and j_phi replaced by every step
    const std::vector<double>& vacuum;  // the coils' flux: the Dirichlet values of the ring
    const SourceUpdate& sources;        // the current density from the flux
    const math::StencilGrid& view;      // the grid as the sweeps read it
};

// One Picard step from the kernel's flux psi:
//   1. source update: j_phi rebuilt from psi and the levels (blended with a particle current
//      when the kernel has one),
//   2. inner solve on a candidate that starts as a copy of psi,
//   3. reset of the candidate's outer ring to the vacuum flux,
//   4. relaxation psi <- candidate w + psi (1 - w), with the sum of |candidate - psi|.
// The implementations differ in how they run, never in the values they produce.
class InnerStep {
public:
    virtual ~InnerStep() = default;

    // `psi` is the kernel's flux bound to its grid; the step relaxes those values in place and
    // the caller records the outcome's psi_finite in the field. A failing source update or blend
    // ends the step with nothing but j_phi changed. With a candidate that is not finite, psi is
    // left unspecified: the solve puts its best flux back.
    virtual Result<StepOutcome> run(const GridField& psi, const FluxLevels& levels) = 0;

    // Whatever the step still owes the kernel's state, done once when the iteration has ended,
    // on every exit.
    virtual void finish() = 0;

    // The work of one run per grid node, in sweeps of the kernel SOR update: how the iteration
    // weighs its polls of the caller's Interrupt.
    virtual std::int64_t work_per_node() const = 0;
};

}  // namespace rozude::core
