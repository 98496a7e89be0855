// TransportSolver: one-dimensional radial heat transport on a fixed 50-point grid in normalised
// minor radius, with a gradient-driven diffusivity, explicit update and implicit diffusion solve.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/core/transport/neoclassical.hpp"

namespace rozude::core {

// The profiles and model settings of one transport solver; every profile has one entry per
// radial point, index 0 on the magnetic axis and the last at the edge.
struct TransportState {
    std::vector<double> rho;
    std::vector<double> t_e_kev;
    std::vector<double> t_i_kev;
    std::vector<double> n_e_19;
    std::vector<double> radiation_weight;
    std::vector<double> chi;
    double dt = 0.01;
    double ped_scale_sqrt = 0.35;
    double ped_scale_num = 0.002;
    double ped_scale_den = 6.2;
    std::vector<double> chi_boost_coefficients{0.0, 0.0, 0.0};
    double chi_boost_gain = 0.0;
    std::optional<NeoclassicalParams> neoclassical;
};

// n values x_j = j * ((b - a) / (n - 1)) + a, the step computed once.
std::vector<double> radial_grid(double a, double b, std::size_t n);

// The explicit update with the state's dt: flux divergence, Gaussian heating, radiation sink.
Result<void> transport_evolve(TransportState& state, double p_aux_mw);

class TransportSolver {
public:
    static constexpr std::size_t kRadialPoints = 50;

    TransportSolver();

    // Recomputes the diffusivity, then applies the explicit update and the implicit diffusion
    // solve with step dt. The stored step is unchanged afterwards, whatever the outcome.
    Result<void> transport_step(double p_aux_mw, double dt);

    // The explicit update alone with the stored step.
    Result<void> evolve_profiles(double p_aux_mw);

    const TransportState& state() const { return state_; }

private:
    Result<void> update_diffusivity(double p_aux_mw);
    Result<void> step_with_current_dt(double p_aux_mw);

    TransportState state_;
};

}  // namespace rozude::core
