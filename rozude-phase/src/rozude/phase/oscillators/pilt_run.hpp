// A run of many PILT steps with the coherence and misalignment histories: serial as repeated
// steps, or on scoped worker threads that each own a block of oscillators for the whole run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::phase {

struct PiltRunResult {
    std::vector<double> theta_final;    // N: the phases after the last step
    std::vector<double> R_layer_hist;   // n_steps x L, row-major: R_layer of step i
    std::vector<double> R_global_hist;  // n_steps: R_global of step i
    std::vector<double> V_layer_hist;   // n_steps x L, row-major: V_layer of step i
    std::vector<double> V_global_hist;  // n_steps: V_global of step i
};

// From N = 4096 oscillators on, with a pool of at least two threads, the run goes threaded.
inline constexpr std::size_t kPiltThreadThreshold = 4096;

// n_steps PILT steps from theta (inputs as for pilt_tick). Validates once, then asks the worker
// pool for its thread count T (creating the pool), then checks the run's whole peak before
// anything is allocated (see check_run_size): the histories, then beside them the final phases
// and the work of a step (serial) or of the workers' blocks (threaded). The serial path gives
// exactly the results of n_steps chained pilt_tick calls; the threaded path sums per-worker
// partials in worker order, so its results depend on T in the last bits and repeat for the same T.
// Should a worker thread fail to start, the run takes the serial path. `stop` is polled while the
// histories are zero-filled, then within every step (serial) or asked every few milliseconds while
// the workers run (threaded), which then stop together at a step boundary.
Result<PiltRunResult> pilt_run(std::span<const double> theta, std::span<const double> omega,
                               std::span<const std::uint64_t> offsets, std::span<const double> k,
                               std::span<const double> alpha, std::span<const double> zeta,
                               std::uint64_t n_steps, double dt, double psi_global,
                               double actuation_gain, double pac_gamma, bool wrap,
                               Interrupt& stop = Interrupt::never());

// "<what>: a run of N oscillators over S steps cannot be held in memory": a run whose phases or
// work arrays cannot be held beside its histories.
std::string run_refusal(const char* what, std::size_t oscillators, std::uint64_t steps);

// Refuses, before anything is allocated, a run whose whole peak cannot be held: its histories of
// `rows` x `columns` values in all (AllocationFailure "<what>: histories of R steps x C values
// cannot be held in memory"), and beside them `others` bytes of phases and work arrays for
// `oscillators` oscillators (AllocationFailure "<what>: a run of N oscillators over R steps cannot
// be held in memory"). Charges nothing: the parts are charged as they are allocated, so that a
// run refused here has touched nothing. Histories are zero-filled, so a request that the system
// granted beyond the memory would end the process instead of failing.
void check_run_size(std::uint64_t rows, std::uint64_t columns, std::uint64_t others,
                    std::size_t oscillators, const char* what);

// Gives the empty `history` rows x columns zeros, charged to the call (a run checks its whole
// peak with check_run_size first), its room reserved at once and filled a block at a time with
// `stop` polled between blocks, so that a long run hears a request to stop before its first step.
// False when `stop` asked to stop.
bool zeroed_history(std::vector<double>& history, std::uint64_t rows, std::size_t columns,
                    const char* what, Interrupt& stop);

}  // namespace rozude::phase
