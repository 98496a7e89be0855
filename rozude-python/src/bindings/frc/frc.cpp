// Python entries of the field-reversed-configuration equilibria.
#include <optional>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
using F1 = const Array1<double>&;
using OptF = std::optional<double>;
}  // namespace

Api frc_api() {
    return {
        function<"py_solve_frc_equilibrium",
                 pending<F1, double, double, double, double, double, double, NoneOr<double>, OptF>,
                 "rho", "n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "delta=None",
                 "tolerance=1.0e-10">(""),
        function<"py_rotating_frc_bvp_acceptance_status", pending<>>(
            "Python-accessible Steinhauer no-rotation FRC analytical solver."),
        function<"solve_rotating_frc_equilibrium_native",
                 pending<double, double, double, double, double, double, F1, OptF, NoneOr<double>>,
                 "n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "rho_grid",
                 "tolerance=1e-10", "delta=None">(""),
    };
}

}  // namespace rozude::py
