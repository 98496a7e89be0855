// Runaway-electron Fokker-Planck solver: the distribution in normalised momentum p = gamma beta,
// advanced by explicit steps of drift (electric field, collisional drag, synchrotron loss),
// diffusion and the avalanche, seed and knock-on sources.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::physics {

// The solver's state. p, dp and f have np_grid entries, index 0 the lowest momentum; the end
// points are boundary points that a step only floors at zero. SI units: f in m^-3 per unit p.
struct FokkerPlanckState {
    std::vector<double> p;   // momenta, evenly spaced in log10 p from 0.01 to p_max
    std::vector<double> dp;  // cell widths
    std::vector<double> f;   // distribution
    std::uint64_t np_grid = 0;
    double time = 0.0;  // seconds accumulated by the steps

    // Factors of p alone that every step uses, formed once here (the same bits as forming them
    // in each step): sqrt(p^2 + 1), 1/(p^2 + 1e-4) of the knock-on source, and the speed
    // (p c) / sqrt(p^2 + 1) of the current.
    std::vector<double> gamma;
    std::vector<double> knock_on_shape;
    std::vector<double> speed_m_s;
    // The next distribution while a step builds it; swapped with f when the step completes.
    std::vector<double> next;

    // A solver with np_grid points up to p_max and f = 0. A grid that cannot be held in memory
    // throws AllocationFailure before anything is allocated, one that fails to allocate
    // std::bad_alloc; `stop` is polled while the grid is built.
    static Result<FokkerPlanckState> create(std::uint64_t np_grid, double p_max,
                                            Interrupt& stop = Interrupt::never());
};

struct FokkerPlanckStepResult {
    double time = 0.0;     // accumulated time after the step (s)
    double density = 0.0;  // runaway density (m^-3)
    double current = 0.0;  // runaway current density (A/m^2)
};

// One explicit step of dt seconds in place. It validates nothing: NaN and infinities propagate
// into the moments, and the floor turns NaN entries of f into 0. Its work arrays (two per grid
// point) are charged while it runs (AllocationFailure when they cannot be held). The only other
// failure is being interrupted; neither changes the state.
Result<FokkerPlanckStepResult> fokker_planck_step(FokkerPlanckState& state, double dt,
                                                  double e_field, double n_e, double t_e_ev,
                                                  double z_eff,
                                                  Interrupt& stop = Interrupt::never());

// The bytes a run of n_steps allocates: its results and the work arrays its steps share.
std::uint64_t fokker_planck_run_bytes(const FokkerPlanckState& state, std::uint64_t n_steps);

// `n_steps` steps with the same arguments: (density, current) of each. The run's whole memory,
// with `caller_bytes` that the caller makes of the results while it holds them (a list of Python
// objects, charged to the call), is checked before the first step, and room for every result is
// reserved before it
// (AllocationFailure when it cannot be held, the state untouched); interrupted, the whole steps
// taken stay in the state.
Result<std::vector<std::pair<double, double>>> fokker_planck_run(
    FokkerPlanckState& state, std::uint64_t n_steps, double dt, double e_field, double n_e,
    double t_e_ev, double z_eff, std::uint64_t caller_bytes = 0,
    Interrupt& stop = Interrupt::never());

// Replaces f by a copy of `values`, which must have np_grid entries; a sequence of another length
// is refused (ArgumentRefused) and changes nothing. `time` is kept.
Result<void> fokker_planck_set_f(FokkerPlanckState& state, std::span<const double> values);

}  // namespace rozude::physics
