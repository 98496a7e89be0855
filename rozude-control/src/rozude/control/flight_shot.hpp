// Shots of the flight simulator: starting one, running all its control steps back to back or
// paced in real time, and the report of the shot and the plasma state.
#pragma once

#include <cstdint>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/control/flight_records.hpp"
#include "rozude/control/flight_sim.hpp"

namespace rozude::control {

// Checks the duration and the plant envelope, then empties the telemetry, clears the delay line
// and zeroes the actuator command. Returns the shot's number of steps. The PID records and the
// plasma state carry over from before.
Result<std::uint64_t> begin_shot(FlightSimState& state, double shot_duration_s);

// Runs every step of a shot. Unpaced, the steps run back to back; `deterministic` starts step k
// no earlier than k control periods after the first, waiting in a busy spin on absolute deadlines
// (an overrun delays the following steps until they catch up; none is skipped). A failing step
// ends the shot with its error, keeping the state it reached. Refuses a control step of 2^64 s
// or more, which the shot clock cannot hold, once the shot has begun and before its first step.
Result<SimulationReport> run_shot(FlightSimState& state, double shot_duration_s, bool deterministic,
                                  Interrupt& stop = Interrupt::never());

FlightState plasma_state(const FlightSimState& state);

}  // namespace rozude::control
