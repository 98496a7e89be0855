// Python entries of the controllers and plant models: spiking-neuron pool and position
// controller, model-predictive controller, two-dimensional digital twin.
#include <cstdint>
#include <string>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/control/mpc.hpp"
#include "rozude/control/plasma2d.hpp"
#include "rozude/control/snn.hpp"

namespace rozude::py {

using control::MpcController;
using control::Plasma2D;
using control::SnnController;
using control::SnnPool;

namespace {

// Wraps the planned action in an NdArray; a failure is passed on as it is, for the binding to
// raise.
Result<NdArray<double>> mpc_plan(const MpcController& mpc, const StridedVector& state,
                                 Interrupt& stop) {
    auto action = mpc.plan(state, stop);
    if (!action) return std::move(action).failure();
    return NdArray<double>(std::move(action).value());
}

}  // namespace

// Each specialisation gives the Python class name under which its binding is registered; describe
// is defined below.
template <>
struct Class<SnnPool> {
    static constexpr FixedString name = "PySnnPool";
    static ClassSpec describe();
};
template <>
struct Class<SnnController> {
    static constexpr FixedString name = "PySnnController";
    static ClassSpec describe();
};
template <>
struct Class<MpcController> {
    static constexpr FixedString name = "PyMpcController";
    static ClassSpec describe();
};
template <>
struct Class<Plasma2D> {
    static constexpr FixedString name = "PyPlasma2D";
    static ClassSpec describe();
};

// Every failure of these models is a configuration error, raised as ValueError.
ClassSpec Class<SnnPool>::describe() {
    using T = SnnPool;
    ClassSpec spec =
        class_spec<T>("Python-accessible spiking controller pool (LIF neuron population).");
    // Argument names are given as strings, with a default after the equals sign, so all three may
    // be left out from Python.
    spec.constructor = constructor<T, &control::snn_pool_new, ValueError, "n_neurons=50",
                                   "gain=10.0", "window_size=20">();
    spec.methods = {
        method<T, "step", &control::snn_pool_step, ValueError, "error">(
            "Process error signal through SNN population. Returns control output."),
    };
    // Read-only attributes backed by the members named; Python cannot assign them.
    spec.attributes = {
        readonly<T, "n_neurons", &T::n_neurons>(),
        readonly<T, "gain", &T::gain>(),
    };
    spec.repr = repr<T, &control::snn_pool_repr>();
    return spec;
}

ClassSpec Class<SnnController>::describe() {
    using T = SnnController;
    ClassSpec spec =
        class_spec<T>("Python-accessible neuro-cybernetic controller (dual R+Z SNN pools).");
    // target_r and target_z carry no defaults, so both must be given.
    spec.constructor =
        constructor<T, &control::snn_controller_new, ValueError, "target_r", "target_z">();
    spec.methods = {
        method<T, "step", &control::snn_controller_step, ValueError, "measured_r", "measured_z">(
            "Process measured (R, Z) position. Returns (ctrl_R, ctrl_Z)."),
    };
    spec.attributes = {
        readonly<T, "target_r", &T::target_r>(),
        readonly<T, "target_z", &T::target_z>(),
    };
    spec.repr = repr<T, &control::snn_controller_repr>();
    return spec;
}

ClassSpec Class<MpcController>::describe() {
    using T = MpcController;
    // No docstring is given for this class or for its plan method.
    ClassSpec spec = class_spec<T>("");
    // The arrays are read in place; the controller copies them once their shapes fit.
    spec.constructor = constructor<T, &T::create, ValueError, "b_matrix", "target">();
    // plan goes through mpc_plan so that the action comes back as an NdArray.
    spec.methods = {
        method<T, "plan", mpc_plan, ValueError, "state">(""),
    };
    return spec;
}

ClassSpec Class<Plasma2D>::describe() {
    using T = Plasma2D;
    ClassSpec spec = class_spec<T>("");
    // Unlike the other constructors, this one names no error class and no arguments.
    spec.constructor = constructor<T, &T::create>();
    // step takes the action and measure_core_temp takes a noise argument; the failures of both
    // raise ValueError.
    spec.methods = {
        method<T, "step", &control::plasma2d_step, ValueError, "action">(""),
        method<T, "measure_core_temp", &control::measure_core_temp, ValueError, "noise">(""),
    };
    return spec;
}

// The four classes, in the order listed, make up this module's entries for registration.
Api controllers_api() {
    return {
        class_entry<SnnPool>(),
        class_entry<SnnController>(),
        class_entry<MpcController>(),
        class_entry<Plasma2D>(),
    };
}

}  // namespace rozude::py
