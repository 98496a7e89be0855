// Python entries of the Grad-Shafranov equilibrium kernel and its result records.
#include <string>

#include "bindings/pending.hpp"
#include "bindings/registry.hpp"

namespace rozude::bindings {
struct KernelState {};
struct EquilibriumRecord {};
struct ThermodynamicsRecord {};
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

ClassSpec PyClass<bindings::KernelState>::describe() {
    using T = bindings::KernelState;
    ClassSpec spec = class_spec<T>(
        "PyRozudeKernel",
        "PyRozudeKernel(config_path)\n--\n\nPython-accessible Grad-Shafranov equilibrium solver.");
    spec.constructor =
        constructor<"PyRozudeKernel", pending<"PyRozudeKernel.__new__", T, const std::string&>,
                    "config_path">();
    spec.methods = {
        method<"PyRozudeKernel", "solve_equilibrium",
               pending<"PyRozudeKernel.solve_equilibrium", NoneType, T&>>(
            "solve_equilibrium($self)\n--\n\n"
            "Solve Grad-Shafranov equilibrium. Returns PyEquilibriumResult."),
        method<"PyRozudeKernel", "calculate_thermodynamics",
               pending<"PyRozudeKernel.calculate_thermodynamics", NoneType, const T&, double>,
               "p_aux_mw">("calculate_thermodynamics($self, p_aux_mw)\n--\n\n"
                           "Calculate thermodynamics for given auxiliary power [MW]."),
        method<"PyRozudeKernel", "get_psi", pending<"PyRozudeKernel.get_psi", NoneType, const T&>>(
            "get_psi($self)\n--\n\nGet Psi (magnetic flux) as numpy array [nz, nr]."),
        method<"PyRozudeKernel", "get_j_phi",
               pending<"PyRozudeKernel.get_j_phi", NoneType, const T&>>(
            "get_j_phi($self)\n--\n\nGet toroidal current density as numpy array [nz, nr]."),
        method<"PyRozudeKernel", "get_r", pending<"PyRozudeKernel.get_r", NoneType, const T&>>(
            "get_r($self)\n--\n\nGet grid R coordinates as numpy array."),
        method<"PyRozudeKernel", "get_z", pending<"PyRozudeKernel.get_z", NoneType, const T&>>(
            "get_z($self)\n--\n\nGet grid Z coordinates as numpy array."),
        method<"PyRozudeKernel", "grid_shape",
               pending<"PyRozudeKernel.grid_shape", NoneType, const T&>>(
            "grid_shape($self)\n--\n\nGrid dimensions: (nr, nz)."),
        method<"PyRozudeKernel", "set_solver_method",
               pending<"PyRozudeKernel.set_solver_method", NoneType, T&, const std::string&>,
               "method">("set_solver_method($self, method)\n--\n\n"
                         "Set inner linear solver: \"sor\" (default) or \"multigrid\"."),
        method<"PyRozudeKernel", "solver_method",
               pending<"PyRozudeKernel.solver_method", NoneType, const T&>>(
            "solver_method($self)\n--\n\nGet current solver method name."),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::EquilibriumRecord>::describe() {
    using T = bindings::EquilibriumRecord;
    ClassSpec spec = class_spec<T>("PyEquilibriumResult", "Equilibrium solve result.");
    spec.attributes = {
        readonly<"converged", T, pending<"PyEquilibriumResult.converged", NoneType, const T&>>(),
        readonly<"iterations", T, pending<"PyEquilibriumResult.iterations", NoneType, const T&>>(),
        readonly<"residual", T, pending<"PyEquilibriumResult.residual", NoneType, const T&>>(),
        readonly<"axis_r", T, pending<"PyEquilibriumResult.axis_r", NoneType, const T&>>(),
        readonly<"axis_z", T, pending<"PyEquilibriumResult.axis_z", NoneType, const T&>>(),
        readonly<"x_point_r", T, pending<"PyEquilibriumResult.x_point_r", NoneType, const T&>>(),
        readonly<"x_point_z", T, pending<"PyEquilibriumResult.x_point_z", NoneType, const T&>>(),
        readonly<"psi_axis", T, pending<"PyEquilibriumResult.psi_axis", NoneType, const T&>>(),
        readonly<"psi_boundary", T,
                 pending<"PyEquilibriumResult.psi_boundary", NoneType, const T&>>(),
        readonly<"solve_time_ms", T,
                 pending<"PyEquilibriumResult.solve_time_ms", NoneType, const T&>>(),
        {},
    };
    spec.repr = &repr_slot<T, pending<"PyEquilibriumResult.__repr__", NoneType, const T&>>;
    return spec;
}

ClassSpec PyClass<bindings::ThermodynamicsRecord>::describe() {
    using T = bindings::ThermodynamicsRecord;
    ClassSpec spec = class_spec<T>("PyThermodynamicsResult", "Thermodynamics result.");
    spec.attributes = {
        readonly<"p_rozude_mw", T,
                 pending<"PyThermodynamicsResult.p_rozude_mw", NoneType, const T&>>(),
        readonly<"p_alpha_mw", T, pending<"PyThermodynamicsResult.p_alpha_mw", NoneType, const T&>>(),
        readonly<"p_loss_mw", T, pending<"PyThermodynamicsResult.p_loss_mw", NoneType, const T&>>(),
        readonly<"p_aux_mw", T, pending<"PyThermodynamicsResult.p_aux_mw", NoneType, const T&>>(),
        readonly<"net_mw", T, pending<"PyThermodynamicsResult.net_mw", NoneType, const T&>>(),
        readonly<"q_factor", T, pending<"PyThermodynamicsResult.q_factor", NoneType, const T&>>(),
        readonly<"t_peak_kev", T, pending<"PyThermodynamicsResult.t_peak_kev", NoneType, const T&>>(),
        readonly<"w_thermal_mj", T,
                 pending<"PyThermodynamicsResult.w_thermal_mj", NoneType, const T&>>(),
        {},
    };
    spec.repr = &repr_slot<T, pending<"PyThermodynamicsResult.__repr__", NoneType, const T&>>;
    return spec;
}

}  // namespace rozude::py
