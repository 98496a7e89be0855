// Native checks of the radial transport solver's hidden state: initial profiles, the step that
// evolve_profiles uses, the state left after a failed step, the H-mode barrier and the clamps.
#include <cmath>
#include <vector>

#include "check.hpp"
#include "rozude/core/transport/transport.hpp"

using rozude::core::TransportSolver;
using rozude::core::TransportState;

namespace {

void initial_profiles() {
    const TransportSolver solver;
    const TransportState& s = solver.state();
    CHECK(s.rho.size() == 50);
    CHECK(s.rho[49] == 0.9999999999999999);
    CHECK(s.t_e_kev[0] == 10.1);
    CHECK(s.t_e_kev[1] == 10.095835068721366);
    CHECK(s.t_e_kev[2] == 10.083340274885465);
    CHECK(s.t_e_kev[49] == 0.10000000000000223);
    CHECK(s.t_i_kev == s.t_e_kev);
    CHECK(s.dt == 0.01);
}

// evolve_profiles after a transport_step with dt 0.5 must use the stored 0.01.
void stored_step_survives_transport_step() {
    TransportSolver solver;
    CHECK(solver.transport_step(5.0, 0.5).has_value());
    CHECK(solver.state().dt == 0.01);

    TransportState expected = solver.state();
    expected.dt = 0.01;
    CHECK(rozude::core::transport_evolve(expected, 5.0).has_value());
    CHECK(solver.evolve_profiles(5.0).has_value());
    CHECK(solver.state().t_e_kev == expected.t_e_kev);

    TransportState wrong = solver.state();
    wrong.dt = 0.5;
    CHECK(rozude::core::transport_evolve(wrong, 5.0).has_value());
    CHECK(wrong.t_e_kev != solver.state().t_e_kev);
}

// An overflowing explicit update fails at index 1 after chi was rewritten; temperatures stay.
void failed_step_keeps_temperatures_and_restores_dt() {
    TransportSolver solver;
    const std::vector<double> t_before = solver.state().t_e_kev;
    const auto result = solver.transport_step(1e308, 10.0);
    CHECK(!result.has_value());
    CHECK_TEXT(result.error().message(),
               "Configuration error: transport evolve produced non-finite temperature at index 1");
    CHECK(solver.state().t_e_kev == t_before);
    CHECK(solver.state().dt == 0.01);
    // The diffusivity was recomputed from the gradient: not the initial 0.5 everywhere.
    CHECK(solver.state().chi[25] != 0.5);
}

// Above 30 MW the pedestal (top 0.97, width 0.03) lowers chi at the last two points only.
void h_mode_barrier() {
    TransportSolver l_mode;
    TransportSolver h_mode;
    CHECK(l_mode.transport_step(30.0, 0.01).has_value());
    CHECK(h_mode.transport_step(30.000001, 0.01).has_value());
    const auto& chi_l = l_mode.state().chi;
    const auto& chi_h = h_mode.state().chi;
    for (std::size_t j = 0; j < 48; ++j) CHECK(chi_l[j] == chi_h[j]);
    const double x48 = (48.0 / 49.0 - 0.97) / 0.03;
    CHECK(std::fabs(chi_h[48] / chi_l[48] - (1.0 - 0.92 * x48)) < 1e-12);
    CHECK(std::fabs(chi_h[48] / chi_l[48] - 0.706) < 1e-3);
    CHECK(std::fabs(chi_h[49] / chi_l[49] - 0.08) < 1e-12);
}

// Strong heating and long steps keep the updated points within [0.1, 100]; the axis never moves.
void temperatures_stay_clamped() {
    TransportSolver solver;
    for (int k = 0; k < 20; ++k) {
        CHECK(solver.transport_step(1e6, 1.0).has_value());
        CHECK(solver.evolve_profiles(1e3).has_value());
    }
    const TransportState& s = solver.state();
    CHECK(s.t_e_kev[0] == 10.1);
    CHECK(s.t_i_kev[0] == 10.1);
    CHECK(s.t_e_kev[49] == 0.1);
    for (std::size_t j = 1; j < 50; ++j) {
        CHECK(s.t_e_kev[j] >= 0.1 && s.t_e_kev[j] <= 100.0);
        CHECK(s.t_i_kev[j] == s.t_e_kev[j]);
    }
}

// Without heating, implicit diffusion toward the 0.1 keV ends only cools the interior.
void diffusion_cools_without_heating() {
    TransportSolver solver;
    const std::vector<double> t_before = solver.state().t_e_kev;
    CHECK(solver.transport_step(0.0, 0.01).has_value());
    for (std::size_t j = 1; j < 49; ++j) CHECK(solver.state().t_e_kev[j] <= t_before[j]);
}

}  // namespace

int main() {
    initial_profiles();
    stored_step_survives_transport_step();
    failed_step_keeps_temperatures_and_restores_dt();
    h_mode_barrier();
    temperatures_stay_clamped();
    diffusion_cools_without_heating();
    return rozude_test::finish("test_transport");
}
