// Python entries of the turbulence, MHD, kinetic and gyrokinetic models.
#include <complex>
#include <cstdint>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {
struct HallMhdState {};
struct ReducedMhdState {};
struct DriftWaveState {};
struct FokkerPlanckState {};
struct GkSolverState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::HallMhdState> {
    static constexpr const char* name = "PyHallMHD";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::ReducedMhdState> {
    static constexpr const char* name = "PyReducedMHD";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::DriftWaveState> {
    static constexpr const char* name = "PyDriftWave";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::FokkerPlanckState> {
    static constexpr const char* name = "PyFokkerPlanckSolver";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::GkSolverState> {
    static constexpr const char* name = "PyNonlinearGKSolver";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

using namespace rozude::py;
using U64 = std::uint64_t;
using Complex = std::complex<double>;

PyTypeObject* PyHallMHD_type_object() { return registration_type<HallMhdState>(); }
PyTypeObject* PyReducedMHD_type_object() { return registration_type<ReducedMhdState>(); }
PyTypeObject* PyDriftWave_type_object() { return registration_type<DriftWaveState>(); }
PyTypeObject* PyFokkerPlanckSolver_type_object() { return registration_type<FokkerPlanckState>(); }
PyTypeObject* PyNonlinearGKSolver_type_object() { return registration_type<GkSolverState>(); }

const PyMethodDef& simulate_tearing_mode_def() {
    static const PyMethodDef def = function<
        "simulate_tearing_mode",
        pending<"simulate_tearing_mode", NoneType, U64, NoneOr<U64>, std::optional<double>,
                std::optional<double>>,
        "steps", "seed", "beta_p", "w_crit">(
        "simulate_tearing_mode(steps, seed=None, beta_p=..., w_crit=...)\n--\n\n"
        "Simulate a tearing mode plasma shot (full Modified Rutherford physics).\n\n"
        "`seed` makes the trajectory reproducible; `beta_p`/`w_crit` parametrise the\n"
        "bootstrap drive. Returns `(signal, label, time_to_disruption)`. The\n"
        "deterministic per-step physics is bit-exact with the NumPy tier\n"
        "(`vorn_rozude.control.disruption_risk_runtime.simulate_tearing_mode`); the\n"
        "stochastic trajectory is statistically equivalent (independent RNG streams).");
    return def;
}

const PyMethodDef& rutherford_island_growth_def() {
    static const PyMethodDef def = function<
        "rutherford_island_growth",
        pending<"rutherford_island_growth", NoneType, double, double, double, double, double>, "w",
        "delta_prime", "beta_p", "w_crit", "dt">(
        "rutherford_island_growth(w, delta_prime, beta_p, w_crit, dt)\n--\n\n"
        "Deterministic Modified Rutherford island-width increment for one step.\n\n"
        "`dw = (delta_prime + beta_p\u00b7w/(w\u00b2 + w_crit\u00b2))\u00b7(1 - w/w_sat)\u00b7dt`. Bit-exact\n"
        "with the NumPy tier's `rutherford_island_growth`.");
    return def;
}

}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

ClassSpec PyClass<bindings::HallMhdState>::describe() {
    using T = bindings::HallMhdState;
    ClassSpec spec = class_spec<T>(
        "PyHallMHD",
        "PyHallMHD(n=64, eta=None, nu=None, seed=None, background_amplitude=0.0)\n--\n\n");
    spec.constructor =
        constructor<"PyHallMHD",
                    pending<"PyHallMHD.__new__", T, std::optional<std::uint64_t>, NoneOr<double>,
                            NoneOr<double>, NoneOr<std::uint64_t>, std::optional<double>>,
                    "n", "eta", "nu", "seed", "background_amplitude">();
    spec.methods = {
        method<"PyHallMHD", "step", pending<"PyHallMHD.step", NoneType, T&>>("step($self)\n--\n\n"),
        method<"PyHallMHD", "run", pending<"PyHallMHD.run", NoneType, T&, std::uint64_t>, "n_steps">(
            "run($self, n_steps)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readonly<"energy_history", T, pending<"PyHallMHD.energy_history", NoneType, const T&>>(),
        readonly<"zonal_history", T, pending<"PyHallMHD.zonal_history", NoneType, const T&>>(),
        readonly<"grid_size", T, pending<"PyHallMHD.grid_size", NoneType, const T&>>(),
        readonly<"eta", T, pending<"PyHallMHD.eta", NoneType, const T&>>(),
        readonly<"nu", T, pending<"PyHallMHD.nu", NoneType, const T&>>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::ReducedMhdState>::describe() {
    using T = bindings::ReducedMhdState;
    ClassSpec spec = class_spec<T>("PyReducedMHD", "PyReducedMHD()\n--\n\n");
    spec.constructor = constructor<"PyReducedMHD", pending<"PyReducedMHD.__new__", T>>();
    spec.methods = {
        method<"PyReducedMHD", "step", pending<"PyReducedMHD.step", NoneType, T&, double>, "dt">(
            "step($self, dt)\n--\n\n"),
        method<"PyReducedMHD", "run", pending<"PyReducedMHD.run", NoneType, T&, std::uint64_t>,
               "n_steps">("run($self, n_steps)\n--\n\n"),
        method<"PyReducedMHD", "amplitude_history",
               pending<"PyReducedMHD.amplitude_history", NoneType, const T&>>(
            "amplitude_history($self)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readonly<"crash_count", T, pending<"PyReducedMHD.crash_count", NoneType, const T&>>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::DriftWaveState>::describe() {
    using T = bindings::DriftWaveState;
    ClassSpec spec = class_spec<T>("PyDriftWave", "PyDriftWave(n=64, seed=None)\n--\n\n");
    spec.constructor =
        constructor<"PyDriftWave",
                    pending<"PyDriftWave.__new__", T, std::optional<std::uint64_t>,
                            NoneOr<std::uint64_t>>,
                    "n", "seed">();
    spec.methods = {
        method<"PyDriftWave", "step", pending<"PyDriftWave.step", NoneType, T&>>(
            "step($self)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::FokkerPlanckState>::describe() {
    using T = bindings::FokkerPlanckState;
    ClassSpec spec = class_spec<T>("PyFokkerPlanckSolver",
                                   "PyFokkerPlanckSolver(np_grid=200, p_max=100.0)\n--\n\n");
    spec.constructor = constructor<"PyFokkerPlanckSolver",
                                   pending<"PyFokkerPlanckSolver.__new__", T,
                                           std::optional<std::uint64_t>, std::optional<double>>,
                                   "np_grid", "p_max">();
    spec.methods = {
        method<"PyFokkerPlanckSolver", "step",
               pending<"PyFokkerPlanckSolver.step", NoneType, T&, double, double, double, double,
                       double>,
               "dt", "e_field", "n_e", "t_e_ev", "z_eff">(
            "step($self, dt, e_field, n_e, t_e_ev, z_eff)\n--\n\n"),
        method<"PyFokkerPlanckSolver", "run",
               pending<"PyFokkerPlanckSolver.run", NoneType, T&, std::uint64_t, double, double,
                       double, double, double>,
               "n_steps", "dt", "e_field", "n_e", "t_e_ev", "z_eff">(
            "run($self, n_steps, dt, e_field, n_e, t_e_ev, z_eff)\n--\n\n"),
        method<"PyFokkerPlanckSolver", "get_f",
               pending<"PyFokkerPlanckSolver.get_f", NoneType, const T&>>("get_f($self)\n--\n\n"),
        method<"PyFokkerPlanckSolver", "set_f",
               pending<"PyFokkerPlanckSolver.set_f", NoneType, T&, const std::vector<double>&>,
               "values">("set_f($self, values)\n--\n\n"),
        method<"PyFokkerPlanckSolver", "get_p",
               pending<"PyFokkerPlanckSolver.get_p", NoneType, const T&>>("get_p($self)\n--\n\n"),
        method<"PyFokkerPlanckSolver", "get_dp",
               pending<"PyFokkerPlanckSolver.get_dp", NoneType, const T&>>(
            "get_dp($self)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readonly<"time", T, pending<"PyFokkerPlanckSolver.time", NoneType, const T&>>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::GkSolverState>::describe() {
    using T = bindings::GkSolverState;
    using Complex = std::complex<double>;
    ClassSpec spec = class_spec<T>("PyNonlinearGKSolver", "PyNonlinearGKSolver()\n--\n\n");
    spec.constructor =
        constructor<"PyNonlinearGKSolver", pending<"PyNonlinearGKSolver.__new__", T>>();
    spec.methods = {
        method<"PyNonlinearGKSolver", "step",
               pending<"PyNonlinearGKSolver.step", NoneType, const T&, const ArrayN<Complex>&,
                       const ArrayN<Complex>&, double, double>,
               "f_py", "phi_py", "time", "dt">("step($self, f_py, phi_py, time, dt)\n--\n\n"),
        {},
    };
    return spec;
}

}  // namespace rozude::py
