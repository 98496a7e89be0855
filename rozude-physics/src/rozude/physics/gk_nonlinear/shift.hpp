// The parallel shift of one species' distribution along theta, with the flux-tube connection
// applied to the planes that come in across either end of the theta grid.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "rozude/math/fft_batch.hpp"
#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// The two length-n_kx transforms of the connection, planned once per solver layout: lanes along
// kx of a plane (n_kx, n_ky, n_vpar, n_mu), one lane per (ky, v_par, mu).
struct ConnectionPlans {
    math::FftBatchPlan inverse;
    math::FftBatchPlan forward;
    explicit ConnectionPlans(const NonlinearGkSolver& solver);
};

// Applies the connection to one theta plane of a species, row-major (n_kx, n_ky, n_vpar, n_mu), in
// place: the inverse DFT along kx times 1/n_kx, the complex product with table[x][ky] in radial
// real space, then the unscaled forward DFT along kx.
void connect_plane(const NonlinearGkSolver& solver, const ConnectionPlans& plans,
                   std::span<const Complex> table, std::span<Complex> plane);

// gk_connection_phase: the same on a copy of `plane`.
std::vector<Complex> gk_connection_phase(const NonlinearGkSolver& solver,
                                         std::span<const Complex> plane,
                                         std::span<const Complex> table);

// The species array (n_kx, n_ky, n_theta, n_vpar, n_mu) moved by s points along theta: plane i of
// the result is plane i - s of f_s; a source index past the upper end takes the plus table, one
// below zero the minus table. Requires f_s of the species size and |s| < n_theta (otherwise
// std::invalid_argument: a caller's programming error).
std::vector<Complex> gk_axis_shift(const NonlinearGkSolver& solver, std::span<const Complex> f_s,
                                   std::int64_t s);

}  // namespace rozude::physics::gk
