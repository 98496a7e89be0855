// Python entries of the turbulence, MHD, kinetic and gyrokinetic models.
#include <complex>
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
// Empty types with internal linkage that carry no data; each one selects a Class specialization
// below, which gives it its Python class name.
struct HallMhdState {};
struct ReducedMhdState {};
struct DriftWaveState {};
struct FokkerPlanckState {};
struct GkSolverState {};

using U64 = std::uint64_t;
using OptF = std::optional<double>;
using Complex = std::complex<double>;
}  // namespace

// Each specialization gives a type its Python name and declares describe(), defined further down,
// which builds that class's constructor, methods and attributes.
template <>
struct Class<HallMhdState> {
    static constexpr FixedString name = "PyHallMHD";
    static ClassSpec describe();
};
template <>
struct Class<ReducedMhdState> {
    static constexpr FixedString name = "PyReducedMHD";
    static ClassSpec describe();
};
template <>
struct Class<DriftWaveState> {
    static constexpr FixedString name = "PyDriftWave";
    static ClassSpec describe();
};
template <>
struct Class<FokkerPlanckState> {
    static constexpr FixedString name = "PyFokkerPlanckSolver";
    static ClassSpec describe();
};
template <>
struct Class<GkSolverState> {
    static constexpr FixedString name = "PyNonlinearGKSolver";
    static ClassSpec describe();
};

ClassSpec Class<HallMhdState>::describe() {
    using T = HallMhdState;
    ClassSpec spec = class_spec<T>("");
    // In each pending<...> signature the types follow the parameter names in order: n is
    // optional<U64>, eta and nu are NoneOr<double>, seed is NoneOr<U64> and background_amplitude
    // is OptF.
    spec.constructor =
        constructor<T,
                    pending<std::optional<U64>, NoneOr<double>, NoneOr<double>, NoneOr<U64>, OptF>,
                    "n=64", "eta=None", "nu=None", "seed=None", "background_amplitude=0.0">();
    // Methods list the instance first: step takes only T&, and run adds one U64 for n_steps.
    spec.methods = {
        method<T, "step", pending<T&>>(""),
        method<T, "run", pending<T&, U64>, "n_steps">(""),
    };
    // All five attributes are read-only, and each getter receives the instance as const T&.
    spec.attributes = {
        readonly<T, "energy_history", pending<const T&>>(),
        readonly<T, "zonal_history", pending<const T&>>(),
        readonly<T, "grid_size", pending<const T&>>(),
        readonly<T, "eta", pending<const T&>>(),
        readonly<T, "nu", pending<const T&>>(),
    };
    // describe returns the spec by value; the constructor, methods and attributes set above are
    // all it carries.
    return spec;
}

ClassSpec Class<ReducedMhdState>::describe() {
    using T = ReducedMhdState;
    ClassSpec spec = class_spec<T>("");
    // pending<> lists no types, so this constructor, like the gyrokinetic solver's, takes no
    // arguments.
    spec.constructor = constructor<T, pending<>>();
    spec.methods = {
        method<T, "step", pending<T&, double>, "dt">(""),
        method<T, "run", pending<T&, U64>, "n_steps">(""),
        method<T, "amplitude_history", pending<const T&>>(""),
    };
    spec.attributes = {
        readonly<T, "crash_count", pending<const T&>>(),
    };
    return spec;
}

ClassSpec Class<DriftWaveState>::describe() {
    using T = DriftWaveState;
    ClassSpec spec = class_spec<T>("");
    // Two parameters, n and seed; this class exposes step only and sets no attributes.
    spec.constructor =
        constructor<T, pending<std::optional<U64>, NoneOr<U64>>, "n=64", "seed=None">();
    spec.methods = {
        method<T, "step", pending<T&>>(""),
    };
    return spec;
}

ClassSpec Class<FokkerPlanckState>::describe() {
    using T = FokkerPlanckState;
    ClassSpec spec = class_spec<T>("");
    // np_grid is optional<U64> and p_max is OptF, with the defaults written in the parameter
    // strings.
    spec.constructor =
        constructor<T, pending<std::optional<U64>, OptF>, "np_grid=200", "p_max=100.0">();
    // step and run take the same five doubles in the same order, and run puts n_steps as a U64
    // before them; set_f takes a const vector of doubles, and the three getters take the instance
    // as const.
    spec.methods = {
        method<T, "step", pending<T&, double, double, double, double, double>, "dt", "e_field",
               "n_e", "t_e_ev", "z_eff">(""),
        method<T, "run", pending<T&, U64, double, double, double, double, double>, "n_steps", "dt",
               "e_field", "n_e", "t_e_ev", "z_eff">(""),
        method<T, "get_f", pending<const T&>>(""),
        method<T, "set_f", pending<T&, const std::vector<double>&>, "values">(""),
        method<T, "get_p", pending<const T&>>(""),
        method<T, "get_dp", pending<const T&>>(""),
    };
    spec.attributes = {
        readonly<T, "time", pending<const T&>>(),
    };
    return spec;
}

ClassSpec Class<GkSolverState>::describe() {
    using T = GkSolverState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, pending<>>();
    // step receives the solver as const T&, then two complex arrays as ArrayN<Complex> for f_py
    // and phi_py, and two doubles for time and dt.
    spec.methods = {
        method<T, "step",
               pending<const T&, const ArrayN<Complex>&, const ArrayN<Complex>&, double, double>,
               "f_py", "phi_py", "time", "dt">(""),
    };
    return spec;
}

// Returns the two module functions, with their docstrings as literal text, followed by the five
// class entries in one Api.
Api physics_api() {
    return {
        function<"simulate_tearing_mode", pending<U64, NoneOr<U64>, OptF, OptF>, "steps",
                 "seed=None", "beta_p=...", "w_crit=...">(
            "Simulate a tearing mode plasma shot (full Modified Rutherford physics).\n\n"
            "`seed` makes the trajectory reproducible; `beta_p`/`w_crit` parametrise the\n"
            "bootstrap drive. Returns `(signal, label, time_to_disruption)`. The\n"
            "deterministic per-step physics is bit-exact with the NumPy tier\n"
            "(`vorn_rozude.control.disruption_risk_runtime.simulate_tearing_mode`); the\n"
            "stochastic trajectory is statistically equivalent (independent RNG streams)."),
        function<"rutherford_island_growth", pending<double, double, double, double, double>, "w",
                 "delta_prime", "beta_p", "w_crit", "dt">(
            "Deterministic Modified Rutherford island-width increment for one step.\n\n"
            "`dw = (delta_prime + beta_p\u00b7w/(w\u00b2 + w_crit\u00b2))\u00b7(1 - w/w_sat)"
            "\u00b7dt`. Bit-exact\n"
            "with the NumPy tier's `rutherford_island_growth`."),
        class_entry<HallMhdState>(),
        class_entry<DriftWaveState>(),
        class_entry<FokkerPlanckState>(),
        class_entry<ReducedMhdState>(),
        class_entry<GkSolverState>(),
    };
}

}  // namespace rozude::py
