// Python entries of the two-dimensional turbulence models: Hall MHD and drift waves.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/physics/turbulence/drift_wave.hpp"
#include "rozude/physics/turbulence/hall_mhd.hpp"

namespace rozude::py {

namespace {
using physics::DriftWaveState;
using physics::HallMhdState;

using U64 = std::uint64_t;

// eta and nu default to 1e-4 also when given as None; background_amplitude takes no None.
Result<HallMhdState> make_hall_mhd(U64 n, NoneOr<double> eta, NoneOr<double> nu, NoneOr<U64> seed,
                                   double background_amplitude, Interrupt& stop) {
    return HallMhdState::create(n, eta.value_or(1e-4), nu.value_or(1e-4), seed,
                                background_amplitude, stop);
}

Result<DriftWaveState> make_drift_wave(U64 n, NoneOr<U64> seed, Interrupt& stop) {
    return DriftWaveState::create(n, seed, stop);
}

// The whole run is checked before its first step: the native results and histories, and the list
// of tuples made of the results, which the run charges before it changes the state.
Result<ChargedList<std::pair<double, double>>> hall_mhd_run(HallMhdState& self, U64 n_steps,
                                                            Interrupt& stop) {
    auto run =
        physics::hall_mhd_run(self, n_steps, list_bytes<std::pair<double, double>>(n_steps), stop);
    if (!run) return run.failure();
    return ChargedList<std::pair<double, double>>{std::move(*run)};
}

// The getters return copies of the histories, charged to the call.
NdArray<double> energy_history(const HallMhdState& self) {
    return NdArray<double>(charged_copy(self.energy_history, [&] {
        return "an energy history of " + std::to_string(self.energy_history.size()) +
               " steps cannot be held in memory";
    }));
}
NdArray<double> zonal_history(const HallMhdState& self) {
    return NdArray<double>(charged_copy(self.zonal_history, [&] {
        return "a zonal history of " + std::to_string(self.zonal_history.size()) +
               " steps cannot be held in memory";
    }));
}
double eta(const HallMhdState& self) { return self.eta; }
double nu(const HallMhdState& self) { return self.nu; }
}  // namespace

template <>
struct Class<HallMhdState> {
    static constexpr FixedString name = "PyHallMHD";
    static ClassSpec describe();
};
template <>
struct Class<DriftWaveState> {
    static constexpr FixedString name = "PyDriftWave";
    static ClassSpec describe();
};

// The only construction failure is the system's random source (no seed): OSError. Grids and
// result lists too large to hold raise MemoryError.
ClassSpec Class<HallMhdState>::describe() {
    using T = HallMhdState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_hall_mhd, OSError, "n=64", "eta=None", "nu=None",
                                   "seed=None", "background_amplitude=0.0">();
    spec.methods = {
        method<T, "step", &physics::hall_mhd_step, RuntimeError>(""),
        method<T, "run", hall_mhd_run, RuntimeError, "n_steps">(""),
    };
    spec.attributes = {
        readonly<T, "energy_history", energy_history>(),
        readonly<T, "zonal_history", zonal_history>(),
        readonly<T, "grid_size", &T::grid_size>(),
        readonly<T, "eta", eta>(),
        readonly<T, "nu", nu>(),
    };
    return spec;
}

// n = 0 is refused with ValueError (the model would have no point to sample).
ClassSpec Class<DriftWaveState>::describe() {
    using T = DriftWaveState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, make_drift_wave, if_refused_else(ValueError, OSError), "n=64",
                                   "seed=None">();
    spec.methods = {
        method<T, "step", &physics::drift_wave_step, RuntimeError>(""),
    };
    return spec;
}

Api turbulence_api() { return {class_entry<HallMhdState>(), class_entry<DriftWaveState>()}; }

}  // namespace rozude::py
