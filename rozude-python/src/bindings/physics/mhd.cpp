// Python entries of the radial MHD and kinetic models: reduced-MHD sawteeth, tearing-mode island
// growth and the runaway-electron Fokker-Planck solver.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/physics/fokker_planck/fokker_planck.hpp"
#include "rozude/physics/sawtooth/reduced_mhd.hpp"
#include "rozude/physics/tearing/tearing_mode.hpp"

namespace rozude::py {

namespace {
using U64 = std::uint64_t;
using OptF = std::optional<double>;
using physics::FokkerPlanckState;
using physics::ReducedMhdState;

// The native step gives (crashed, amplitude); Python sees (amplitude, crashed).
std::tuple<double, bool> reduced_mhd_step(ReducedMhdState& state, double dt) {
    const auto [crashed, amplitude] = physics::reduced_mhd_step(state, dt);
    return {amplitude, crashed};
}

// A run is checked whole before its first step: the native results and state, and the list of
// tuples made of the results, which the run charges before it changes the state.
Result<ChargedList<std::pair<double, bool>>> reduced_mhd_run(ReducedMhdState& state, U64 n_steps,
                                                             Interrupt& stop) {
    auto run = physics::reduced_mhd_run(state, n_steps,
                                        list_bytes<std::pair<double, bool>>(n_steps), stop);
    if (!run) return run.failure();
    return ChargedList<std::pair<double, bool>>{std::move(*run)};
}

NdArray<double> amplitude_history(const ReducedMhdState& state) {
    return NdArray<double>(charged_copy(state.amplitude_history, [&] {
        return "an amplitude history of " + std::to_string(state.amplitude_history.size()) +
               " steps cannot be held in memory";
    }));
}

// Python sees (density, current); the accumulated time is the `time` attribute.
Result<std::tuple<double, double>> fokker_planck_step(FokkerPlanckState& state, double dt,
                                                      double e_field, double n_e, double t_e_ev,
                                                      double z_eff, Interrupt& stop) {
    auto step = physics::fokker_planck_step(state, dt, e_field, n_e, t_e_ev, z_eff, stop);
    if (!step) return step.failure();
    return std::tuple<double, double>(step->density, step->current);
}

// The run charges the list of tuples made of its results before it changes the state.
Result<ChargedList<std::pair<double, double>>> fokker_planck_run(FokkerPlanckState& state,
                                                                 U64 n_steps, double dt,
                                                                 double e_field, double n_e,
                                                                 double t_e_ev, double z_eff,
                                                                 Interrupt& stop) {
    auto run = physics::fokker_planck_run(state, n_steps, dt, e_field, n_e, t_e_ev, z_eff,
                                          list_bytes<std::pair<double, double>>(n_steps), stop);
    if (!run) return run.failure();
    return ChargedList<std::pair<double, double>>{std::move(*run)};
}

// The getters return copies of the grid's arrays, charged to the call.
NdArray<double> grid_copy(const std::vector<double>& values, const char* name) {
    return NdArray<double>(charged_copy(values, [&] {
        return std::string("a copy of the ") + name + " (" + std::to_string(values.size()) +
               " points) cannot be held in memory";
    }));
}
NdArray<double> get_f(const FokkerPlanckState& state) { return grid_copy(state.f, "distribution"); }
NdArray<double> get_p(const FokkerPlanckState& state) { return grid_copy(state.p, "momenta"); }
NdArray<double> get_dp(const FokkerPlanckState& state) {
    return grid_copy(state.dp, "cell widths");
}

// The shot's widths and the list made of them are checked before the first draw.
Result<std::tuple<std::vector<double>, std::int64_t, std::int64_t>> simulate_tearing_mode(
    U64 steps, NoneOr<U64> seed, OptF beta_p, OptF w_crit, Interrupt& stop) {
    auto shot = physics::simulate_tearing_mode(
        steps, seed, beta_p.value_or(0.8), w_crit.value_or(0.05), list_bytes<double>(steps), stop);
    if (!shot) return shot.failure();
    return std::tuple(std::move(shot->signal), shot->label, shot->time_to_disruption);
}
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

// The models validate nothing; their bodies fail only when interrupted (KeyboardInterrupt) or
// when what a call would hold cannot be held (MemoryError). set_f refuses a wrong length
// (ValueError), and an unseeded tearing shot raises OSError when the system random source fails.
ClassSpec Class<ReducedMhdState>::describe() {
    using T = ReducedMhdState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_default<T>>();
    spec.methods = {
        method<T, "step", reduced_mhd_step, "dt">(""),
        method<T, "run", reduced_mhd_run, ValueError, "n_steps">(""),
        method<T, "amplitude_history", amplitude_history>(""),
    };
    spec.attributes = {
        readonly<T, "crash_count", &T::crash_count>(),
    };
    return spec;
}

ClassSpec Class<FokkerPlanckState>::describe() {
    using T = FokkerPlanckState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, &T::create, ValueError, "np_grid=200", "p_max=100.0">();
    spec.methods = {
        method<T, "step", fokker_planck_step, ValueError, "dt", "e_field", "n_e", "t_e_ev",
               "z_eff">(""),
        method<T, "run", fokker_planck_run, ValueError, "n_steps", "dt", "e_field", "n_e", "t_e_ev",
               "z_eff">(""),
        method<T, "get_f", get_f>(""),
        method<T, "set_f", &physics::fokker_planck_set_f, ValueError, "values">(""),
        method<T, "get_p", get_p>(""),
        method<T, "get_dp", get_dp>(""),
    };
    spec.attributes = {
        readonly<T, "time", &T::time>(),
    };
    return spec;
}

Api mhd_api() {
    return {
        function<"simulate_tearing_mode", simulate_tearing_mode, OSError, "steps", "seed=None",
                 "beta_p=...", "w_crit=...">(
            "Simulate a tearing mode plasma shot (full Modified Rutherford physics).\n\n"
            "`seed` makes the trajectory reproducible; `beta_p`/`w_crit` parametrise the\n"
            "bootstrap drive. Returns `(signal, label, time_to_disruption)`. The\n"
            "deterministic per-step physics is bit-exact with the NumPy tier\n"
            "(`vorn_rozude.control.disruption_risk_runtime.simulate_tearing_mode`); the\n"
            "stochastic trajectory is statistically equivalent (independent RNG streams)."),
        function<"rutherford_island_growth", &physics::rutherford_island_growth, "w", "delta_prime",
                 "beta_p", "w_crit", "dt">(
            "Deterministic Modified Rutherford island-width increment for one step.\n\n"
            "`dw = (delta_prime + beta_p\u00b7w/(w\u00b2 + w_crit\u00b2))\u00b7(1 - w/w_sat)"
            "\u00b7dt`. Bit-exact\n"
            "with the NumPy tier's `rutherford_island_growth`."),
        class_entry<FokkerPlanckState>(),
        class_entry<ReducedMhdState>(),
    };
}

}  // namespace rozude::py
