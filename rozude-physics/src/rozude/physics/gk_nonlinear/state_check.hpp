// The one check of the arrays handed to the gyrokinetic step, the right-hand side and the field
// solves (shapes or element counts, and the configuration's conditions), refused as arguments.
#pragma once

#include <span>

#include "rozude/base/error.hpp"
#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// A state handed in from outside, before any of it is read: first the number of dimensions (6 for
// f, then 3 for phi, both "incompatible shapes"), then the extents, naming the expected and the
// actual shape; then the configuration (check_gk_configuration).
Result<void> check_gk_state(const NonlinearGkSolver& solver, std::span<const std::size_t> f_shape,
                            std::span<const std::size_t> phi_shape);

// A state in flat arrays of the configured layout (native callers): the distribution as below, phi
// and a present A_par (not empty) of the field size, then the configuration.
Result<void> check_gk_state(const NonlinearGkSolver& solver, std::span<const Complex> f,
                            std::span<const Complex> phi, std::span<const Complex> a_par);

// A distribution alone, as the field solves read it: the state size, and a second species for
// kinetic electrons.
Result<void> check_gk_distribution(const NonlinearGkSolver& solver, std::span<const Complex> f);

// One field (n_kx, n_ky, n_theta): the potential or A_par.
Result<void> check_gk_field(const NonlinearGkSolver& solver, std::span<const Complex> field);

// The configuration's own conditions of the right-hand side and its terms: the streaming stencil
// needs three theta points, kinetic electrons a second species.
Result<void> check_gk_configuration(const NonlinearGkSolver& solver);

// For the native entries whose callers guarantee the sizes (the right-hand side, the field solves,
// the terms one by one): a refusal there is the caller's programming error, thrown as
// std::invalid_argument with the refusal's text.
void require_accepted(const Result<void>& checked);

}  // namespace rozude::physics::gk
