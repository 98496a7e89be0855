// Python entries of the field-reversed-configuration equilibria.
#include <optional>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {

using namespace rozude::py;

const PyMethodDef& py_solve_frc_equilibrium_def() {
    static const PyMethodDef def = function<
        "py_solve_frc_equilibrium",
        pending<"py_solve_frc_equilibrium", NoneType, const Array1<double>&, double, double, double,
                double, double, double, NoneOr<double>, std::optional<double>>,
        "rho", "n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "delta", "tolerance">(
        "py_solve_frc_equilibrium(rho, n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta=None, "
        "tolerance=1.0e-10)\n--\n\n");
    return def;
}

const PyMethodDef& py_rotating_frc_bvp_acceptance_status_def() {
    static const PyMethodDef def =
        function<"py_rotating_frc_bvp_acceptance_status",
                 pending<"py_rotating_frc_bvp_acceptance_status", NoneType>>(
            "py_rotating_frc_bvp_acceptance_status()\n--\n\n"
            "Python-accessible Steinhauer no-rotation FRC analytical solver.");
    return def;
}

const PyMethodDef& solve_rotating_frc_equilibrium_native_def() {
    static const PyMethodDef def = function<
        "solve_rotating_frc_equilibrium_native",
        pending<"solve_rotating_frc_equilibrium_native", NoneType, double, double, double, double,
                double, double, const Array1<double>&, std::optional<double>, NoneOr<double>>,
        "n0", "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "rho_grid", "tolerance", "delta">(
        "solve_rotating_frc_equilibrium_native(n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, "
        "rho_grid, tolerance=1e-10, delta=None)\n--\n\n");
    return def;
}

}  // namespace rozude::bindings
