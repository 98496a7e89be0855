// Pacing of the RMF controller on the flight simulator's monotonic clock, with sleeps by
// clock_nanosleep on the same clock (CLOCK_MONOTONIC, the clock std::chrono::steady_clock reads).
#include "rozude/control/rmf_pacing.hpp"

#include <cerrno>
#include <cmath>
#include <ctime>

namespace rozude::control {

namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

// A sleep is cut into slices of at most this length, so that Ctrl-C is seen within one.
constexpr TimeSpan kSleepSlice{0, 50'000'000};

timespec to_timespec(ClockNs t) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(t / static_cast<ClockNs>(kNanosPerSecond));
    ts.tv_nsec = static_cast<long>(t % static_cast<ClockNs>(kNanosPerSecond));
    return ts;
}

}  // namespace

TimeSpan pacing_period(double f_sampling_hz) {
    const double quotient = 1e9 / f_sampling_hz;
    std::uint64_t ns = 0;
    constexpr double two_pow_64 = 18446744073709551616.0;
    if (quotient >= two_pow_64) {
        ns = UINT64_MAX;
    } else if (quotient > 0.0) {  // NaN and negative quotients (and -0.0) give 0
        ns = static_cast<std::uint64_t>(quotient);
    }
    return {ns / kNanosPerSecond, static_cast<std::uint32_t>(ns % kNanosPerSecond)};
}

bool sleep_until(ClockNs deadline, Interrupt& stop) {
    ClockNs reached = clock_now();
    while (reached < deadline) {
        const ClockNs next =
            advance(reached, kSleepSlice) < deadline ? advance(reached, kSleepSlice) : deadline;
        const timespec target = to_timespec(next);
        // A signal cuts the sleep short (EINTR): its handler may ask to stop, else sleep on.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
            if (stop.ask()) return false;
        }
        reached = next;
        if (reached < deadline && stop.ask()) return false;
    }
    return true;
}

bool wait_for_tick(ClockNs last_tick, TimeSpan period, PacingMode mode, Interrupt& stop) {
    const ClockNs now = clock_now();
    const TimeSpan waited = elapsed(last_tick, now);
    const bool due = waited.seconds > period.seconds ||
                     (waited.seconds == period.seconds && waited.nanos >= period.nanos);
    if (due) return true;
    const ClockNs deadline = advance(last_tick, period);
    if (mode == PacingMode::Spin) return spin_until(deadline, stop);
    return sleep_until(deadline, stop);
}

}  // namespace rozude::control
