// The gyrokinetic right-hand side: E x B nonlinearity, parallel streaming, magnetic drift,
// collisions, hyperdiffusion, gradient drive and zonal damping, combined in a fixed order.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// A state of the integrator: the distribution (n_species, n_kx, n_ky, n_theta, n_vpar, n_mu), the
// potential (n_kx, n_ky, n_theta), the time (never read by a computation) and, in electromagnetic
// stages only, the parallel vector potential.
struct GkState {
    std::vector<Complex> f;
    std::vector<Complex> phi;
    double time = 0.0;
    std::optional<std::vector<Complex>> a_par;
};

// df/dt for every species: per evolved species ((((0 - N) - S) - D) + C) + H, then + G for every
// species and - Z on the zonal points, element by element in this order. Species 1 is not
// evaluated with adiabatic electrons (its slice holds only the zonal damping). Written into
// `result` (state size); the state must have the configured sizes and n_theta >= 3 (otherwise
// std::invalid_argument, a caller's programming error). Two calls give the same bits.
void gk_rhs_into(const NonlinearGkSolver& solver, const GkState& state, std::span<Complex> result);
std::vector<Complex> gk_rhs(const NonlinearGkSolver& solver, const GkState& state);

// The terms one by one, each a new array of its own (the right-hand side above computes the same
// values without them). f_s is one species' slice (n_kx, n_ky, n_theta, n_vpar, n_mu).
// N = mask DFT[IDFT(i kx phi) IDFT(i ky f) - IDFT(i ky phi) IDFT(i kx f)] per theta plane.
std::vector<Complex> gk_exb_nonlinearity(const NonlinearGkSolver& solver,
                                         std::span<const Complex> f_s,
                                         std::span<const Complex> phi);
// Fourth-order d/dtheta times v_par gradpar, with the flux-tube connection across the ends, times
// vte_ratio for the electrons unless unscaled_electron_streaming.
std::vector<Complex> gk_parallel_streaming(const NonlinearGkSolver& solver,
                                           std::span<const Complex> f_s, std::size_t species);
std::vector<Complex> gk_magnetic_drift(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s);
// Krook-type -nu kperp² f, or the Sugama-type operator when collision_model is exactly "sugama".
std::vector<Complex> gk_collision_term(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s);
std::vector<Complex> gk_sugama_collisions(const NonlinearGkSolver& solver,
                                          std::span<const Complex> f_s);
std::vector<Complex> gk_hyperdiffusion(const NonlinearGkSolver& solver,
                                       std::span<const Complex> f_s);
// The drive of every species (zero outside the ions and, with kinetic electrons, the electrons),
// state size. a_par enters only when present and the configuration is electromagnetic.
std::vector<Complex> gk_gradient_drive(const NonlinearGkSolver& solver,
                                       std::span<const Complex> phi,
                                       const std::optional<std::vector<Complex>>& a_par);
// result -= f zonal_damping on every zonal point of every species, in place.
void gk_zonal_damping(const NonlinearGkSolver& solver, std::span<const Complex> f,
                      std::span<Complex> result);

}  // namespace rozude::physics::gk
