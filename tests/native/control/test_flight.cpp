// Native checks of the flight simulator where Python cannot reach: the plant envelope and the
// step's failures on hand-made states (with what a failed step keeps), the telemetry rings and the
// command queue at their wrap, the delay line's timing, the saturating counts, and the shot
// clock: period rounding, saturating deadlines, the refusal of a control step of 2^64 s and an
// interrupted paced wait.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/control/flight_clock.hpp"
#include "rozude/control/flight_shot.hpp"
#include "rozude/control/flight_sim.hpp"
#include "rozude/control/flight_step.hpp"

namespace {

using namespace rozude;
using namespace rozude::control;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t kMaxCount = std::numeric_limits<std::uint64_t>::max();

FlightSimState make_sim(double control_hz = 10000.0) {
    auto sim = FlightSimState::create(6.2, 0.0, control_hz);
    CHECK(sim.has_value());
    return std::move(sim).value();
}

template <class T>
std::string failure_text(const Result<T>& outcome) {
    return outcome ? std::string("(no failure)") : outcome.error().message();
}

void envelope_texts_in_their_order() {
    const std::string phys = "Physics constraint violated: ";
    struct Case {
        void (*spoil)(FlightSimState&);
        const char* text;
    };
    const Case cases[] = {
        {[](FlightSimState& s) { s.r = kNaN; }, "non-finite simulator state curr_r=NaN"},
        {[](FlightSimState& s) {
             s.r = kInf;
             s.z = kNaN;
         },
         "non-finite simulator state curr_r=inf"},
        {[](FlightSimState& s) { s.z = -kInf; }, "non-finite simulator state curr_z=-inf"},
        {[](FlightSimState& s) { s.ip_ma = kNaN; }, "non-finite simulator state curr_ip_ma=NaN"},
        {[](FlightSimState& s) { s.beta = kInf; }, "non-finite simulator state curr_beta=inf"},
        {[](FlightSimState& s) {
             s.heating_mw = kNaN;
             s.beta = 50.0;
         },
         "non-finite simulator state curr_heating_mw=NaN"},
        {[](FlightSimState& s) {
             s.heating_mw = 150.0;
             s.beta = 0.0;
         },
         "heating command out of physical envelope: 150 MW"},
        {[](FlightSimState& s) { s.heating_mw = -0.0000001; },
         "heating command out of physical envelope: -0.0000001 MW"},
        {[](FlightSimState& s) { s.beta = 0.19999999999999998; },
         "beta out of physical envelope: 0.19999999999999998"},
        {[](FlightSimState& s) {
             s.beta = 10.5;
             s.actuator_command[1] = kNaN;
         },
         "beta out of physical envelope: 10.5"},
        {[](FlightSimState& s) { s.actuator_command[1] = kInf; },
         "PF actuator state vector invalid (must be 2 finite elements)"},
        {[](FlightSimState& s) { s.actuator_command.push_back(0.0); },
         "PF actuator state vector invalid (must be 2 finite elements)"},
    };
    FlightSimState sim = make_sim();
    CHECK(check_plant_envelope(sim).has_value());
    for (const Case& c : cases) {
        FlightSimState spoiled = sim;
        c.spoil(spoiled);
        CHECK_TEXT(failure_text(check_plant_envelope(spoiled)), phys + c.text);
        // The step refuses the same state before touching it.
        const double integral = spoiled.radial_pid.integral;
        CHECK_TEXT(failure_text(flight_step(spoiled, 0, 1.0)), phys + c.text);
        CHECK(spoiled.radial_pid.integral == integral && spoiled.telemetry_r.count == 0);
    }
    // Boundaries are inside the envelope.
    sim.heating_mw = 100.0;
    sim.beta = 0.2;
    CHECK(check_plant_envelope(sim).has_value());
    sim.heating_mw = -0.0;
    sim.beta = 10.0;
    CHECK(check_plant_envelope(sim).has_value());
}

void failures_inside_the_step_keep_what_was_written() {
    const std::string config = "Configuration error: ";
    {
        // An infinite set point: the radial error cannot be formed; the plant has moved.
        FlightSimState sim = make_sim();
        sim.target_r = kInf;
        CHECK_TEXT(failure_text(flight_step(sim, 0, 1.0)),
                   config + "pid error input must be finite");
        CHECK(sim.r != 6.2 && sim.radial_pid.integral == 0.0 && sim.telemetry_r.count == 0);
    }
    {
        // The vertical loop fails after the radial one has been updated.
        FlightSimState sim = make_sim();
        sim.target_z = kNaN;
        CHECK_TEXT(failure_text(flight_step(sim, 0, 1.0)),
                   config + "pid error input must be finite");
        CHECK(sim.radial_pid.integral != 0.0 && sim.vertical_pid.integral == 0.0);
        CHECK(sim.actuator_command[0] == 0.0 && sim.telemetry_z.count == 0);
    }
    {
        // An infinite integral and previous error make the PID output NaN, which passes every
        // clamp into the command: refused by the delay line, the command already stored.
        FlightSimState sim = make_sim();
        sim.radial_pid.integral = kInf;
        sim.radial_pid.prev_error = kInf;
        CHECK_TEXT(failure_text(flight_step(sim, 0, 1.0)),
                   config + "delay-line command must contain only finite values");
        CHECK(std::isnan(sim.actuator_command[0]) && sim.delay_line.queue.empty());
        CHECK(sim.telemetry_r.count == 0 && sim.telemetry_beta.count == 0);
    }
    {
        FlightSimState sim = make_sim();
        sim.delay_line.lag_state.push_back(0.0);
        CHECK_TEXT(failure_text(flight_step(sim, 0, 1.0)),
                   config + "delay-line command length mismatch: expected 3, got 2");
    }
    {
        FlightSimState sim = make_sim();
        sim.delay_line.lag_state[1] = -kInf;
        CHECK_TEXT(failure_text(flight_step(sim, 0, 1.0)),
                   config + "delay-line output became non-finite");
        CHECK(sim.delay_line.queue.size() == 1);
    }
    {
        // A heating floor above the envelope: the step runs through and its final check fails.
        FlightSimState sim = make_sim();
        sim.heating_min = 120.0;
        sim.heating_max = 150.0;
        CHECK_TEXT(failure_text(flight_step(sim, 0, 1.0)),
                   "Physics constraint violated: heating command out of physical envelope: 120 MW");
        CHECK(sim.heating_mw == 120.0 && sim.delay_line.queue.size() == 1);
        CHECK(sim.telemetry_r.count == 0);
    }
}

void first_step_and_the_wall() {
    FlightSimState sim = make_sim();
    auto m = flight_step(sim, 0, 1.0);
    CHECK(m.has_value() && sim.ip_ma == 5.0 && sim.heating_mw == 20.0);
    CHECK(!m->heating_constraint_active && !m->disrupted && sim.telemetry_r.count == 1);

    // An actuation past the wall is clamped and counts as vessel contact.
    FlightSimState pushed = make_sim();
    pushed.r = 9.99999;
    pushed.delay_line.lag_state[0] = 1e6;
    auto hit = flight_step(pushed, 0, 1.0);
    CHECK(hit.has_value() && pushed.r == 10.0 && hit->vessel_contact && hit->disrupted);

    // A drift past the wall is clamped without contact (the lag output is zero while the delay
    // line fills).
    FlightSimState drifting = make_sim();
    drifting.r = 10.0;
    auto drift = flight_step(drifting, 0, 1.0);
    CHECK(drift.has_value() && drifting.r == 10.0 && !drift->vessel_contact);

    // A PID output of 1000 on a zero command: the slew limit of one per step at 10 kHz.
    FlightSimState kicked = make_sim();
    kicked.target_r = 6.2 + 500.0;
    auto kick = flight_step(kicked, 0, 1.0);
    CHECK(kick.has_value() && kicked.actuator_command[0] == 1.0 && kick->pf_constraint_active);
}

void disruption_threshold_is_strict() {
    // While the delay line fills, the column's motion does not depend on the set point, so the
    // position after one step can be learnt from a twin and the set point put exactly 0.5 away.
    FlightSimState twin = make_sim();
    CHECK(flight_step(twin, 0, 1.0).has_value());
    const double r1 = twin.r;
    const double exactly_half = r1 + 0.5;  // exact: r1 and the sum share a binade
    for (double target : {exactly_half, std::nextafter(exactly_half, kInf)}) {
        FlightSimState sim = make_sim();
        sim.target_r = target;
        auto m = flight_step(sim, 0, 1.0);
        CHECK(m.has_value() && sim.r == r1);
        CHECK(m->r_error == target - r1 && m->disrupted == (target != exactly_half));
    }
    CHECK(exactly_half - r1 == 0.5);
}

void rings_wrap_oldest_first() {
    TelemetryRing ring(3);
    CHECK(telemetry_snapshot(ring).empty());
    for (double v : {1.0, 2.0, 3.0}) ring.push(v);
    CHECK((telemetry_snapshot(ring) == std::vector<double>{1.0, 2.0, 3.0}));
    ring.push(4.0);
    CHECK((telemetry_snapshot(ring) == std::vector<double>{2.0, 3.0, 4.0}));
    ring.clear();
    ring.push(5.0);
    CHECK((telemetry_snapshot(ring) == std::vector<double>{5.0}));

    // At full size: exactly a million pushes keep the first, one more drops it.
    TelemetryRing full(kTelemetryCapacity);
    for (std::uint64_t i = 0; i < kTelemetryCapacity; ++i) full.push(static_cast<double>(i));
    auto kept = telemetry_snapshot(full);
    CHECK(kept.size() == kTelemetryCapacity && kept.front() == 0.0 && kept.back() == 999999.0);
    full.push(1e6);
    kept = telemetry_snapshot(full);
    CHECK(kept.size() == kTelemetryCapacity && kept.front() == 1.0 && kept.back() == 1e6);
}

void command_queue_keeps_order_across_growth() {
    CommandQueue queue;
    double next_in = 0.0;
    double next_out = 0.0;
    bool ordered = true;
    // Pushes and pops interleaved so that the ring wraps before and after each growth.
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 13 + 7 * round; ++i, next_in += 1.0)
            queue.push_back({next_in, -next_in});
        for (int i = 0; i < 9; ++i, next_out += 1.0) {
            const PfCommand c = queue.pop_front();
            ordered = ordered && c[0] == next_out && c[1] == -next_out;
        }
    }
    CHECK(ordered && queue.size() == static_cast<std::size_t>(next_in - next_out));
    queue.clear();
    CHECK(queue.empty());
}

void delay_line_timing() {
    for (std::uint64_t delay : {0, 1, 3}) {
        ActuatorDelayLine line;
        line.delay_steps = delay;
        std::vector<double> out;
        for (int k = 0; k < 8; ++k) {
            CHECK(!delay_line_step(line, {k + 1.0, 0.0}).has_value());
            out.push_back(line.lag_state[0]);
        }
        // The lag output starts with the delay's zeros; the command of step 0 arrives in step D
        // and enters the lag with weight 0.5.
        for (std::uint64_t k = 0; k < delay; ++k) CHECK(out[k] == 0.0);
        CHECK(out[delay] == 0.5 && out[delay + 1] == 0.5 * 0.5 + 2.0 * 0.5);
        CHECK(line.queue.size() == delay);
    }
    // A saturated delay never ends: it keeps no commands and puts out zeros. One step shorter, it
    // keeps every command and puts out the same zeros.
    ActuatorDelayLine endless;
    endless.delay_steps = kMaxCount;
    ActuatorDelayLine kept;
    kept.delay_steps = kMaxCount - 1;
    for (int k = 0; k < 100000; ++k) {
        CHECK(!delay_line_step(endless, {k + 1.0, -1.0}).has_value());
        CHECK(!delay_line_step(kept, {k + 1.0, -1.0}).has_value());
    }
    CHECK(endless.queue.empty() && kept.queue.size() == 100000);
    CHECK((endless.lag_state == std::vector<double>{0.0, 0.0} &&
           kept.lag_state == endless.lag_state));
}

// A shot at 1e21 Hz (a saturated delay) leaves the queue empty and reports what the same shot
// reports with the commands kept, and so does a step after it.
void shot_with_an_endless_delay() {
    FlightSimState endless = make_sim(1e21);
    CHECK(endless.delay_line.delay_steps == kMaxCount);
    FlightSimState kept = make_sim(1e21);
    kept.delay_line.delay_steps = kMaxCount - 1;
    const auto a = run_shot(endless, 1e-16, false, Interrupt::never());
    const auto b = run_shot(kept, 1e-16, false, Interrupt::never());
    CHECK(a.has_value() && b.has_value());
    if (!a || !b) return;
    CHECK(a->steps == 100000 && endless.delay_line.queue.empty());
    CHECK(kept.delay_line.queue.size() == a->steps);
    CHECK(a->r_history == b->r_history && a->z_history == b->z_history &&
          a->ip_history == b->ip_history);
    CHECK(a->mean_abs_r_error == b->mean_abs_r_error && a->mean_abs_z_error == b->mean_abs_z_error);
    CHECK(a->pf_constraint_events == b->pf_constraint_events);
    const auto next_a = flight_step(endless, 0, 1e-16);
    const auto next_b = flight_step(kept, 0, 1e-16);
    CHECK(next_a.has_value() && next_b.has_value() && next_a->z_error == next_b->z_error);
    CHECK(endless.delay_line.lag_state == kept.delay_line.lag_state && endless.z == kept.z);
}

void counts_saturate() {
    CHECK(rozude::sat_u64(kNaN) == 0 && rozude::sat_u64(-kNaN) == 0);
    CHECK(rozude::sat_u64(-1.0) == 0 && rozude::sat_u64(-0.0) == 0);
    CHECK(rozude::sat_u64(0.999) == 0 && rozude::sat_u64(2999.9999999999995) == 2999);
    CHECK(rozude::sat_u64(18446744073709549568.0) == 18446744073709549568u);
    CHECK(rozude::sat_u64(18446744073709551616.0) == kMaxCount);
    CHECK(rozude::sat_u64(kInf) == kMaxCount && rozude::sat_u64(1e300) == kMaxCount);
    // Delay lines of 50 ms in whole steps.
    const std::pair<double, std::uint64_t> delays[] = {
        {10.0, 0}, {19.99, 0}, {20.0, 1}, {30.0, 1}, {10000.0, 500}, {1e300, kMaxCount}};
    for (const auto& [hz, steps] : delays) CHECK(make_sim(hz).delay_line.delay_steps == steps);
}

void period_rounds_to_the_nearest_nanosecond() {
    struct Case {
        double seconds;
        std::uint64_t whole;
        std::uint32_t nanos;
    };
    const Case cases[] = {
        {0.0001, 0, 100000},
        {1.0 / 1024, 0, 976562},  // 976562.5 exactly: the tie goes to even
        {3.0 / 1024, 0, 2929688},
        {2.5e-9, 0, 3},  // the double lies just above 2.5 ns
        {5e-10, 0, 1},
        {1e-10, 0, 0},
        {0.8200967535, 0, 820096753},  // the product rounds to a tie the exact value lies below
        {0.1442725095, 0, 144272510},  // ... and one it lies above
        {1.0000000005, 1, 1},
        {1.5, 1, 500000000},
        {18446744073709549568.0, 18446744073709549568u, 0},
    };
    for (const Case& c : cases) {
        const auto span = span_nearest_ns(c.seconds);
        CHECK(span && span->seconds == c.whole && span->nanos == c.nanos);
    }
    for (double bad : {18446744073709551616.0, kInf, kNaN, -1e-9}) CHECK(!span_nearest_ns(bad));

    // Deadlines saturate at the clock's last reading.
    const ClockNs last = std::numeric_limits<ClockNs>::max();
    CHECK(advance(100, {2, 5}) == 2'000'000'105);
    CHECK(advance(0, {std::uint64_t{1} << 63, 0}) == last);
    CHECK(advance(last - 5, {0, 10}) == last);
    CHECK(elapsed(10, 3).seconds == 0 && elapsed(10, 3).nanos == 0);
    CHECK(elapsed(0, 2'000'000'007).seconds == 2 && elapsed(0, 2'000'000'007).nanos == 7);
}

void too_long_a_control_step_is_refused_after_the_shot_begins() {
    FlightSimState sim = make_sim(1e-20);  // control_dt 1e20 s
    CHECK(flight_step(sim, 0, 1e21).has_value());
    CHECK(sim.telemetry_r.count == 1 && sim.actuator_command[0] != 0.0);
    const auto report = run_shot(sim, 1e21, false);
    CHECK_TEXT(failure_text(report),
               "Configuration error: control_dt of 2^64 s or more does not fit the shot clock");
    // The shot began (telemetry emptied, command zeroed), no step ran.
    CHECK(sim.telemetry_r.count == 0 && sim.actuator_command[0] == 0.0);
}

bool always_stop(void*) { return true; }

// Says stop from its second question on.
bool stop_when_asked_again(void* calls) { return ++*static_cast<int*>(calls) >= 2; }

void paced_wait_stops_when_asked() {
    // A control step of 1000 s: the second step's deadline is far away. The check after the
    // first step says go on, the wait for the second asks again and must end on the answer.
    FlightSimState sim = make_sim(0.001);
    int calls = 0;
    Interrupt stop(&stop_when_asked_again, &calls, 1);
    const auto report = run_shot(sim, 1e4, true, stop);
    CHECK(!report && report.error().is<Interrupted>());
    CHECK(sim.telemetry_r.count == 1);

    Interrupt stop_spin(&always_stop, nullptr, 1);
    CHECK(!spin_until(clock_now() + 60'000'000'000, stop_spin));
    CHECK(spin_until(clock_now() - 1, Interrupt::never()));
}

}  // namespace

int main() {
    envelope_texts_in_their_order();
    failures_inside_the_step_keep_what_was_written();
    first_step_and_the_wall();
    disruption_threshold_is_strict();
    rings_wrap_oldest_first();
    command_queue_keeps_order_across_growth();
    delay_line_timing();
    shot_with_an_endless_delay();
    counts_saturate();
    period_rounds_to_the_nearest_nanosecond();
    too_long_a_control_step_is_refused_after_the_shot_begins();
    paced_wait_stops_when_asked();
    return rozude_test::finish("test_flight");
}
