// Python entries of the closed-loop flight simulator and its result records.
#include <cstdint>
#include <optional>

#include "rozude/bind/pending.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/control/flight_records.hpp"

namespace rozude::bindings {
struct FlightSimState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::FlightSimState> {
    static constexpr const char* name = "PyNativeFlightSim";
    static ClassSpec describe();
};
template <>
struct PyClass<control::SimulationReport> {
    static constexpr const char* name = "PySimulationReport";
    static ClassSpec describe();
};
template <>
struct PyClass<control::StepMetrics> {
    static constexpr const char* name = "PyStepMetrics";
    static ClassSpec describe();
};
template <>
struct PyClass<control::FlightState> {
    static constexpr const char* name = "PyFlightState";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {
PyTypeObject* PyNativeFlightSim_type_object() { return py::registration_type<FlightSimState>(); }
PyTypeObject* PySimulationReport_type_object() {
    return py::registration_type<control::SimulationReport>();
}
PyTypeObject* PyStepMetrics_type_object() { return py::registration_type<control::StepMetrics>(); }
PyTypeObject* PyFlightState_type_object() { return py::registration_type<control::FlightState>(); }
}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

ClassSpec PyClass<bindings::FlightSimState>::describe() {
    using T = bindings::FlightSimState;
    ClassSpec spec = class_spec<T>(
        "PyNativeFlightSim",
        "PyNativeFlightSim(target_r=6.2, target_z=0.0, control_hz=10000.0)\n--\n\n");
    spec.constructor =
        constructor<"PyNativeFlightSim",
                    pending<"PyNativeFlightSim.__new__", T, std::optional<double>,
                            std::optional<double>, std::optional<double>>,
                    "target_r", "target_z", "control_hz">();
    spec.methods = {
        method<"PyNativeFlightSim", "run_shot",
               pending<"PyNativeFlightSim.run_shot", NoneType, T&, double, std::optional<bool>>,
               "shot_duration_s", "deterministic">(
            "run_shot($self, shot_duration_s, deterministic=False)\n--\n\n"),
        method<"PyNativeFlightSim", "prepare_shot",
               pending<"PyNativeFlightSim.prepare_shot", NoneType, T&, double>, "shot_duration_s">(
            "prepare_shot($self, shot_duration_s)\n--\n\n"),
        method<"PyNativeFlightSim", "reset_for_shot",
               pending<"PyNativeFlightSim.reset_for_shot", NoneType, T&>>(
            "reset_for_shot($self)\n--\n\n"),
        method<"PyNativeFlightSim", "reset_plasma_state",
               pending<"PyNativeFlightSim.reset_plasma_state", NoneType, T&>>(
            "reset_plasma_state($self)\n--\n\n"),
        method<"PyNativeFlightSim", "plasma_state",
               pending<"PyNativeFlightSim.plasma_state", NoneType, const T&>>(
            "plasma_state($self)\n--\n\n"),
        method<"PyNativeFlightSim", "step_once",
               pending<"PyNativeFlightSim.step_once", NoneType, T&, std::uint64_t, double>,
               "step_index", "shot_duration_s">("step_once($self, step_index, shot_duration_s)\n--\n\n"),
        {},
    };
    return spec;
}

ClassSpec PyClass<control::SimulationReport>::describe() {
    using T = control::SimulationReport;
    ClassSpec spec = class_spec<T>("PySimulationReport", "");
    spec.attributes = {
        readonly<"steps", T, &T::steps>(),
        readonly<"duration_s", T, &T::duration_s>(),
        readonly<"wall_time_ms", T, &T::wall_time_ms>(),
        readonly<"max_step_time_us", T, &T::max_step_time_us>(),
        readonly<"mean_abs_r_error", T, &T::mean_abs_r_error>(),
        readonly<"mean_abs_z_error", T, &T::mean_abs_z_error>(),
        readonly<"final_beta", T, &T::final_beta>(),
        readonly<"final_heating_mw", T, &T::final_heating_mw>(),
        readonly<"max_beta", T, &T::max_beta>(),
        readonly<"max_heating_mw", T, &T::max_heating_mw>(),
        readonly<"vessel_contact_events", T, &T::vessel_contact_events>(),
        readonly<"pf_constraint_events", T, &T::pf_constraint_events>(),
        readonly<"heating_constraint_events", T, &T::heating_constraint_events>(),
        readonly<"retained_steps", T, &T::retained_steps>(),
        readonly<"history_truncated", T, &T::history_truncated>(),
        readonly<"disrupted", T, &T::disrupted>(),
        readonly<"r_history", T, &T::r_history>(),
        readonly<"z_history", T, &T::z_history>(),
        readonly<"ip_history", T, &T::ip_history>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<control::StepMetrics>::describe() {
    using T = control::StepMetrics;
    ClassSpec spec = class_spec<T>("PyStepMetrics", "");
    spec.attributes = {
        readonly<"r_error", T, &T::r_error>(),
        readonly<"z_error", T, &T::z_error>(),
        readonly<"disrupted", T, &T::disrupted>(),
        readonly<"step_time_us", T, &T::step_time_us>(),
        readonly<"beta", T, &T::beta>(),
        readonly<"heating_mw", T, &T::heating_mw>(),
        readonly<"vessel_contact", T, &T::vessel_contact>(),
        readonly<"pf_constraint_active", T, &T::pf_constraint_active>(),
        readonly<"heating_constraint_active", T, &T::heating_constraint_active>(),
        {},
    };
    return spec;
}

ClassSpec PyClass<control::FlightState>::describe() {
    using T = control::FlightState;
    ClassSpec spec = class_spec<T>("PyFlightState", "");
    spec.attributes = {
        readonly<"r", T, &T::r>(),
        readonly<"z", T, &T::z>(),
        readonly<"ip_ma", T, &T::ip_ma>(),
        readonly<"beta", T, &T::beta>(),
        readonly<"heating_mw", T, &T::heating_mw>(),
        {},
    };
    return spec;
}

}  // namespace rozude::py
