// Python entries of the field-reversed-configuration equilibria: the two solver entries with their
// 77-entry result dict, and the rotating closure's acceptance status.
#include <cmath>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/frc/acceptance.hpp"
#include "rozude/frc/solver.hpp"

namespace rozude::py {

namespace {

using Grid = const Array1<double>&;

// The grid argument in index order, whatever its strides; false when `stop` asked to stop. A
// broadcast view costs its caller nothing while the equilibrium's profiles are full size: all of
// them are checked before the grid is copied, the copy charged to the call.
bool copy_grid(Grid grid, std::vector<double>& out, Interrupt& stop) {
    constexpr std::size_t kStep = std::size_t{1} << 16;
    const std::size_t n = grid.extent(0);
    refuse_unless_available(frc::equilibrium_bytes(n), [n] { return frc::equilibrium_refusal(n); });
    reserve_or_refuse(out, n, [n] { return frc::equilibrium_refusal(n); });
    out.resize(n);
    for (std::size_t begin = 0; begin < n; begin += kStep) {
        const std::size_t end = n - begin < kStep ? n : begin + kStep;
        for (std::size_t i = begin; i < end; ++i) out[i] = grid(i);
        if (stop.poll(static_cast<std::int64_t>(end - begin))) return false;
    }
    return true;
}

// The record's fields in order, each profile handing its buffer to a new array.
Dict equilibrium_dict(frc::FrcEquilibrium eq) {
    Dict dict;
    frc::visit_fields(std::move(eq), [&dict](std::string_view key, auto&& value) {
        using V = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<V, std::vector<double>>)
            dict.add(key, NdArray<double>(std::forward<decltype(value)>(value)));
        else
            dict.add(key, value);
    });
    return dict;
}

Result<Dict> solve(const frc::FrcInputs& inputs, Grid grid, double tolerance, Interrupt& stop) {
    std::vector<double> rho;
    if (!copy_grid(grid, rho, stop)) return interrupted();
    auto eq = frc::solve_frc_equilibrium(inputs, std::move(rho), tolerance, stop);
    if (!eq) return eq.failure();
    return equilibrium_dict(std::move(eq).value());
}

Result<Dict> solve_frc_equilibrium_body(Grid rho, double n0, double t_i_ev, double t_e_ev,
                                        double theta_dot, double r_s, double b_ext,
                                        NoneOr<double> delta, double tolerance, Interrupt& stop) {
    const frc::FrcInputs inputs{n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta};
    return solve(inputs, rho, tolerance, stop);
}

// The same solve with the grid seventh; a case without rotation is refused before solving
// (an ordered comparison: a NaN goes on to the solver's own checks).
Result<Dict> solve_rotating_body(double n0, double t_i_ev, double t_e_ev, double theta_dot,
                                 double r_s, double b_ext, Grid rho_grid, double tolerance,
                                 NoneOr<double> delta, Interrupt& stop) {
    const frc::FrcInputs inputs{n0, t_i_ev, t_e_ev, theta_dot, r_s, b_ext, delta};
    if (std::fabs(theta_dot) <= tolerance)
        return frc::frc_error("solve_rotating_frc_equilibrium requires nonzero theta_dot");
    return solve(inputs, rho_grid, tolerance, stop);
}

Dict acceptance_status() {
    const frc::RotatingClosureAcceptance s = frc::rotating_closure_acceptance();
    Dict dict;
    dict.add("status", s.status)
        .add("accepted_contract", s.accepted_contract)
        .add("rotating_bvp_implemented", s.rotating_bvp_implemented)
        .add("rotating_closure_reference", s.rotating_closure_reference)
        .add("solver_action", s.solver_action)
        .add("required_reference", s.required_reference)
        .add("reduces_to_no_rotation_contract", s.reduces_to_no_rotation_contract)
        .add("steinhauer_figure3_parity_claimed", s.steinhauer_figure3_parity_claimed)
        .add("non_closing_references",
             std::vector<std::string_view>(s.non_closing_references.begin(),
                                           s.non_closing_references.end()))
        .add("claim_boundary", s.claim_boundary);
    return dict;
}

}  // namespace

Api frc_api() {
    return {
        function<"py_solve_frc_equilibrium", solve_frc_equilibrium_body, ValueError, "rho", "n0",
                 "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "delta=None",
                 "tolerance=1.0e-10">(""),
        function<"py_rotating_frc_bvp_acceptance_status", acceptance_status>(
            "Python-accessible Steinhauer no-rotation FRC analytical solver."),
        function<"solve_rotating_frc_equilibrium_native", solve_rotating_body, ValueError, "n0",
                 "t_i_ev", "t_e_ev", "theta_dot", "r_s", "b_ext", "rho_grid", "tolerance=1e-10",
                 "delta=None">(""),
    };
}

}  // namespace rozude::py
