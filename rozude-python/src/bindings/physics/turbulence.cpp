// Python entries of the two-dimensional turbulence models: Hall MHD and drift waves.
#include <cstdint>
#include <optional>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct HallMhdState {};
struct DriftWaveState {};

using U64 = std::uint64_t;
using OptF = std::optional<double>;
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

ClassSpec Class<HallMhdState>::describe() {
    using T = HallMhdState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor =
        constructor<T,
                    pending<std::optional<U64>, NoneOr<double>, NoneOr<double>, NoneOr<U64>, OptF>,
                    "n=64", "eta=None", "nu=None", "seed=None", "background_amplitude=0.0">();
    spec.methods = {
        method<T, "step", pending<T&>>(""),
        method<T, "run", pending<T&, U64>, "n_steps">(""),
    };
    spec.attributes = {
        readonly<T, "energy_history", pending<const T&>>(),
        readonly<T, "zonal_history", pending<const T&>>(),
        readonly<T, "grid_size", pending<const T&>>(),
        readonly<T, "eta", pending<const T&>>(),
        readonly<T, "nu", pending<const T&>>(),
    };
    return spec;
}

ClassSpec Class<DriftWaveState>::describe() {
    using T = DriftWaveState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor =
        constructor<T, pending<std::optional<U64>, NoneOr<U64>>, "n=64", "seed=None">();
    spec.methods = {
        method<T, "step", pending<T&>>(""),
    };
    return spec;
}

Api turbulence_api() { return {class_entry<HallMhdState>(), class_entry<DriftWaveState>()}; }

}  // namespace rozude::py
