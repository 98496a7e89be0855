// One control step of the flight simulator: plant ramps and relaxation, drift, the two PID loops,
// the limited PF command through the delay line and lag, actuation, and the plant envelope check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/control/flight_records.hpp"
#include "rozude/control/flight_sim.hpp"

namespace rozude::control {

// The number of control steps of a shot: shot_duration_s / control_dt truncated, saturating.
// Fails for a duration that is not finite and > 0, and for one shorter than a control step.
Result<std::uint64_t> shot_step_count(double control_dt, double shot_duration_s);

// The state must be finite, the heating within [0, 100] MW, beta within [0.2, 10] and the
// actuator command two finite values; otherwise a PhysicsViolation naming the first fault.
Result<void> check_plant_envelope(const FlightSimState& state);

// Why the delay line refused a command or its output; its own text.
struct DelayLineFailure {
    std::string text;
};

// Pushes one command through the transport delay and the lag: the command pushed D steps ago
// comes out (zeros while fewer than D + 1 are queued, and always for an endless delay, which
// queues nothing), and lag = lag (1 - a) + delayed a.
std::optional<DelayLineFailure> delay_line_step(ActuatorDelayLine& line, const PfCommand& command);

RozudeError wrap_delay_line_error(DelayLineFailure failure);

// Step `step_index` of a shot of `shot_duration_s` on the state. A failure in the argument or
// envelope checks before the step leaves the state untouched; a later one keeps what the step had
// written so far and records no telemetry.
Result<StepMetrics> flight_step(FlightSimState& state, std::uint64_t step_index,
                                double shot_duration_s);

}  // namespace rozude::control
