// Python entries of the radial transport solver and its neoclassical profiles: kernel errors
// become ValueError; the profile methods read their arrays and leave the solver untouched.
#include <vector>

#include "rozude/bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/transport/neoclassical.hpp"
#include "rozude/core/transport/transport.hpp"

namespace rozude::py {
template <>
struct PyClass<core::TransportSolver> {
    static constexpr const char* name = "PyTransportSolver";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

PyTypeObject* PyTransportSolver_type_object() {
    return py::registration_type<core::TransportSolver>();
}

namespace {

using py::PyResult;
using A1 = const py::Array1<double>&;

core::TransportSolver new_transport_solver() { return {}; }

PyResult<void> transport_step(core::TransportSolver& self, double p_aux_mw, double dt) {
    return py::raise_as(py::ExcKind::Value, self.transport_step(p_aux_mw, dt));
}

PyResult<void> evolve_profiles(core::TransportSolver& self, double p_aux_mw) {
    return py::raise_as(py::ExcKind::Value, self.evolve_profiles(p_aux_mw));
}

// Length mismatches reach Python as their bare text, without an error-class prefix.
PyResult<NdArray<double>> as_profile(core::ProfileResult profile) {
    if (!profile) return py::value_error(profile.error().message());
    return NdArray<double>(std::move(profile).value());
}

PyResult<NdArray<double>> chang_hinton_chi_profile(const core::TransportSolver&, A1 rho,
                                                   A1 t_i_kev, A1 n_e_19, A1 q) {
    return as_profile(core::chang_hinton_chi_profile(rho.to_vector(), t_i_kev.to_vector(),
                                                     n_e_19.to_vector(), q.to_vector()));
}

PyResult<NdArray<double>> sauter_bootstrap_profile(const core::TransportSolver&, A1 rho,
                                                   A1 t_e_kev, A1 t_i_kev, A1 n_e_19, A1 q,
                                                   A1 epsilon, double b_field) {
    return as_profile(core::sauter_bootstrap_profile(
        rho.to_vector(), t_e_kev.to_vector(), t_i_kev.to_vector(), n_e_19.to_vector(),
        q.to_vector(), epsilon.to_vector(), b_field));
}

}  // namespace
}  // namespace rozude::bindings

namespace rozude::py {

ClassSpec PyClass<core::TransportSolver>::describe() {
    using T = core::TransportSolver;
    ClassSpec spec = class_spec<T>("PyTransportSolver", "PyTransportSolver()\n--\n\n");
    spec.constructor = constructor<"PyTransportSolver", bindings::new_transport_solver>();
    spec.methods = {
        method<"PyTransportSolver", "evolve_profiles", bindings::evolve_profiles, "p_aux_mw">(
            "evolve_profiles($self, p_aux_mw)\n--\n\n"),
        method<"PyTransportSolver", "transport_step", bindings::transport_step, "p_aux_mw",
               "dt">("transport_step($self, p_aux_mw, dt)\n--\n\n"),
        method<"PyTransportSolver", "chang_hinton_chi_profile", bindings::chang_hinton_chi_profile,
               "rho", "t_i_kev", "n_e_19", "q">(
            "chang_hinton_chi_profile($self, rho, t_i_kev, n_e_19, q)\n--\n\n"),
        method<"PyTransportSolver", "sauter_bootstrap_profile", bindings::sauter_bootstrap_profile,
               "rho", "t_e_kev", "t_i_kev", "n_e_19", "q", "epsilon", "b_field">(
            "sauter_bootstrap_profile($self, rho, t_e_kev, t_i_kev, n_e_19, q, epsilon, "
            "b_field)\n--\n\n"),
        {},
    };
    return spec;
}

}  // namespace rozude::py
