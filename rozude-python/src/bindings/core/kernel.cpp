// Python entries of the Grad-Shafranov equilibrium kernel and its result records.
#include <cstdint>
#include <string>
#include <tuple>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/equilibrium/solve.hpp"
#include "rozude/core/equilibrium/kernel.hpp"
#include "rozude/core/equilibrium/thermodynamics.hpp"

namespace rozude::bindings {
using KernelState = core::RozudeKernel;
using EquilibriumRecord = core::EquilibriumResult;
using ThermodynamicsRecord = core::ThermodynamicsResult;

// Every failure of the solve is raised as RuntimeError, whatever its variant.
inline py::PyResult<EquilibriumRecord> kernel_solve_equilibrium(KernelState& kernel) {
    return py::raise_as(py::ExcKind::Runtime, core::solve_equilibrium(kernel));
}

inline py::PyResult<ThermodynamicsRecord> kernel_calculate_thermodynamics(
    const KernelState& kernel, double p_aux_mw) {
    return py::raise_as(py::ExcKind::Value, core::calculate_thermodynamics(kernel, p_aux_mw));
}
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::KernelState> {
    static constexpr const char* name = "PyRozudeKernel";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::EquilibriumRecord> {
    static constexpr const char* name = "PyEquilibriumResult";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::ThermodynamicsRecord> {
    static constexpr const char* name = "PyThermodynamicsResult";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
PyTypeObject* PyRozudeKernel_type_object() { return py::registration_type<KernelState>(); }
PyTypeObject* PyEquilibriumResult_type_object() {
    return py::registration_type<EquilibriumRecord>();
}
PyTypeObject* PyThermodynamicsResult_type_object() {
    return py::registration_type<ThermodynamicsRecord>();
}
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

// ---- PyRozudeKernel: construction, state copies and the inner-solver choice ----

namespace {

// Every failure of reading the configuration raises OSError with the error's text alone.
PyResult<core::RozudeKernel> kernel_new(const std::string& config_path) {
    return raise_as(ExcKind::OS, core::RozudeKernel::from_config_path(config_path));
}

NdArray<double> kernel_get_psi(const core::RozudeKernel& self) { return self.get_psi(); }
NdArray<double> kernel_get_j_phi(const core::RozudeKernel& self) { return self.get_j_phi(); }
NdArray<double> kernel_get_r(const core::RozudeKernel& self) { return self.get_r(); }
NdArray<double> kernel_get_z(const core::RozudeKernel& self) { return self.get_z(); }

std::tuple<std::uint64_t, std::uint64_t> kernel_grid_shape(const core::RozudeKernel& self) {
    const auto [nr, nz] = self.grid_shape();
    return {nr, nz};
}

std::string kernel_solver_method(const core::RozudeKernel& self) {
    return std::string(self.solver_method_name());
}

PyResult<void> kernel_set_solver_method(core::RozudeKernel& self, const std::string& method) {
    return raise_as(ExcKind::Value, self.set_solver_method(method));
}

}  // namespace

ClassSpec PyClass<bindings::KernelState>::describe() {
    using T = bindings::KernelState;
    ClassSpec spec = class_spec<T>(
        "PyRozudeKernel",
        "PyRozudeKernel(config_path)\n--\n\nPython-accessible Grad-Shafranov equilibrium solver.");
    spec.constructor = constructor<"PyRozudeKernel", kernel_new, "config_path">();
    spec.methods = {
        method<"PyRozudeKernel", "solve_equilibrium", bindings::kernel_solve_equilibrium>(
            "solve_equilibrium($self)\n--\n\n"
            "Solve Grad-Shafranov equilibrium. Returns PyEquilibriumResult."),
        method<"PyRozudeKernel", "calculate_thermodynamics",
               bindings::kernel_calculate_thermodynamics, "p_aux_mw">("calculate_thermodynamics($self, p_aux_mw)\n--\n\n"
                           "Calculate thermodynamics for given auxiliary power [MW]."),
        method<"PyRozudeKernel", "get_psi", kernel_get_psi>(
            "get_psi($self)\n--\n\nGet Psi (magnetic flux) as numpy array [nz, nr]."),
        method<"PyRozudeKernel", "get_j_phi", kernel_get_j_phi>(
            "get_j_phi($self)\n--\n\nGet toroidal current density as numpy array [nz, nr]."),
        method<"PyRozudeKernel", "get_r", kernel_get_r>(
            "get_r($self)\n--\n\nGet grid R coordinates as numpy array."),
        method<"PyRozudeKernel", "get_z", kernel_get_z>(
            "get_z($self)\n--\n\nGet grid Z coordinates as numpy array."),
        method<"PyRozudeKernel", "grid_shape", kernel_grid_shape>(
            "grid_shape($self)\n--\n\nGrid dimensions: (nr, nz)."),
        method<"PyRozudeKernel", "set_solver_method", kernel_set_solver_method, "method">(
            "set_solver_method($self, method)\n--\n\n"
            "Set inner linear solver: \"sor\" (default) or \"multigrid\"."),
        method<"PyRozudeKernel", "solver_method", kernel_solver_method>(
            "solver_method($self)\n--\n\nGet current solver method name."),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::EquilibriumRecord>::describe() {
    using T = bindings::EquilibriumRecord;
    ClassSpec spec = class_spec<T>("PyEquilibriumResult", "Equilibrium solve result.");
    spec.attributes = {
        readonly<"converged", T, &T::converged>(),
        readonly<"iterations", T, &T::iterations>(),
        readonly<"residual", T, &T::residual>(),
        readonly<"axis_r", T, &T::axis_r>(),
        readonly<"axis_z", T, &T::axis_z>(),
        readonly<"x_point_r", T, &T::x_point_r>(),
        readonly<"x_point_z", T, &T::x_point_z>(),
        readonly<"psi_axis", T, &T::psi_axis>(),
        readonly<"psi_boundary", T, &T::psi_boundary>(),
        readonly<"solve_time_ms", T, &T::solve_time_ms>(),
        {},
    };
    spec.repr = &repr_slot<T, &core::equilibrium_result_repr>;
    return spec;
}

ClassSpec PyClass<bindings::ThermodynamicsRecord>::describe() {
    using T = bindings::ThermodynamicsRecord;
    ClassSpec spec = class_spec<T>("PyThermodynamicsResult", "Thermodynamics result.");
    spec.attributes = {
        readonly<"p_rozude_mw", T, &T::p_rozude_mw>(),
        readonly<"p_alpha_mw", T, &T::p_alpha_mw>(),
        readonly<"p_loss_mw", T, &T::p_loss_mw>(),
        readonly<"p_aux_mw", T, &T::p_aux_mw>(),
        readonly<"net_mw", T, &T::net_mw>(),
        readonly<"q_factor", T, &T::q_factor>(),
        readonly<"t_peak_kev", T, &T::t_peak_kev>(),
        readonly<"w_thermal_mj", T, &T::w_thermal_mj>(),
        {},
    };
    spec.repr = &repr_slot<T, &core::thermodynamics_result_repr>;
    return spec;
}

}  // namespace rozude::py
