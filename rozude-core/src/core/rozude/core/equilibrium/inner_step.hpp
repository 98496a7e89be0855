// The inner step of the equilibrium's Picard iteration behind one interface: the x-point of the
// flux, the current density rebuilt from it, the inner solve, the Dirichlet ring, the relaxation
// of the flux and the best flux seen.
#pragma once

#include <cstdint>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/core/equilibrium/grid_field.hpp"
#include "rozude/core/equilibrium/kernel.hpp"
#include "rozude/core/equilibrium/magnetic_axis.hpp"
#include "rozude/core/equilibrium/source_update.hpp"
#include "rozude/core/equilibrium/x_point.hpp"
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
    RozudeKernel& kernel;               // psi and j_phi: the flux and density of the solve
    GridField& psi;                     // kernel.psi bound to the grid
    const std::vector<double>& vacuum;  // the coils' flux: the Dirichlet values of the ring
    const SourceUpdate& sources;        // the current density from the flux
    const math::StencilGrid& view;      // the grid as the sweeps read it
};

// A step takes the flux over from kernel.psi when it is built and holds it, in whatever layout
// it works on, until finish() puts it back. One Picard step from that flux:
//   1. source update: j_phi rebuilt from psi and the levels (blended with a particle current
//      when the kernel has one),
//   2. inner solve on a candidate that starts as a copy of psi,
//   3. reset of the candidate's outer ring to the vacuum flux,
//   4. relaxation psi <- candidate w + psi (1 - w), with the sum of |candidate - psi|.
// The implementations differ in how they run, never in the values they produce.
class InnerStep {
public:
    virtual ~InnerStep() = default;

    // find_x_point on the flux: the same tests, texts and result. The step may keep the last
    // x-point as the hint of the next search.
    virtual Result<XPoint> x_point(double z_min, const XPointRegion& region) = 0;

    // One step with the levels of the iteration. A failing source update or blend ends the step
    // with the flux and the last density unchanged. With a candidate that is not finite, the flux
    // is left as it was: the solve then takes the best flux.
    virtual Result<StepOutcome> run(const FluxLevels& levels) = 0;

    // The flux becomes the best one seen; take_best() makes it the flux again. Until the first
    // keep_best() the best flux is the one the step started from.
    virtual void keep_best() = 0;
    virtual void take_best() = 0;

    // Once when the iteration has ended, on every exit: kernel.psi holds the flux (bound to the
    // grid in `psi`, with its finiteness) and kernel.j_phi the last density in full.
    virtual void finish() = 0;

    // The work of one run per grid node, in sweeps of the kernel SOR update: how the iteration
    // weighs its polls of the caller's Interrupt.
    virtual std::int64_t work_per_node() const = 0;
};

}  // namespace rozude::core
