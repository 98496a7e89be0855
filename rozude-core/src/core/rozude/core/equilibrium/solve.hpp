// Free-boundary Grad-Shafranov equilibrium of one kernel: validation, set-up from the vacuum
// flux and a Gaussian current, Picard iteration with an inner SOR or multigrid solve, finish.
#pragma once

#include <cstdint>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/core/equilibrium/kernel.hpp"

namespace rozude::core {

struct EquilibriumResult {
    bool converged = false;
    std::uint64_t iterations = 0;
    double residual = 0.0;
    double axis_r = 0.0;
    double axis_z = 0.0;
    double x_point_r = 0.0;
    double x_point_z = 0.0;
    double psi_axis = 0.0;
    double psi_boundary = 0.0;
    double solve_time_ms = 0.0;
};

// "EquilibriumResult(converged=true, iters=12, residual=1.50e-7)".
std::string equilibrium_result_repr(const EquilibriumResult& result);

// Solves on the kernel's grid and stores flux, current density, field, axis, x-point and the
// guarded axis and boundary flux. Failures before the vacuum flux change nothing; later ones
// leave the flux and current density of the step reached (and the best flux on divergence)
// while the other results keep the values of the last successful solve.
// `stop` is polled between the coils of the vacuum flux, groups of sweeps of the initial
// relaxation and the iterations: an interrupted solve (Interrupted) ends like a failed one.
// A grid whose work arrays (solve_work_bytes besides the kernel's own) cannot be held in memory
// is refused with AllocationFailure (grid_refusal) before anything changes.
Result<EquilibriumResult> solve_equilibrium(RozudeKernel& kernel,
                                            Interrupt& stop = Interrupt::never());

// What a solve of the kernel holds at its peak beside the kernel's own arrays, with its grid and
// inner solver; sizes beyond 64 bits count as the largest.
std::uint64_t solve_work_bytes(const RozudeKernel& kernel);

// False after a solve that failed once it had rewritten the flux, until the next successful
// solve: psi then no longer belongs to the stored psi_axis and psi_boundary.
bool flux_normalisation_current(const RozudeKernel& kernel);

}  // namespace rozude::core
