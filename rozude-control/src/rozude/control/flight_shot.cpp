// Shots of the flight simulator: begin, step loop with optional real-time pacing, report.
#include "rozude/control/flight_shot.hpp"

#include <algorithm>
#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/control/flight_clock.hpp"
#include "rozude/control/flight_step.hpp"

namespace rozude::control {

namespace {

// Interrupt work units per control step: a step takes some 50 to 100 ns, so the check runs every
// few milliseconds of a shot.
constexpr std::int64_t kStepWork = 16;

// The samples a report of a shot of `n_steps` copies from the rings r, z and ip_ma (beta is
// recorded, never exported).
constexpr std::uint64_t kReportHistories = 3;
std::uint64_t report_samples(std::uint64_t n_steps) {
    return kReportHistories * std::min(n_steps, kTelemetryCapacity);
}

// What a shot adds up over its steps.
struct ShotTally {
    double sum_r_error = 0.0;
    double sum_z_error = 0.0;
    double max_step_time_us = 0.0;
    double max_beta = 0.0;
    double max_heating_mw = 0.0;
    std::uint64_t vessel_contact_events = 0;
    std::uint64_t pf_constraint_events = 0;
    std::uint64_t heating_constraint_events = 0;
    bool disrupted = false;

    void add(const StepMetrics& m) {
        sum_r_error += m.r_error;
        sum_z_error += m.z_error;
        max_step_time_us = max_of(max_step_time_us, m.step_time_us);
        max_beta = max_of(max_beta, m.beta);
        max_heating_mw = max_of(max_heating_mw, m.heating_mw);
        vessel_contact_events += m.vessel_contact ? 1 : 0;
        pf_constraint_events += m.pf_constraint_active ? 1 : 0;
        heating_constraint_events += m.heating_constraint_active ? 1 : 0;
        disrupted = disrupted || m.disrupted;
    }
};

// The checks of begin_shot, which change nothing: the shot's number of steps.
Result<std::uint64_t> check_shot(const FlightSimState& state, double shot_duration_s) {
    const auto n_steps = shot_step_count(state.control_dt, shot_duration_s);
    if (!n_steps) return n_steps.failure();
    if (auto envelope = check_plant_envelope(state); !envelope) return envelope.failure();
    return *n_steps;
}

// Refuses a shot of `n_steps` whose delay line and report cannot be held. The delay line is grown
// once before the first step to hold its commands, its new buffer beside the one it replaces while
// they move, and the report copies three of the rings: all of it is checked before the first step,
// so that a shot too large is refused at once rather than after its steps, with the simulator as
// it was.
void check_shot_memory(const FlightSimState& state, std::uint64_t n_steps) {
    const std::uint64_t queued = delay_line_peak(state.delay_line, n_steps);
    const CommandQueue& queue = state.delay_line.queue;
    const std::uint64_t growth = queued > queue.capacity() ? bytes_of<PfCommand>(queued) : 0;
    const std::uint64_t samples = report_samples(n_steps);
    refuse_unless_available(add_bytes(growth, bytes_of<double>(samples)), [&] {
        return "a shot of " + std::to_string(n_steps) + " steps (a delay line of " +
               std::to_string(queued) + " PF commands, histories of " +
               std::to_string(samples / kReportHistories) + " samples) cannot be held in memory";
    });
}

}  // namespace

Result<std::uint64_t> begin_shot(FlightSimState& state, double shot_duration_s) {
    const auto n_steps = check_shot(state, shot_duration_s);
    if (!n_steps) return n_steps.failure();
    reset_for_shot(state);
    return *n_steps;
}

Result<SimulationReport> run_shot(FlightSimState& state, double shot_duration_s, bool deterministic,
                                  Interrupt& stop) {
    const auto n_steps = check_shot(state, shot_duration_s);
    if (!n_steps) return n_steps.failure();
    check_shot_memory(state, *n_steps);
    // The report's histories are charged and made before the first step: a shot that has run is
    // never refused for its report.
    SimulationReport report;
    charge_or_refuse<double>(report_samples(*n_steps), [&] {
        return "the histories of a shot of " + std::to_string(*n_steps) +
               " steps cannot be held in memory";
    });
    for (std::vector<double>* history : {&report.r_history, &report.z_history, &report.ip_history})
        history->reserve(report_samples(*n_steps) / kReportHistories);
    // The delay line's room, beside the report's histories made above.
    reserve_delay_line(state.delay_line, *n_steps);
    reset_for_shot(state);
    const ClockNs wall_start = clock_now();
    const auto period = span_nearest_ns(state.control_dt);
    if (!period) return config_error("control_dt of 2^64 s or more does not fit the shot clock");

    ShotTally tally;
    tally.max_beta = state.beta;
    tally.max_heating_mw = state.heating_mw;
    ClockNs deadline = clock_now();
    for (std::uint64_t k = 0; k < *n_steps; ++k) {
        if (deterministic && !spin_until(deadline, stop)) return interrupted();
        const auto metrics = flight_step(state, k, shot_duration_s);
        if (!metrics) return metrics.failure();
        tally.add(*metrics);
        // Absolute deadlines: the first one plus k periods, so waiting errors never add up.
        if (deterministic) deadline = advance(deadline, *period);
        if (stop.poll(kStepWork)) return interrupted();
    }
    const double wall_time_ms = elapsed(wall_start, clock_now()).as_seconds() * 1000.0;

    telemetry_snapshot_into(state.telemetry_r, report.r_history);
    telemetry_snapshot_into(state.telemetry_z, report.z_history);
    telemetry_snapshot_into(state.telemetry_ip_ma, report.ip_history);
    report.steps = *n_steps;
    report.duration_s = shot_duration_s;
    report.wall_time_ms = wall_time_ms;
    report.max_step_time_us = tally.max_step_time_us;
    report.mean_abs_r_error = tally.sum_r_error / static_cast<double>(*n_steps);
    report.mean_abs_z_error = tally.sum_z_error / static_cast<double>(*n_steps);
    report.final_beta = state.beta;
    report.final_heating_mw = state.heating_mw;
    report.max_beta = tally.max_beta;
    report.max_heating_mw = tally.max_heating_mw;
    report.vessel_contact_events = tally.vessel_contact_events;
    report.pf_constraint_events = tally.pf_constraint_events;
    report.heating_constraint_events = tally.heating_constraint_events;
    report.retained_steps = report.r_history.size();
    report.history_truncated = report.retained_steps < report.steps;
    report.disrupted = tally.disrupted;
    return report;
}

FlightState plasma_state(const FlightSimState& state) {
    return FlightState{state.r, state.z, state.ip_ma, state.beta, state.heating_mw};
}

}  // namespace rozude::control
