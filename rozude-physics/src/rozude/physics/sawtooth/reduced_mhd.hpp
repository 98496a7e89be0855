// Reduced MHD sawtooth model: the m = 1 internal kink on a 100-point radial grid, advanced by
// explicit Euler steps, with a crash that flattens the perturbation inside q = 1.
#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::physics {

inline constexpr std::size_t kMhdRadialPoints = 100;

using RadialProfile = std::array<double, kMhdRadialPoints>;
using ComplexProfile = std::array<std::complex<double>, kMhdRadialPoints>;

// The whole model. Index 0 is the magnetic axis, index 99 the edge (r = 1); both end points of psi
// and phi are held at zero. The vorticity U = lap(phi) is not stored: each step derives it.
struct ReducedMhdState {
    RadialProfile r{};                        // r_i = i * 0.010101010101010102
    RadialProfile q{};                        // (r_i * 2) * r_i + 0.8
    ComplexProfile psi{};                     // helical flux perturbation
    ComplexProfile phi{};                     // stream function
    std::vector<double> amplitude_history{};  // max |psi| of every step, oldest first
    double dr = 0.010101010101010102;         // 1/99
    std::uint64_t crash_count = 0;

    // The kink coupling K_i = 1/q_i - 1, computed as (1.0 / q_i) + (-1.0); fixed by q.
    RadialProfile kink{};
    // The tridiagonal matrix of lap(phi) = U over the 98 interior points, rows k = 0 .. 97 for
    // i = k + 1: fixed by the grid, so formed once here.
    std::array<double, kMhdRadialPoints - 2> phi_sub{}, phi_diag{}, phi_sup{};

    // The initial state: psi_i = (r_i * 1e-4) * (1 - r_i), phi = 0, no history.
    ReducedMhdState();
};

// The m = 1 cylindrical Laplacian u'' + u'/r - u/r^2 on the state's grid; 0 at both end points.
ComplexProfile cylindrical_laplacian_m1(const ReducedMhdState& state, const ComplexProfile& u);

// One Euler step of length dt: (crashed, amplitude), the amplitude being the largest |psi| after
// the update and before any crash scaling. NaN and infinities propagate. The history's room is
// made first, doubled where that fits and else grown by what fits: a history that has no room for
// one more entry throws AllocationFailure with the state untouched.
std::pair<bool, double> reduced_mhd_step(ReducedMhdState& state, double dt);

// The bytes a run of n_steps allocates at the least: its results and, when the history has no room
// for them, its new array.
std::uint64_t reduced_mhd_run_bytes(const ReducedMhdState& state, std::uint64_t n_steps);

// `n_steps` steps of dt = 0.01, each one's (amplitude, crashed) in the order Python lists them.
// The run's whole memory, with `caller_bytes` that the caller makes of the results while it holds
// them (a list of Python objects, charged to the call), is checked before the first step, and room
// for every result
// (and for the history) is reserved before it: a count that cannot be held throws
// AllocationFailure with the state untouched. Interrupted after any whole step, the steps taken
// stay in the state.
Result<std::vector<std::pair<double, bool>>> reduced_mhd_run(ReducedMhdState& state,
                                                             std::uint64_t n_steps,
                                                             std::uint64_t caller_bytes = 0,
                                                             Interrupt& stop = Interrupt::never());

}  // namespace rozude::physics
