// Field solves of the gyrokinetic state: the potential from quasi-neutrality with the Pade
// gyroaverage, and the parallel vector potential from the perpendicular Ampere law.
#pragma once

#include <span>
#include <vector>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// The velocity moments that the field solves need, gathered one (species, kx-ky pair, theta) block
// at a time in any order of points (the ions' block of a point before its electrons'): so that a
// step can solve the fields of a stage while it writes the stage. potential() and a_par() give
// exactly gk_field_solve and gk_ampere_solve of the distribution whose blocks were added.
class FieldMoments {
public:
    explicit FieldMoments(const NonlinearGkSolver& solver);
    // The n_vpar n_mu values of species `species` at point p = (i n_ky + j) n_theta + t; species
    // that no field solve reads are ignored.
    void add_block(std::size_t species, std::size_t point, const Complex* block);
    std::vector<Complex> potential() const;
    std::vector<Complex> a_par() const;  // zeros when electrostatic

private:
    const NonlinearGkSolver& solver_;
    std::vector<Complex> ion_density_, electron_density_, current_;
};

// phi(kx, ky, theta) = G_i N_i / max((1 - G_i) + A, 1e-10) with adiabatic electrons (A = 1 for
// |ky| > 1e-10, else 0), or (G_i N_i - N_e G_e) / max((1 - G_e) + (1 - G_i), 1e-10) with kinetic
// electrons; N the plain velocity sums of (f dv) dmu, G = 1/(((kperp² 0.5) rho²) + 1); phi = 0 at
// kx = ky = 0. `f` holds the whole distribution (n_species, n_kx, n_ky, n_theta, n_vpar, n_mu);
// another size is a programming error (std::invalid_argument), as is kinetic_electrons with a
// single species.
std::vector<Complex> gk_field_solve(const NonlinearGkSolver& solver, std::span<const Complex> f);

// A_par = (J beta) / max(kperp², 1e-10) with J the sum of ((f v_par) dv) dmu over the ions, less
// vte_ratio times the electrons' with kinetic electrons; A_par = 0 at kx = ky = 0. Zeros when the
// configuration is electrostatic (f is not read then). Preconditions as gk_field_solve.
std::vector<Complex> gk_ampere_solve(const NonlinearGkSolver& solver, std::span<const Complex> f);

}  // namespace rozude::physics::gk
