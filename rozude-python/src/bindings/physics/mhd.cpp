// Python entries of the radial MHD and kinetic models: reduced-MHD sawteeth, tearing-mode island
// growth and the runaway-electron Fokker-Planck solver.
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct ReducedMhdState {};
struct FokkerPlanckState {};

using U64 = std::uint64_t;
using OptF = std::optional<double>;
}  // namespace

template <>
struct Class<ReducedMhdState> {
    static constexpr FixedString name = "PyReducedMHD";
    static ClassSpec describe();
};
template <>
struct Class<FokkerPlanckState> {
    static constexpr FixedString name = "PyFokkerPlanckSolver";
    static ClassSpec describe();
};

ClassSpec Class<ReducedMhdState>::describe() {
    using T = ReducedMhdState;
    ClassSpec spec = class_spec<T>("");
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

ClassSpec Class<FokkerPlanckState>::describe() {
    using T = FokkerPlanckState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor =
        constructor<T, pending<std::optional<U64>, OptF>, "np_grid=200", "p_max=100.0">();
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

Api mhd_api() {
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
        class_entry<FokkerPlanckState>(),
        class_entry<ReducedMhdState>(),
    };
}

}  // namespace rozude::py
