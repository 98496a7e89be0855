// Native checks of the RMF controller where Python cannot reach: the saturating pacing period,
// the lower bound and the interruption of the sleep and spin waits, the refused band and pool
// sizes, and reading a trajectory through negative and zero strides.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "check.hpp"
#include "rozude/control/flight_clock.hpp"
#include "rozude/control/rmf_controller.hpp"
#include "rozude/control/rmf_pacing.hpp"

namespace {

using namespace rozude;
using namespace rozude::control;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::uint64_t period_ns(double f_sampling_hz) {
    const TimeSpan p = pacing_period(f_sampling_hz);
    return p.seconds * 1'000'000'000ULL + p.nanos;
}

void pacing_periods() {
    CHECK(period_ns(10.0e6) == 100);
    CHECK(period_ns(3.0e9) == 0);  // 0.33 ns truncated
    CHECK(period_ns(3.0) == 333333333);
    CHECK(period_ns(0.5) == 2'000'000'000ULL);
    CHECK(period_ns(kNaN) == 0);
    CHECK(period_ns(-5.0) == 0);
    CHECK(period_ns(kInf) == 0);
    CHECK(period_ns(-0.0) == 0);               // 1e9 / -0.0 = -inf
    const TimeSpan huge = pacing_period(0.0);  // 1e9 / 0 = inf: the largest span
    CHECK(huge.seconds == std::numeric_limits<std::uint64_t>::max() / 1'000'000'000ULL);
    CHECK(pacing_period(1e-12).seconds == huge.seconds);  // 1e21 ns is beyond 2^64
}

void waits_keep_their_lower_bound() {
    for (const PacingMode mode : {PacingMode::Sleep, PacingMode::Spin}) {
        const ClockNs start = clock_now();
        CHECK(wait_for_tick(start, TimeSpan{0, 3'000'000}, mode, Interrupt::never()));
        CHECK(clock_now() - start >= 3'000'000);
    }
    // A period already over returns at once.
    CHECK(wait_for_tick(clock_now() - 1'000'000'000, TimeSpan{0, 1000}, PacingMode::Sleep,
                        Interrupt::never()));
}

// A check that asks to stop on its third call: a wait of centuries ends within a few slices.
bool third_call(void* calls) { return ++*static_cast<int*>(calls) >= 3; }

void waits_can_be_interrupted() {
    for (const PacingMode mode : {PacingMode::Sleep, PacingMode::Spin}) {
        int calls = 0;
        Interrupt stop(&third_call, &calls, 1);
        const ClockNs start = clock_now();
        CHECK(!wait_for_tick(start, pacing_period(0.0), mode, stop));
        CHECK(clock_now() - start < 2'000'000'000);
    }
    // The controller keeps its state when a paced tick is stopped.
    RmfConfig config;
    config.f_sampling_hz = 1e-3;
    auto c = RmfController::create(config);
    CHECK(c.has_value());
    c->enable_pacing(PacingMode::Sleep);
    int calls = 0;
    Interrupt stop(&third_call, &calls, 1);
    const auto phi = c->step(1.0, stop);
    CHECK(!phi && phi.error().is<Interrupted>());
    CHECK(c->phi_ant() == 0.0 && c->safety_violations() == 0);
}

void refused_configurations() {
    const double bands[][2] = {{1e7, 5e6}, {kNaN, 5e6}, {1e5, kNaN}, {kNaN, kNaN}};
    for (const auto& band : bands) {
        RmfConfig config;
        config.aot_safety.min_freq_hz = band[0];
        config.aot_safety.max_freq_hz = band[1];
        const auto c = RmfController::create(config);
        CHECK(!c && c.error().is<ConfigError>());
    }
    RmfConfig equal;
    equal.aot_safety.min_freq_hz = equal.aot_safety.max_freq_hz = 1e6;
    CHECK(RmfController::create(equal).has_value());
    for (const std::uint64_t n : {std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
        RmfConfig config;
        config.n_neurons = n;
        CHECK(rozude_test::throws_bad_alloc([&] { (void)RmfController::create(config); }));
    }
}

void strided_trajectories() {
    const std::vector<double> values = {0.0, 0.4, 0.1, 0.5, 0.2, 0.6};
    const auto* end = reinterpret_cast<const unsigned char*>(values.data() + 5);
    const StridedVector reversed{end, 6, -static_cast<std::ptrdiff_t>(sizeof(double))};
    const StridedVector repeated{reinterpret_cast<const unsigned char*>(values.data() + 1), 4, 0};
    for (const StridedVector& series : {reversed, repeated}) {
        auto a = RmfController::create(RmfConfig{});
        auto b = RmfController::create(RmfConfig{});
        const auto horizon = a->step_horizon(series);
        bool same = horizon.has_value() && horizon->size() == series.size;
        for (std::size_t i = 0; same && i < series.size; ++i)
            same = (*horizon)[i] == *b->step(series[i]);
        CHECK(same);
    }
}

}  // namespace

int main() {
    pacing_periods();
    waits_keep_their_lower_bound();
    waits_can_be_interrupted();
    refused_configurations();
    strided_trajectories();
    return rozude_test::finish("test_rmf");
}
