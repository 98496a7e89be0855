// The control step of the flight simulator and its plant envelope. Every formula keeps its
// written grouping and every clamp lets a NaN through, so the finiteness checks catch it.
#include "rozude/control/flight_step.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "rozude/base/format.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/control/flight_clock.hpp"

namespace rozude::control {

namespace {

// 2^-52: an actuation clamped by more than a rounding of the position touches the vessel.
constexpr double kVesselContactEps = 2.220446049250313e-16;
// A limiter that moved its input by more than this was active.
constexpr double kConstraintTolerance = 1e-12;
// Error beyond which the column counts as lost, m.
constexpr double kDisruptionError = 0.5;

// Radial and vertical extent of the vessel, m.
constexpr double kRMin = 2.0;
constexpr double kRMax = 10.0;
constexpr double kZMin = -6.0;
constexpr double kZMax = 6.0;

Unexpected<RozudeError> non_finite_state(const char* name, double value) {
    return physics_error(std::string("non-finite simulator state ") + name + "=" +
                         format_float(value));
}

// One PID loop on the error e = target - position: the integral sums e, the derivative is the
// change of e over one step (the gains carry the step), and the output uses the new integral.
bool pid_output(PidAxis& pid, double target, double position, double& u) {
    const double e = target - position;
    if (!std::isfinite(e)) return false;
    pid.integral += e;
    const double d = e - pid.prev_error;
    pid.prev_error = e;
    u = (pid.kp * e + pid.ki * pid.integral) + pid.kd * d;
    return true;
}

}  // namespace

Result<std::uint64_t> shot_step_count(double control_dt, double shot_duration_s) {
    if (!std::isfinite(shot_duration_s) || !(shot_duration_s > 0.0)) {
        return config_error("shot_duration_s must be finite and > 0");
    }
    const std::uint64_t n_steps = sat_u64(shot_duration_s / control_dt);
    if (n_steps == 0) return config_error("shot_duration_s too short for selected control_dt");
    return n_steps;
}

Result<void> check_plant_envelope(const FlightSimState& state) {
    if (!std::isfinite(state.r)) return non_finite_state("curr_r", state.r);
    if (!std::isfinite(state.z)) return non_finite_state("curr_z", state.z);
    if (!std::isfinite(state.ip_ma)) return non_finite_state("curr_ip_ma", state.ip_ma);
    if (!std::isfinite(state.beta)) return non_finite_state("curr_beta", state.beta);
    if (!std::isfinite(state.heating_mw)) {
        return non_finite_state("curr_heating_mw", state.heating_mw);
    }
    if (state.heating_mw < 0.0 || state.heating_mw > 100.0) {
        return physics_error(
            "heating command out of physical envelope: " + format_float(state.heating_mw) + " MW");
    }
    if (state.beta < 0.2 || state.beta > 10.0) {
        return physics_error("beta out of physical envelope: " + format_float(state.beta));
    }
    const auto& command = state.actuator_command;
    if (command.size() != 2 || !std::isfinite(command[0]) || !std::isfinite(command[1])) {
        return physics_error("PF actuator state vector invalid (must be 2 finite elements)");
    }
    return {};
}

std::optional<DelayLineFailure> delay_line_step(ActuatorDelayLine& line, const PfCommand& command) {
    auto& lag = line.lag_state;
    if (lag.size() != command.size()) {
        return DelayLineFailure{"delay-line command length mismatch: expected " +
                                std::to_string(lag.size()) + ", got " +
                                std::to_string(command.size())};
    }
    if (!std::isfinite(command[0]) || !std::isfinite(command[1])) {
        return DelayLineFailure{"delay-line command must contain only finite values"};
    }
    PfCommand delayed = {0.0, 0.0};
    if (line.delay_steps != kEndlessDelaySteps) {
        line.queue.push_back(command);
        if (line.queue.size() > line.delay_steps) {
            if (line.queue.empty())
                return DelayLineFailure{"delay-line internal queue unexpectedly empty"};
            delayed = line.queue.pop_front();
        }
    }
    for (std::size_t i = 0; i < command.size(); ++i) {
        lag[i] = lag[i] * (1.0 - line.lag_alpha) + delayed[i] * line.lag_alpha;
    }
    if (!std::isfinite(lag[0]) || !std::isfinite(lag[1])) {
        return DelayLineFailure{"delay-line output became non-finite"};
    }
    return std::nullopt;
}

RozudeError wrap_delay_line_error(DelayLineFailure failure) {
    return RozudeError::config(std::move(failure.text));
}

Result<StepMetrics> flight_step(FlightSimState& s, std::uint64_t step_index,
                                double shot_duration_s) {
    // Checks that leave the state untouched.
    const auto n_steps = shot_step_count(s.control_dt, shot_duration_s);
    if (!n_steps) return n_steps.failure();
    if (step_index >= *n_steps) {
        return config_error("step_index " + std::to_string(step_index) +
                            " out of bounds for shot with " + std::to_string(*n_steps) + " steps");
    }
    if (auto envelope = check_plant_envelope(s); !envelope) return envelope.failure();
    reserve_delay_slot(s.delay_line);
    const ClockNs started = clock_now();

    // Plant: current and heating ramp over the shot; the heating moves at a limited rate.
    const double dt = s.control_dt;
    const double p =
        min_of(1.0, max_of(0.0, (static_cast<double>(step_index) * dt) / shot_duration_s));
    s.ip_ma = 10.0 * p + 5.0;
    const double request = p * 60.0 + 20.0;
    const double heating_limit = s.heating_slew_per_s * dt;
    s.heating_mw =
        clamp_to(s.heating_min, s.heating_max,
                 s.heating_mw + clamp_to(-heating_limit, heating_limit, request - s.heating_mw));

    // Beta relaxes toward 0.03 h + 0.6 at rate 0.5 per second; the column drifts outward in
    // proportion to beta and upward at 0.02 m/s.
    s.beta = clamp_to(0.2, 10.0, ((0.03 * s.heating_mw + 0.6 - s.beta) * 0.5) * dt + s.beta);
    s.r = clamp_to(kRMin, kRMax, s.r + (s.beta * 0.01) * dt);
    s.z = clamp_to(kZMin, kZMax, s.z + 0.02 * dt);
    if (!std::isfinite(s.r) || !std::isfinite(s.z)) {
        return config_error("isoflux measured position must be finite");
    }

    // Position loops.
    double u_r = 0.0;
    double u_z = 0.0;
    if (!pid_output(s.radial_pid, s.target_r, s.r, u_r) ||
        !pid_output(s.vertical_pid, s.target_z, s.z, u_z)) {
        return config_error("pid error input must be finite");
    }

    // PF command limited in slew and amplitude.
    const double pf_limit = dt * s.pf_slew_per_s;
    const double u[2] = {u_r, u_z};
    PfCommand command;
    for (std::size_t i = 0; i < 2; ++i) {
        const double c = s.actuator_command[i];
        command[i] = clamp_to(s.pf_min, s.pf_max, c + clamp_to(-pf_limit, pf_limit, u[i] - c));
    }
    const bool pf_constraint_active = std::fabs(command[0] - u_r) > kConstraintTolerance ||
                                      std::fabs(command[1] - u_z) > kConstraintTolerance;
    s.actuator_command[0] = command[0];
    s.actuator_command[1] = command[1];

    // Transport delay and lag, then actuation by the lag output.
    if (auto failure = delay_line_step(s.delay_line, command)) {
        return Unexpected<RozudeError>{wrap_delay_line_error(std::move(*failure))};
    }
    const double a0 = s.delay_line.lag_state[0];
    const double a1 = s.delay_line.lag_state[1];
    const double r_u = dt * a0 + s.r;
    const double z_u = dt * a1 + s.z;
    s.r = clamp_to(kRMin, kRMax, r_u);
    s.z = clamp_to(kZMin, kZMax, z_u);
    const bool vessel_contact =
        std::fabs(r_u - s.r) > kVesselContactEps || std::fabs(z_u - s.z) > kVesselContactEps;

    if (auto envelope = check_plant_envelope(s); !envelope) return envelope.failure();
    telemetry_push(s, s.r, s.z, s.ip_ma, s.beta);
    const double step_time_us = elapsed(started, clock_now()).as_seconds() * 1e6;

    StepMetrics metrics;
    metrics.r_error = std::fabs(s.r - s.target_r);
    metrics.z_error = std::fabs(s.z - s.target_z);
    metrics.disrupted =
        vessel_contact || metrics.r_error > kDisruptionError || metrics.z_error > kDisruptionError;
    metrics.step_time_us = step_time_us;
    metrics.beta = s.beta;
    metrics.heating_mw = s.heating_mw;
    metrics.vessel_contact = vessel_contact;
    metrics.pf_constraint_active = pf_constraint_active;
    metrics.heating_constraint_active = std::fabs(s.heating_mw - request) > kConstraintTolerance;
    return metrics;
}

}  // namespace rozude::control
