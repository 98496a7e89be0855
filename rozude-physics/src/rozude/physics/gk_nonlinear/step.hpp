// One classic fourth-order Runge-Kutta step of the gyrokinetic state, from a state read where it
// lies.
#pragma once

#include <span>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/physics/gk_nonlinear/rhs.hpp"
#include "rozude/physics/gk_nonlinear/state_check.hpp"

namespace rozude::physics::gk {

// A state read where it lies: the distribution, the potential and A_par (empty: none) as views.
struct GkStateView {
    std::span<const Complex> f;
    std::span<const Complex> phi;
    double time = 0.0;
    std::span<const Complex> a_par;
};

// k1 from the given state as it is (its potential, and its A_par if it has one); every later
// stage's potential (and A_par when electromagnetic) from the field solves of the stage's
// distribution; f_new = f + S (h/6) with S = ((k1 + (k2 + k2)) + (k3 + k3)) + k4, and the new
// potential from f_new. The stage derivatives are never stored whole: each block goes into the
// stage sum, the next stage and that stage's field moments as soon as it is formed. Besides the
// given state and the result the step uses two scratch distributions, kept by the calling thread
// between steps. `stop` is polled between the stages (Interrupted). The state is checked once,
// before any stage, by check_gk_state (its refusal is returned).
Result<GkState> gk_rk4_step(const NonlinearGkSolver& solver, const GkStateView& state, double dt,
                            Interrupt& stop = Interrupt::never());
Result<GkState> gk_rk4_step(const NonlinearGkSolver& solver, const GkState& state, double dt,
                            Interrupt& stop = Interrupt::never());

}  // namespace rozude::physics::gk
