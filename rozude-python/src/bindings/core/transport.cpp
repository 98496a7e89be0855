// Python entries of the radial transport solver and its neoclassical profiles: kernel errors
// become ValueError; the profile methods read their arrays and leave the solver untouched.
#include <utility>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/transport/neoclassical.hpp"
#include "rozude/core/transport/transport.hpp"

namespace rozude::py {

template <>
struct Class<core::TransportSolver> {
    static constexpr FixedString name = "PyTransportSolver";
    static ClassSpec describe();
};

namespace {

using A1 = const StridedVector&;

// A length mismatch reaches Python as its bare text, without an error-class prefix.
Result<NdArray<double>> as_profile(core::ProfileResult profile) {
    if (!profile) return std::move(profile).failure();
    return NdArray<double>(std::move(profile).value());
}

// The arrays are read in place: only the result is made.
Result<NdArray<double>> chang_hinton_chi_profile(const core::TransportSolver&, A1 rho, A1 t_i_kev,
                                                 A1 n_e_19, A1 q) {
    return as_profile(core::chang_hinton_chi_profile(rho, t_i_kev, n_e_19, q));
}

Result<NdArray<double>> sauter_bootstrap_profile(const core::TransportSolver&, A1 rho, A1 t_e_kev,
                                                 A1 t_i_kev, A1 n_e_19, A1 q, A1 epsilon,
                                                 double b_field) {
    return as_profile(
        core::sauter_bootstrap_profile(rho, t_e_kev, t_i_kev, n_e_19, q, epsilon, b_field));
}

}  // namespace

ClassSpec Class<core::TransportSolver>::describe() {
    using T = core::TransportSolver;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_default<T>>();
    spec.methods = {
        method<T, "evolve_profiles", &T::evolve_profiles, ValueError, "p_aux_mw">(""),
        method<T, "transport_step", &T::transport_step, ValueError, "p_aux_mw", "dt">(""),
        method<T, "chang_hinton_chi_profile", chang_hinton_chi_profile, ValueError, "rho",
               "t_i_kev", "n_e_19", "q">(""),
        method<T, "sauter_bootstrap_profile", sauter_bootstrap_profile, ValueError, "rho",
               "t_e_kev", "t_i_kev", "n_e_19", "q", "epsilon", "b_field">(""),
    };
    return spec;
}

Api transport_api() { return {class_entry<core::TransportSolver>()}; }

}  // namespace rozude::py
