// Python entries of the closed-loop flight simulator and its result records.
#include <string>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/control/flight_records.hpp"
#include "rozude/control/flight_shot.hpp"
#include "rozude/control/flight_sim.hpp"
#include "rozude/control/flight_step.hpp"

namespace rozude::py {

using control::FlightSimState;

template <>
struct Class<FlightSimState> {
    // The name Python sees for the class. It is a compile-time constant, so the registration can
    // carry it as a template argument, just as it carries the method and argument names below.
    static constexpr FixedString name = "PyNativeFlightSim";
    static ClassSpec describe();
};
template <>
struct Class<control::SimulationReport> {
    static constexpr FixedString name = "PySimulationReport";
    static ClassSpec describe();
};
template <>
struct Class<control::StepMetrics> {
    static constexpr FixedString name = "PyStepMetrics";
    static ClassSpec describe();
};
template <>
struct Class<control::FlightState> {
    static constexpr FixedString name = "PyFlightState";
    static ClassSpec describe();
};

namespace {

// A history of a report, read as a new list each time: its copy and the list's float objects
// (five times the samples' bytes) are checked together before either is made.
template <auto History>
std::vector<double> history_list(const control::SimulationReport& report) {
    // `History` is a pointer to one of the report's `std::vector<double>` members, given as a
    // template argument, so this one body serves `r_history`, `z_history` and `ip_history`.
    // Binding a reference here copies nothing yet.
    const std::vector<double>& samples = report.*History;
    // The refusal text is built only if a refusal actually throws. For example, 3 samples give "a
    // history of 3 samples cannot be held in memory".
    const auto too_large = [&] {
        return "a history of " + std::to_string(samples.size()) +
               " samples cannot be held in memory";
    };
    // The native part is the copy `charged_copy` is about to make, so the check covers both that
    // copy and the list. It charges nothing itself, and throws before any byte of the copy exists.
    refuse_unless_list_available<double>(samples.size(), bytes_of<double>(samples.size()),
                                         too_large);
    // The copy is made only after the test passes, and it carries the same text for its own
    // refusal.
    return charged_copy(samples, too_large);
}

}  // namespace

// The Python constructor calls `FlightSimState::create`, and a failure of that call reaches Python
// as RuntimeError. Leaving out all three keywords gives target_r 6.2, target_z 0.0 and control_hz
// 10000.0.
ClassSpec Class<FlightSimState>::describe() {
    using T = FlightSimState;
    ClassSpec spec = class_spec<T>("");
    // The default strings are written as "name=value" text, so the defaults a caller sees come
    // from these literals.
    spec.constructor = constructor<T, &T::create, RuntimeError, "target_r=6.2", "target_z=0.0",
                                   "control_hz=10000.0">();
    // The exclusive methods take the object before converting their arguments.
    spec.methods = {
        method<T, "run_shot", &control::run_shot, RuntimeError, "shot_duration_s",
               "deterministic=False">(""),
        method<T, "prepare_shot", &control::begin_shot, RuntimeError, "shot_duration_s">(""),
        method<T, "reset_for_shot", &control::reset_for_shot>(""),
        method<T, "reset_plasma_state", &control::reset_plasma_state>(""),
        method<T, "plasma_state", &control::plasma_state>(""),
        method<T, "step_once", &control::flight_step, RuntimeError, "step_index",
               "shot_duration_s">(""),
    };
    return spec;
}

// Every attribute is read-only. Unlike the plain fields, the three histories are `history_list`
// instantiations. Each read of one makes a new copy and a new list, and can be refused for memory
// even though the report already exists.
ClassSpec Class<control::SimulationReport>::describe() {
    using T = control::SimulationReport;
    ClassSpec spec = class_spec<T>("");
    // `retained_steps` and `history_truncated` sit beside `steps`, so a caller can tell how many
    // samples the histories hold against how many steps ran.
    spec.attributes = {
        readonly<T, "steps", &T::steps>(),
        readonly<T, "duration_s", &T::duration_s>(),
        readonly<T, "wall_time_ms", &T::wall_time_ms>(),
        readonly<T, "max_step_time_us", &T::max_step_time_us>(),
        readonly<T, "mean_abs_r_error", &T::mean_abs_r_error>(),
        readonly<T, "mean_abs_z_error", &T::mean_abs_z_error>(),
        readonly<T, "final_beta", &T::final_beta>(),
        readonly<T, "final_heating_mw", &T::final_heating_mw>(),
        readonly<T, "max_beta", &T::max_beta>(),
        readonly<T, "max_heating_mw", &T::max_heating_mw>(),
        readonly<T, "vessel_contact_events", &T::vessel_contact_events>(),
        readonly<T, "pf_constraint_events", &T::pf_constraint_events>(),
        readonly<T, "heating_constraint_events", &T::heating_constraint_events>(),
        readonly<T, "retained_steps", &T::retained_steps>(),
        readonly<T, "history_truncated", &T::history_truncated>(),
        readonly<T, "disrupted", &T::disrupted>(),
        readonly<T, "r_history", &history_list<&T::r_history>>(),
        readonly<T, "z_history", &history_list<&T::z_history>>(),
        readonly<T, "ip_history", &history_list<&T::ip_history>>(),
    };
    return spec;
}

// The per-step record that `step_once` hands back is exposed field by field, all read-only.
ClassSpec Class<control::StepMetrics>::describe() {
    using T = control::StepMetrics;
    ClassSpec spec = class_spec<T>("");
    spec.attributes = {
        readonly<T, "r_error", &T::r_error>(),
        readonly<T, "z_error", &T::z_error>(),
        readonly<T, "disrupted", &T::disrupted>(),
        readonly<T, "step_time_us", &T::step_time_us>(),
        readonly<T, "beta", &T::beta>(),
        readonly<T, "heating_mw", &T::heating_mw>(),
        readonly<T, "vessel_contact", &T::vessel_contact>(),
        readonly<T, "pf_constraint_active", &T::pf_constraint_active>(),
        readonly<T, "heating_constraint_active", &T::heating_constraint_active>(),
    };
    return spec;
}

// The plasma snapshot is read-only from Python, so the values cannot be changed through it.
ClassSpec Class<control::FlightState>::describe() {
    using T = control::FlightState;
    ClassSpec spec = class_spec<T>("");
    spec.attributes = {
        readonly<T, "r", &T::r>(),
        readonly<T, "z", &T::z>(),
        readonly<T, "ip_ma", &T::ip_ma>(),
        readonly<T, "beta", &T::beta>(),
        readonly<T, "heating_mw", &T::heating_mw>(),
    };
    return spec;
}

// The four classes are returned as one `Api` value for the registry to add. Nothing is created
// until the registry uses the entries.
Api flight_api() {
    return {
        class_entry<FlightSimState>(),
        class_entry<control::SimulationReport>(),
        class_entry<control::StepMetrics>(),
        class_entry<control::FlightState>(),
    };
}

}  // namespace rozude::py
