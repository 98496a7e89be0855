// Python entries of the analytic solvers and the stand-alone multigrid solve.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/analytic/analytic.hpp"
#include "rozude/math/multigrid.hpp"

namespace rozude::py {

namespace {

// `beta_p` and `li` may be left out. When absent they become 0.5 and 0.8, so `shafranov_bv(6.2,
// 2.0, 15.0)` calls the core with beta_p 0.5 and li 0.8. The signature shows "..." for them rather
// than a number.
Result<std::tuple<double, double, double>> shafranov_bv_body(double r_geo, double a_min,
                                                             double ip_ma,
                                                             std::optional<double> beta_p,
                                                             std::optional<double> li) {
    const Result<core::ShafranovField> field =
        core::shafranov_bv(r_geo, a_min, ip_ma, beta_p.value_or(0.5), li.value_or(0.8));
    // A failure of the core passes through unchanged. The registration below turns it into
    // ValueError.
    if (!field) return field.failure();
    // The tuple order matches the docstring: the required field first, then the two diagnostic
    // terms.
    return std::tuple{field->bv_required, field->term_log, field->term_physics};
}

// The solve itself tests no value; the shapes and counts are tested here, before any work, so
// that no call can index outside the two arrays.
Result<std::tuple<NdArray<double>, double, std::uint64_t, bool>> multigrid_vcycle_body(
    const Array2<double>& source, const Array2<double>& psi_bc, double r_min, double r_max,
    double z_min, double z_max, std::uint64_t nr, std::uint64_t nz, double tol,
    std::uint64_t max_cycles, Interrupt& stop) {
    // A zero count is refused before the shapes are read. For example, nr=0 and nz=65 give the
    // text "...got nr=0, nz=65".
    if (nr < 1 || nz < 1) {
        return argument_refused("multigrid_vcycle requires nr >= 1 and nz >= 1, got nr=" +
                                std::to_string(nr) + ", nz=" + std::to_string(nz));
    }
    // The arrays are indexed [z][r]: `nz` rows of `nr` columns. The docstring's "nr x nz" names
    // the grid, not the array shape.
    const std::string expected = format_shape(nz, nr);
    // Both extents must match exactly, not only the total size. With nr=3 and nz=2, a 2x3 source
    // passes while a 3x2 one is refused, even though both hold six values.
    if (source.extent(0) != nz || source.extent(1) != nr) {
        return argument_refused("multigrid_vcycle source shape mismatch: expected " + expected +
                                ", got " + format_shape(source.extent(0), source.extent(1)));
    }
    // The same test applies to the boundary array, and the text reuses the expected shape built
    // once above.
    if (psi_bc.extent(0) != nz || psi_bc.extent(1) != nr) {
        return argument_refused("multigrid_vcycle psi_bc shape mismatch: expected " + expected +
                                ", got " + format_shape(psi_bc.extent(0), psi_bc.extent(1)));
    }
    const std::size_t rows = nz;
    const std::size_t cols = nr;
    // The two copies and the solve's work, refused at once before the copies are made: a
    // broadcast view costs its caller nothing while its copy is full size.
    const std::uint64_t copy = bytes_of<double>(source.size());
    // The total is two full copies of `source.size()` doubles plus the solve's own work estimate
    // for rows x cols, summed with `add_bytes` before one test.
    const std::uint64_t whole =
        add_bytes(add_bytes(copy, copy), math::multigrid_work_bytes(rows, cols, {}));
    // The refusal text comes from the math layer and is built only when the total is refused.
    refuse_unless_available(whole, [&] { return math::multigrid_refusal(rows, cols, whole); });
    // `to_vector` makes the two copies counted above. In this call `max_cycles` comes before
    // `tol`, the reverse of the Python argument order.
    math::MultigridVcycleOutput out =
        math::multigrid_vcycle(source.to_vector(), psi_bc.to_vector(), rows, cols, r_min, r_max,
                               z_min, z_max, max_cycles, tol, stop);
    // An interruption returns no partial psi; the relaxed field is dropped.
    if (out.interrupted) return interrupted();
    // psi keeps the (nz, nr) layout it was checked with. A solve that stops unconverged still
    // returns normally, with `converged` false and the last residual and cycle count.
    return std::tuple{NdArray<double>(std::move(out.psi), {rows, cols}), out.residual, out.n_cycles,
                      out.converged};
}

// The currents and their list of floats are refused together once the arguments have passed
// their tests, before the currents are formed.
Result<std::vector<double>> solve_coil_currents_body(const std::vector<double>& green_func,
                                                     double target_bv, double ridge_lambda) {
    // The factor is computed first because it is where the arguments are tested. A refused
    // argument returns before the memory test and before any current is made.
    const Result<double> factor = core::coil_current_factor(green_func, target_bv, ridge_lambda);
    if (!factor) return factor.failure();
    // There is one current per entry of `green_func`.
    const std::uint64_t n = green_func.size();
    // The native part is the vector `scaled_coil_currents` will build. It is counted together with
    // the list it becomes, and neither is charged here.
    refuse_unless_list_available<double>(n, bytes_of<double>(n),
                                         [&] { return list_refusal<double>(n); });
    return core::scaled_coil_currents(green_func, *factor);
}

}  // namespace

// The three functions report every failure, refusals included, as ValueError. Their docstrings are
// the text Python's help shows.
Api analytic_api() {
    return {
        function<"shafranov_bv", shafranov_bv_body, ValueError, "r_geo", "a_min", "ip_ma",
                 "beta_p=...", "li=...">(
            "Shafranov equilibrium calculator.\n\n"
            "Returns ``(bv_required, term_log, term_physics)``. ``bv_required`` is the\n"
            "canonical dispatch output, bit-exact with the NumPy tier\n"
            "(``vorn_rozude.control.analytic_solver.shafranov_bv``); the other two are\n"
            "diagnostic terms of the force-balance formula."),
        function<"solve_coil_currents", solve_coil_currents_body, ValueError, "green_func",
                 "target_bv", "ridge_lambda=0.0">(
            "Minimum-norm coil current solver.\n\n"
            "`ridge_lambda` (default 0.0) adds Tikhonov regularisation; the result is\n"
            "bit-exact with the NumPy tier\n"
            "(`vorn_rozude.control.analytic_solver.solve_coil_currents`)."),
        function<"multigrid_vcycle", multigrid_vcycle_body, ValueError, "source", "psi_bc", "r_min",
                 "r_max", "z_min", "z_max", "nr", "nz", "tol=1e-6", "max_cycles=500">(
            "Standalone geometric multigrid solve of the Grad-Shafranov GS* operator.\n\n"
            "Relaxes `L*[psi] = source` on an `nr x nz` R-Z grid starting from the\n"
            "boundary-valued `psi_bc`, returning `(psi, residual, n_cycles, converged)`.\n"
            "`residual` is the final L-infinity residual. Algorithm-parity with the NumPy\n"
            "tier (`vorn_rozude.core.multigrid_solve.multigrid_solve`): both relax the\n"
            "identical toroidal GS* operator to the same fixed point within tolerance."),
    };
}

}  // namespace rozude::py
