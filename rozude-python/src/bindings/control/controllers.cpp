// Python entries of the controllers and plant models: spiking-neuron pool and position
// controller, model-predictive controller, two-dimensional digital twin.
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::py {

namespace {
struct SnnPoolState {};
struct SnnControllerState {};
struct MpcControllerState {};
struct Plasma2DState {};

using U64 = std::uint64_t;
using Floats = const std::vector<double>&;
}  // namespace

template <>
struct Class<SnnPoolState> {
    static constexpr FixedString name = "PySnnPool";
    static ClassSpec describe();
};
template <>
struct Class<SnnControllerState> {
    static constexpr FixedString name = "PySnnController";
    static ClassSpec describe();
};
template <>
struct Class<MpcControllerState> {
    static constexpr FixedString name = "PyMpcController";
    static ClassSpec describe();
};
template <>
struct Class<Plasma2DState> {
    static constexpr FixedString name = "PyPlasma2D";
    static ClassSpec describe();
};

ClassSpec Class<SnnPoolState>::describe() {
    using T = SnnPoolState;
    ClassSpec spec =
        class_spec<T>("Python-accessible spiking controller pool (LIF neuron population).");
    spec.constructor =
        constructor<T, pending<std::optional<U64>, std::optional<double>, std::optional<U64>>,
                    "n_neurons=50", "gain=10.0", "window_size=20">();
    spec.methods = {
        method<T, "step", pending<T&, double>, "error">(
            "Process error signal through SNN population. Returns control output."),
    };
    spec.attributes = {
        readonly<T, "n_neurons", pending<const T&>>(),
        readonly<T, "gain", pending<const T&>>(),
    };
    spec.repr = repr<T, pending<const T&>>();
    return spec;
}

ClassSpec Class<SnnControllerState>::describe() {
    using T = SnnControllerState;
    ClassSpec spec =
        class_spec<T>("Python-accessible neuro-cybernetic controller (dual R+Z SNN pools).");
    spec.constructor = constructor<T, pending<double, double>, "target_r", "target_z">();
    spec.methods = {
        method<T, "step", pending<T&, double, double>, "measured_r", "measured_z">(
            "Process measured (R, Z) position. Returns (ctrl_R, ctrl_Z)."),
    };
    spec.attributes = {
        readonly<T, "target_r", pending<const T&>>(),
        readonly<T, "target_z", pending<const T&>>(),
    };
    spec.repr = repr<T, pending<const T&>>();
    return spec;
}

ClassSpec Class<MpcControllerState>::describe() {
    using T = MpcControllerState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, pending<const Array2<double>&, const Array1<double>&>,
                                   "b_matrix", "target">();
    spec.methods = {
        method<T, "plan", pending<const T&, const Array1<double>&>, "state">(""),
    };
    return spec;
}

ClassSpec Class<Plasma2DState>::describe() {
    using T = Plasma2DState;
    ClassSpec spec = class_spec<T>("");
    spec.constructor = constructor<T, pending<>>();
    spec.methods = {
        method<T, "step", pending<T&, double>, "action">(""),
        method<T, "measure_core_temp", pending<const T&, double>, "noise">(""),
    };
    return spec;
}

Api controllers_api() {
    return {
        class_entry<SnnPoolState>(),
        class_entry<SnnControllerState>(),
        class_entry<MpcControllerState>(),
        class_entry<Plasma2DState>(),
    };
}

}  // namespace rozude::py
