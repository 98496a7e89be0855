// Python entries of the Grad-Shafranov equilibrium kernel and its result records.
#include "rozude/core/equilibrium/kernel.hpp"
#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/equilibrium/solve.hpp"
#include "rozude/core/equilibrium/thermodynamics.hpp"

namespace rozude::py {

template <>
struct Class<core::RozudeKernel> {
    static constexpr FixedString name = "PyRozudeKernel";
    static ClassSpec describe();
};
template <>
struct Class<core::EquilibriumResult> {
    static constexpr FixedString name = "PyEquilibriumResult";
    static ClassSpec describe();
};
template <>
struct Class<core::ThermodynamicsResult> {
    static constexpr FixedString name = "PyThermodynamicsResult";
    static ClassSpec describe();
};

// Reading the configuration fails with OSError whatever went wrong (the error's text alone);
// every failure of the solve is a RuntimeError, and of the thermodynamics or the solver choice
// a ValueError.
ClassSpec Class<core::RozudeKernel>::describe() {
    using T = core::RozudeKernel;
    // Only this class, and the two result classes below, carry docstrings in these entries.
    ClassSpec spec = class_spec<T>("Python-accessible Grad-Shafranov equilibrium solver.");
    // The single constructor argument is `config_path`. The kernel is always built from a file,
    // with no default.
    spec.constructor = constructor<T, &T::from_config_path, OSError, "config_path">();
    // The docstrings give psi and j_phi as [nz, nr] but `grid_shape` as (nr, nz), so a caller
    // reshaping by `grid_shape` must swap the two. `solver_method` reads `solver_method_name`, and
    // `set_solver_method` refuses other names with ValueError.
    spec.methods = {
        method<T, "solve_equilibrium", &core::solve_equilibrium, RuntimeError>(
            "Solve Grad-Shafranov equilibrium. Returns PyEquilibriumResult."),
        method<T, "calculate_thermodynamics", &core::calculate_thermodynamics, ValueError,
               "p_aux_mw">("Calculate thermodynamics for given auxiliary power [MW]."),
        method<T, "get_psi", &T::get_psi>("Get Psi (magnetic flux) as numpy array [nz, nr]."),
        method<T, "get_j_phi", &T::get_j_phi>(
            "Get toroidal current density as numpy array [nz, nr]."),
        method<T, "get_r", &T::get_r>("Get grid R coordinates as numpy array."),
        method<T, "get_z", &T::get_z>("Get grid Z coordinates as numpy array."),
        method<T, "grid_shape", &T::grid_shape>("Grid dimensions: (nr, nz)."),
        method<T, "set_solver_method", &T::set_solver_method, ValueError, "method">(
            "Set inner linear solver: \"sor\" (default) or \"multigrid\"."),
        method<T, "solver_method", &T::solver_method_name>("Get current solver method name."),
    };
    return spec;
}

// These are the result fields of `solve_equilibrium`, all read-only, including whether it
// converged and after how many iterations.
ClassSpec Class<core::EquilibriumResult>::describe() {
    using T = core::EquilibriumResult;
    ClassSpec spec = class_spec<T>("Equilibrium solve result.");
    spec.attributes = {
        readonly<T, "converged", &T::converged>(),
        readonly<T, "iterations", &T::iterations>(),
        readonly<T, "residual", &T::residual>(),
        readonly<T, "axis_r", &T::axis_r>(),
        readonly<T, "axis_z", &T::axis_z>(),
        readonly<T, "x_point_r", &T::x_point_r>(),
        readonly<T, "x_point_z", &T::x_point_z>(),
        readonly<T, "psi_axis", &T::psi_axis>(),
        readonly<T, "psi_boundary", &T::psi_boundary>(),
        readonly<T, "solve_time_ms", &T::solve_time_ms>(),
    };
    // Python's repr comes from `equilibrium_result_repr`, not from the attributes listed here.
    spec.repr = repr<T, &core::equilibrium_result_repr>();
    return spec;
}

// These are the result fields of `calculate_thermodynamics`, read-only. `p_aux_mw` is listed with
// them, next to the derived powers.
ClassSpec Class<core::ThermodynamicsResult>::describe() {
    using T = core::ThermodynamicsResult;
    ClassSpec spec = class_spec<T>("Thermodynamics result.");
    spec.attributes = {
        readonly<T, "p_rozude_mw", &T::p_rozude_mw>(),
        readonly<T, "p_alpha_mw", &T::p_alpha_mw>(),
        readonly<T, "p_loss_mw", &T::p_loss_mw>(),
        readonly<T, "p_aux_mw", &T::p_aux_mw>(),
        readonly<T, "net_mw", &T::net_mw>(),
        readonly<T, "q_factor", &T::q_factor>(),
        readonly<T, "t_peak_kev", &T::t_peak_kev>(),
        readonly<T, "w_thermal_mj", &T::w_thermal_mj>(),
    };
    // Python's repr comes from `thermodynamics_result_repr`.
    spec.repr = repr<T, &core::thermodynamics_result_repr>();
    return spec;
}

// The kernel is registered with both of its result classes, since its methods return them.
Api kernel_api() {
    return {
        class_entry<core::RozudeKernel>(),
        class_entry<core::EquilibriumResult>(),
        class_entry<core::ThermodynamicsResult>(),
    };
}

}  // namespace rozude::py
