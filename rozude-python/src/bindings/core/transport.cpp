// Python entries of the radial transport solver and its neoclassical profiles.
#include "bindings/pending.hpp"
#include "bindings/registry.hpp"

namespace rozude::bindings {
struct TransportState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::TransportState> {
    static constexpr const char* name = "PyTransportSolver";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
PyTypeObject* PyTransportSolver_type_object() { return py::registration_type<TransportState>(); }
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;
using A1 = const Array1<double>&;

ClassSpec PyClass<bindings::TransportState>::describe() {
    using T = bindings::TransportState;
    ClassSpec spec = class_spec<T>("PyTransportSolver", "PyTransportSolver()\n--\n\n");
    spec.constructor =
        constructor<"PyTransportSolver", pending<"PyTransportSolver.__new__", T>>();
    spec.methods = {
        method<"PyTransportSolver", "evolve_profiles",
               pending<"PyTransportSolver.evolve_profiles", NoneType, T&, double>, "p_aux_mw">(
            "evolve_profiles($self, p_aux_mw)\n--\n\n"),
        method<"PyTransportSolver", "transport_step",
               pending<"PyTransportSolver.transport_step", NoneType, T&, double, double>,
               "p_aux_mw", "dt">("transport_step($self, p_aux_mw, dt)\n--\n\n"),
        method<"PyTransportSolver", "chang_hinton_chi_profile",
               pending<"PyTransportSolver.chang_hinton_chi_profile", NoneType, const T&, A1, A1, A1,
                       A1>,
               "rho", "t_i_kev", "n_e_19", "q">(
            "chang_hinton_chi_profile($self, rho, t_i_kev, n_e_19, q)\n--\n\n"),
        method<"PyTransportSolver", "sauter_bootstrap_profile",
               pending<"PyTransportSolver.sauter_bootstrap_profile", NoneType, const T&, A1, A1, A1,
                       A1, A1, A1, double>,
               "rho", "t_e_kev", "t_i_kev", "n_e_19", "q", "epsilon", "b_field">(
            "sauter_bootstrap_profile($self, rho, t_e_kev, t_i_kev, n_e_19, q, epsilon, "
            "b_field)\n--\n\n"),
        {},
    };
    return spec;
}

}  // namespace rozude::py
