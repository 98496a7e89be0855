// The terms of the gyrokinetic right-hand side one by one, each a new array of its own: the
// reference that the fused evaluation of rhs.hpp is tested against, bit for bit.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// f_s is one species' slice (n_kx, n_ky, n_theta, n_vpar, n_mu).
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
