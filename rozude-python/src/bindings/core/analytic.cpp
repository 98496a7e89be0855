// Python entries of the analytic solvers and the stand-alone multigrid solve.
#include <cstdint>
#include <optional>

#include "bindings/pending.hpp"
#include "bindings/registry.hpp"

namespace rozude::bindings {

using namespace rozude::py;

const PyMethodDef& shafranov_bv_def() {
    static const PyMethodDef def = function<
        "shafranov_bv",
        pending<"shafranov_bv", NoneType, double, double, double, std::optional<double>,
                std::optional<double>>,
        "r_geo", "a_min", "ip_ma", "beta_p", "li">(
        "shafranov_bv(r_geo, a_min, ip_ma, beta_p=..., li=...)\n--\n\n"
        "Shafranov equilibrium calculator.\n\n"
        "Returns ``(bv_required, term_log, term_physics)``. ``bv_required`` is the\n"
        "canonical dispatch output, bit-exact with the NumPy tier\n"
        "(``vorn_rozude.control.analytic_solver.shafranov_bv``); the other two are\n"
        "diagnostic terms of the force-balance formula.");
    return def;
}

const PyMethodDef& solve_coil_currents_def() {
    static const PyMethodDef def = function<
        "solve_coil_currents",
        pending<"solve_coil_currents", NoneType, const Array2<double>&, double,
                std::optional<double>>,
        "green_func", "target_bv", "ridge_lambda">(
        "solve_coil_currents(green_func, target_bv, ridge_lambda=0.0)\n--\n\n"
        "Minimum-norm coil current solver.\n\n"
        "`ridge_lambda` (default 0.0) adds Tikhonov regularisation; the result is\n"
        "bit-exact with the NumPy tier\n"
        "(`vorn_rozude.control.analytic_solver.solve_coil_currents`).");
    return def;
}

const PyMethodDef& multigrid_vcycle_def() {
    static const PyMethodDef def = function<
        "multigrid_vcycle",
        pending<"multigrid_vcycle", NoneType, const Array2<double>&, const Array2<double>&, double,
                double, double, double, std::uint64_t, std::uint64_t, std::optional<double>,
                std::optional<std::uint64_t>>,
        "source", "psi_bc", "r_min", "r_max", "z_min", "z_max", "nr", "nz", "tol", "max_cycles">(
        "multigrid_vcycle(source, psi_bc, r_min, r_max, z_min, z_max, nr, nz, tol=1e-6, "
        "max_cycles=500)\n--\n\n"
        "Standalone geometric multigrid solve of the Grad-Shafranov GS* operator.\n\n"
        "Relaxes `L*[psi] = source` on an `nr x nz` R-Z grid starting from the\n"
        "boundary-valued `psi_bc`, returning `(psi, residual, n_cycles, converged)`.\n"
        "`residual` is the final L-infinity residual. Algorithm-parity with the NumPy\n"
        "tier (`vorn_rozude.core.multigrid_solve.multigrid_solve`): both relax the\n"
        "identical toroidal GS* operator to the same fixed point within tolerance.");
    return def;
}

}  // namespace rozude::bindings
