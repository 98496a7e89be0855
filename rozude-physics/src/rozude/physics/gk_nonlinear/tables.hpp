// The tables of the gyrokinetic right-hand side: per-point factors of its terms that depend only
// on the solver, so that no point function recomputes them.
#pragma once

#include <vector>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// Tables of one solver that the terms read at every point, formed once per evaluation with the
// values of the formulas.
struct RhsTables {
    std::vector<double> omega_d;         // (n_theta, n_vpar, n_mu) drift frequency
    std::vector<double> energy;          // (n_vpar, n_mu) mu + v_par² 0.5
    std::vector<double> f_maxwell;       // (n_vpar, n_mu) exp(-E)/pi^1.5
    std::vector<double> drive_ion;       // (n_vpar, n_mu) (E - 1.5) eta_i + 1
    std::vector<double> drive_electron;  // (n_vpar, n_mu) (E - 1.5) eta_e + 1
    std::vector<double> krook;           // (n_kx, n_ky) kperp² (-nu)
    std::vector<double> hyper;  // (n_kx, n_ky) pow(kperp², hyper_order / 2) (-hyper_coeff)
    // Sugama: the inverse of the Gram matrix of 1, v_par, E under the weight F dmu dv, symmetric:
    // inv00, inv01, inv02, inv11, inv12, inv22. Empty unless the Sugama operator is selected.
    std::vector<double> sugama_inverse;
    std::vector<double> sugama_nu;  // (n_vpar, n_mu) deflection frequency nu_D
    bool sugama = false;

    explicit RhsTables(const NonlinearGkSolver& solver);
};

}  // namespace rozude::physics::gk
