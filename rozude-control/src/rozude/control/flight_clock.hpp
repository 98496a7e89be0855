// Time services of the flight simulator: the monotonic clock in nanoseconds, spans of whole
// seconds and nanoseconds, the pacing period of a control step and the busy wait for a deadline.
#pragma once

#include <cstdint>
#include <optional>

#include "rozude/base/interrupt.hpp"

namespace rozude::control {

// A reading of the monotonic clock: nanoseconds from an arbitrary origin fixed at boot.
using ClockNs = std::int64_t;

ClockNs clock_now();

// A span of time that is never negative: whole seconds and the nanoseconds below one second.
struct TimeSpan {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    // (whole seconds + nanoseconds / 1e9), the form every measured time of a shot is reported in.
    double as_seconds() const {
        return static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9;
    }
};

// The span from `start` to `end`; zero when `end` is not later.
TimeSpan elapsed(ClockNs start, ClockNs end);

// `seconds` as a span of whole nanoseconds, rounded to the nearest with ties to even, judged on
// the exact value of the double (not on a rounded product). Nothing for NaN, negative values and
// spans of 2^64 s or more, which the span's seconds cannot hold.
std::optional<TimeSpan> span_nearest_ns(double seconds);

// The reading `span` after `t`, saturating at the last reading the clock can give (a deadline
// some centuries away is as good as never).
ClockNs advance(ClockNs t, TimeSpan span);

// Busy-waits until the clock reads at least `deadline`: reads the clock over and over with the
// processor's spin-wait hint in between, never sleeping or yielding, so the step starts within a
// clock read of its deadline. Returns false if `stop` asks to stop first.
bool spin_until(ClockNs deadline, Interrupt& stop);

}  // namespace rozude::control
