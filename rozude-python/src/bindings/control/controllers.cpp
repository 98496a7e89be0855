// Python entries of the controllers and plant models: spiking-neuron pool and position
// controller, model-predictive controller, two-dimensional digital twin, pellet ablation.
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"

namespace rozude::bindings {
struct SnnPoolState {};
struct SnnControllerState {};
struct MpcControllerState {};
struct Plasma2DState {};
struct SpiAblationState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::SnnPoolState> {
    static constexpr const char* name = "PySnnPool";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::SnnControllerState> {
    static constexpr const char* name = "PySnnController";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::MpcControllerState> {
    static constexpr const char* name = "PyMpcController";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::Plasma2DState> {
    static constexpr const char* name = "PyPlasma2D";
    static ClassSpec describe();
};
template <>
struct PyClass<bindings::SpiAblationState> {
    static constexpr const char* name = "PySpiAblationSolver";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
PyTypeObject* PySnnPool_type_object() { return py::registration_type<SnnPoolState>(); }
PyTypeObject* PySnnController_type_object() { return py::registration_type<SnnControllerState>(); }
PyTypeObject* PyMpcController_type_object() { return py::registration_type<MpcControllerState>(); }
PyTypeObject* PyPlasma2D_type_object() { return py::registration_type<Plasma2DState>(); }
PyTypeObject* PySpiAblationSolver_type_object() {
    return py::registration_type<SpiAblationState>();
}
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;
using Floats = const std::vector<double>&;

ClassSpec PyClass<bindings::SnnPoolState>::describe() {
    using T = bindings::SnnPoolState;
    ClassSpec spec = class_spec<T>(
        "PySnnPool",
        "PySnnPool(n_neurons=50, gain=10.0, window_size=20)\n--\n\n"
        "Python-accessible spiking controller pool (LIF neuron population).");
    spec.constructor =
        constructor<"PySnnPool",
                    pending<"PySnnPool.__new__", T, std::optional<std::uint64_t>,
                            std::optional<double>, std::optional<std::uint64_t>>,
                    "n_neurons", "gain", "window_size">();
    spec.methods = {
        method<"PySnnPool", "step", pending<"PySnnPool.step", NoneType, T&, double>, "error">(
            "step($self, error)\n--\n\n"
            "Process error signal through SNN population. Returns control output."),
        {},
    };
    spec.attributes = {
        readonly<"n_neurons", T, pending<"PySnnPool.n_neurons", NoneType, const T&>>(),
        readonly<"gain", T, pending<"PySnnPool.gain", NoneType, const T&>>(),
        {},
    };
    spec.repr = &repr_slot<T, pending<"PySnnPool.__repr__", NoneType, const T&>>;
    return spec;
}

ClassSpec PyClass<bindings::SnnControllerState>::describe() {
    using T = bindings::SnnControllerState;
    ClassSpec spec = class_spec<T>(
        "PySnnController",
        "PySnnController(target_r, target_z)\n--\n\n"
        "Python-accessible neuro-cybernetic controller (dual R+Z SNN pools).");
    spec.constructor =
        constructor<"PySnnController", pending<"PySnnController.__new__", T, double, double>,
                    "target_r", "target_z">();
    spec.methods = {
        method<"PySnnController", "step",
               pending<"PySnnController.step", NoneType, T&, double, double>, "measured_r",
               "measured_z">("step($self, measured_r, measured_z)\n--\n\n"
                             "Process measured (R, Z) position. Returns (ctrl_R, ctrl_Z)."),
        {},
    };
    spec.attributes = {
        readonly<"target_r", T, pending<"PySnnController.target_r", NoneType, const T&>>(),
        readonly<"target_z", T, pending<"PySnnController.target_z", NoneType, const T&>>(),
        {},
    };
    spec.repr = &repr_slot<T, pending<"PySnnController.__repr__", NoneType, const T&>>;
    return spec;
}

ClassSpec PyClass<bindings::MpcControllerState>::describe() {
    using T = bindings::MpcControllerState;
    ClassSpec spec = class_spec<T>("PyMpcController", "PyMpcController(b_matrix, target)\n--\n\n");
    spec.constructor =
        constructor<"PyMpcController",
                    pending<"PyMpcController.__new__", T, const Array2<double>&,
                            const Array1<double>&>,
                    "b_matrix", "target">();
    spec.methods = {
        method<"PyMpcController", "plan",
               pending<"PyMpcController.plan", NoneType, const T&, const Array1<double>&>, "state">(
            "plan($self, state)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::Plasma2DState>::describe() {
    using T = bindings::Plasma2DState;
    ClassSpec spec = class_spec<T>("PyPlasma2D", "PyPlasma2D()\n--\n\n");
    spec.constructor = constructor<"PyPlasma2D", pending<"PyPlasma2D.__new__", T>>();
    spec.methods = {
        method<"PyPlasma2D", "step", pending<"PyPlasma2D.step", NoneType, T&, double>, "action">(
            "step($self, action)\n--\n\n"),
        method<"PyPlasma2D", "measure_core_temp",
               pending<"PyPlasma2D.measure_core_temp", NoneType, const T&, double>, "noise">(
            "measure_core_temp($self, noise)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<bindings::SpiAblationState>::describe() {
    using T = bindings::SpiAblationState;
    ClassSpec spec = class_spec<T>(
        "PySpiAblationSolver",
        "PySpiAblationSolver(n_fragments=100, total_mass_kg=0.01, velocity_mps=200.0, "
        "dispersion=0.1)\n--\n\n");
    spec.constructor =
        constructor<"PySpiAblationSolver",
                    pending<"PySpiAblationSolver.__new__", T, std::optional<std::uint64_t>,
                            std::optional<double>, std::optional<double>, std::optional<double>>,
                    "n_fragments", "total_mass_kg", "velocity_mps", "dispersion">();
    spec.methods = {
        method<"PySpiAblationSolver", "step",
               pending<"PySpiAblationSolver.step", NoneType, T&, double, Floats, Floats, Floats>,
               "dt", "plasma_ne", "plasma_te", "r_grid">(
            "step($self, dt, plasma_ne, plasma_te, r_grid)\n--\n\n"),
        method<"PySpiAblationSolver", "n_active",
               pending<"PySpiAblationSolver.n_active", NoneType, const T&>>(
            "n_active($self)\n--\n\n"),
        method<"PySpiAblationSolver", "total_mass",
               pending<"PySpiAblationSolver.total_mass", NoneType, const T&>>(
            "total_mass($self)\n--\n\n"),
        {},
    };
    return spec;
}

}  // namespace rozude::py
