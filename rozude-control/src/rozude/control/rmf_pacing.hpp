// Real-time pacing of the rotating-magnetic-field controller: the least time between two ticks
// and the two ways of waiting for it (busy waiting on the monotonic clock, or sleeping).
#pragma once

#include <cstdint>

#include "rozude/base/interrupt.hpp"
#include "rozude/control/flight_clock.hpp"
#include "rozude/control/rmf_config.hpp"

namespace rozude::control {

// The pacing period of a tick rate: 1e9 / f_sampling_hz nanoseconds truncated toward zero, NaN
// and negative quotients giving 0 and quotients beyond the unsigned range the largest span.
TimeSpan pacing_period(double f_sampling_hz);

// Sleeps until the clock reads `deadline`, in slices short enough that `stop` is asked a few
// times a second (a period of a zero tick rate is centuries long). Returns false if `stop` asks to
// stop first.
bool sleep_until(ClockNs deadline, Interrupt& stop);

// Waits until `period` has passed since `last_tick`, spinning in Spin mode and sleeping in any
// other, and does nothing when it has passed already. Returns false if `stop` asks to stop.
bool wait_for_tick(ClockNs last_tick, TimeSpan period, PacingMode mode, Interrupt& stop);

}  // namespace rozude::control
