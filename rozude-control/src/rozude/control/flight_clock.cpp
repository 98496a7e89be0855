// Time services of the flight simulator on std::chrono::steady_clock (CLOCK_MONOTONIC, read
// through the vDSO in some 20 ns), and the spin wait until a deadline.
#include "rozude/control/flight_clock.hpp"

#include <chrono>
#include <cmath>
#include <limits>

#include "rozude/base/spin.hpp"

namespace rozude::control {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Interrupt work units per turn of the wait loop: a clock read and a pause take some 30 to 60 ns,
// so the check runs every few milliseconds of waiting.
constexpr std::int64_t kSpinWork = 8;

}  // namespace

ClockNs clock_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

TimeSpan elapsed(ClockNs start, ClockNs end) {
    if (end <= start) return {};
    const auto ns = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
    return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

std::optional<TimeSpan> span_nearest_ns(double seconds) {
    constexpr double two_pow_64 = 18446744073709551616.0;
    if (!(seconds >= 0.0) || !(seconds < two_pow_64)) return std::nullopt;
    const double whole = std::floor(seconds);
    const double fraction = seconds - whole;  // exact: the low bits of `seconds`
    // The product with 1e9 is rounded; fma gives its rounding error exactly, so scaled + error is
    // the exact number of nanoseconds (below 1e9, where halves are representable).
    const double scaled = fraction * 1e9;
    const double error = std::fma(fraction, 1e9, -scaled);
    double nanos = std::floor(scaled);
    const double rest = scaled - nanos;  // exact
    bool up = rest > 0.5;
    if (rest == 0.5) {
        up = error > 0.0 || (error == 0.0 && std::fmod(nanos, 2.0) != 0.0);
    }
    if (up) nanos += 1.0;
    auto span = TimeSpan{static_cast<std::uint64_t>(whole), static_cast<std::uint32_t>(nanos)};
    if (span.nanos == kNanosPerSecond) {
        span.seconds += 1;  // whole is at most 2^64 - 2048, so this cannot wrap
        span.nanos = 0;
    }
    return span;
}

ClockNs advance(ClockNs t, TimeSpan span) {
    constexpr ClockNs last = std::numeric_limits<ClockNs>::max();
    if (span.seconds >= static_cast<std::uint64_t>(last / kNanosPerSecond)) return last;
    const ClockNs step = static_cast<ClockNs>(span.seconds) * kNanosPerSecond + span.nanos;
    if (t > last - step) return last;
    return t + step;
}

bool spin_until(ClockNs deadline, Interrupt& stop) {
    while (clock_now() < deadline) {
        spin_hint();
        if (stop.poll(kSpinWork)) return false;
    }
    return true;
}

}  // namespace rozude::control
