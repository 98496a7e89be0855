// Mean-field Kuramoto dynamics with a phase lag and an external drive: one explicit Euler step, and
// runs of many steps, threaded for large populations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::phase {

// The coupling and drive of the model: d theta_i / dt = omega_i + k R sin(Psi_r - alpha - theta_i)
// + zeta sin(psi - theta_i), with R and Psi_r the order parameter of the phases.
struct KuramotoParams {
    double dt;
    double k;
    double alpha;
    double zeta;
    double psi;
    bool wrap;
};

struct KuramotoStepResult {
    std::vector<double> theta1;  // the new phases
    std::vector<double> dtheta;  // the phase velocities (not the increments)
    double R = 0.0;              // order parameter of the phases before the step
    double Psi_r = 0.0;
};

struct KuramotoRunResult {
    std::vector<double> theta_final;
    std::vector<double> R_hist;  // entry s: the order parameter at the start of step s
    std::vector<double> Psi_r_hist;
};

// From 2048 oscillators on, with a pool of at least two threads, a run goes threaded.
inline constexpr std::size_t kKuramotoThreadThreshold = 2048;

// One step. ConfigError "kuramoto_step: theta (..) and omega (..) length mismatch" or
// "kuramoto_step: dt must be finite"; nothing else is tested. A step whose results and work
// arrays cannot be held is refused before anything is allocated (AllocationFailure
// "kuramoto_step: a step of N oscillators cannot be held in memory"). `stop` is polled between
// blocks of oscillators; a step it stops gives nothing (Interrupted).
Result<KuramotoStepResult> kuramoto_step(std::span<const double> theta,
                                         std::span<const double> omega,
                                         const KuramotoParams& params,
                                         Interrupt& stop = Interrupt::never());

// n_steps steps (errors as the step's, prefixed "kuramoto_run: "). Asks the worker pool for its
// thread count T on every call that passes validation. The run's whole peak is checked before
// anything is allocated (see check_run_size): its histories, then beside them the final phases
// and the work arrays. The serial run gives exactly the results
// of chained steps; the threaded run adds per-chunk partial sums, so it depends on T in the last
// bits and repeats for the same T and N. A worker thread that cannot be started ends the call in
// AllocationFailure after the started ones are joined. `stop` is polled while the histories are
// zero-filled, then between blocks of a step (serial) or asked every few milliseconds while the
// workers run, which then stop together at one step.
Result<KuramotoRunResult> kuramoto_run(std::span<const double> theta, std::span<const double> omega,
                                       std::uint64_t n_steps, const KuramotoParams& params,
                                       Interrupt& stop = Interrupt::never());

}  // namespace rozude::phase
