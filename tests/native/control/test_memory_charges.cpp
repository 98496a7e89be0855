// Native checks of what the control kernels charge to a call: a shot too large for memory refused
// before its first step, a step whose delay line or spike window cannot grow and a pellet step
// whose tables cannot be held refused before anything moves, each leaving its object as it was, and
// the delay line's growth charged once however often it doubles.
#include <cstdint>
#include <string>
#include <vector>

#include "budget.hpp"
#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/control/flight_shot.hpp"
#include "rozude/control/flight_sim.hpp"
#include "rozude/control/flight_step.hpp"
#include "rozude/control/pellet_ablation.hpp"
#include "rozude/control/snn.hpp"

namespace {

using namespace rozude;
using namespace rozude::control;

FlightSimState make_sim(double control_hz) {
    auto sim = FlightSimState::create(6.2, 0.0, control_hz);
    CHECK(sim.has_value());
    return std::move(sim).value();
}

// Everything a step or a shot changes.
bool same_flight(const FlightSimState& a, const FlightSimState& b) {
    return a.r == b.r && a.z == b.z && a.ip_ma == b.ip_ma && a.beta == b.beta &&
           a.heating_mw == b.heating_mw && a.radial_pid.integral == b.radial_pid.integral &&
           a.radial_pid.prev_error == b.radial_pid.prev_error &&
           a.vertical_pid.integral == b.vertical_pid.integral &&
           a.vertical_pid.prev_error == b.vertical_pid.prev_error &&
           a.actuator_command == b.actuator_command &&
           a.delay_line.lag_state == b.delay_line.lag_state &&
           a.delay_line.queue.size() == b.delay_line.queue.size() &&
           telemetry_snapshot(a.telemetry_r) == telemetry_snapshot(b.telemetry_r) &&
           telemetry_snapshot(a.telemetry_beta) == telemetry_snapshot(b.telemetry_beta);
}

// At 1e12 Hz the delay of 50 ms is 5e10 steps: a shot of a second would queue 800 GB of commands.
// It is refused before its first step, and before the shot's reset of the rings and the line.
void shot_refused_before_its_first_step() {
    FlightSimState sim = make_sim(1e12);
    for (std::uint64_t k = 0; k < 40; ++k) CHECK(flight_step(sim, k, 1.0).has_value());
    const FlightSimState before = sim;
    CHECK_TEXT(rozude_test::refusal_text([&] { (void)run_shot(sim, 1.0, false); }),
               "a shot of 1000000000000 steps (a delay line of 50000000001 PF commands, histories "
               "of 1000000 samples) cannot be held in memory");
    CHECK(same_flight(sim, before));
    // A shot that fits runs from the same state.
    const auto report = run_shot(sim, 1e-9, false);
    CHECK(report.has_value() && report->steps == 1000 && report->retained_steps == 1000);
}

// A full queue must grow before the step's command goes in; refused, the step has moved nothing,
// and the text names the least size tried: the room for that one command more.
void step_refused_when_the_delay_line_cannot_grow() {
    FlightSimState sim = make_sim(1e12);
    for (std::uint64_t k = 0; k < 16; ++k) CHECK(flight_step(sim, k, 1.0).has_value());
    CHECK(sim.delay_line.queue.size() == 16 && sim.delay_line.queue.capacity() == 16);
    const FlightSimState before = sim;
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(100));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)flight_step(sim, 16, 1.0); }),
                   "a delay line of 17 PF commands cannot be held in memory");
    }
    CHECK(same_flight(sim, before));
    CHECK(flight_step(sim, 16, 1.0).has_value() && sim.delay_line.queue.size() == 17);
}

// Each grown buffer is charged and the one it replaces given back: thousands of steps in one call
// leave the call charged with the last buffer only.
void delay_line_growth_charged_once() {
    const CallBudget call;
    FlightSimState sim = make_sim(1e12);
    const std::uint64_t before = charged_bytes();
    for (std::uint64_t k = 0; k < 5000; ++k) CHECK(flight_step(sim, k, 1.0).has_value());
    CHECK(sim.delay_line.queue.capacity() == 8192);
    CHECK(charged_bytes() - before == bytes_of<PfCommand>(8192));
}

// Sixteen steps fill the rings' first room; the seventeenth must grow both (the text names the
// least size tried: seventeen steps).
void spike_window_refused_before_any_neuron_moves() {
    auto made = snn_pool_new(3, 10.0, 1000);
    CHECK(made.has_value());
    SnnPool pool = std::move(made).value();
    for (int k = 0; k < 16; ++k) CHECK(snn_pool_step(pool, 1.0).has_value());
    const SnnPool before = pool;
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(100));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)snn_pool_step(pool, 1.0); }),
                   "spike histories of 17 steps cannot be held in memory");
    }
    bool same = pool.pos_spike_history.size() == 16 && pool.neg_spike_history.size() == 16 &&
                pool.pos_spike_history.sum() == before.pos_spike_history.sum() &&
                pool.neg_spike_history.sum() == before.neg_spike_history.sum();
    for (std::size_t i = 0; i < pool.pos_population.size(); ++i) {
        same = same && pool.pos_population[i].v == before.pos_population[i].v &&
               pool.neg_population[i].v == before.neg_population[i].v &&
               pool.pos_population[i].refractory_left == before.pos_population[i].refractory_left;
    }
    CHECK(same);
    CHECK(snn_pool_step(pool, 1.0).has_value() && pool.pos_spike_history.size() == 17);
}

// The deposition and the profile tables are charged before the first fragment moves.
void pellet_step_refused_before_any_fragment_moves() {
    auto made = SpiFragmentCloud::create(100, 0.01, 200.0, 0.1);
    CHECK(made.has_value());
    SpiFragmentCloud cloud = std::move(made).value();
    const SpiFragmentCloud before = cloud;
    const std::vector<double> profile(1000, 1.0);
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(1000));
        CHECK_TEXT(
            rozude_test::refusal_text([&] { (void)cloud.step(1e-3, profile, profile, profile); }),
            "a deposition of 1000 bins on profiles of 1000 and 1000 values cannot be held "
            "in memory");
    }
    CHECK(cloud.x == before.x && cloud.y == before.y && cloud.z == before.z &&
          cloud.mass == before.mass && cloud.active == before.active);
    CHECK(cloud.step(1e-3, profile, profile, profile).has_value() && cloud.x != before.x);
}

}  // namespace

int main() {
    shot_refused_before_its_first_step();
    step_refused_when_the_delay_line_cannot_grow();
    delay_line_growth_charged_once();
    spike_window_refused_before_any_neuron_moves();
    pellet_step_refused_before_any_fragment_moves();
    return rozude_test::finish("test_memory_charges");
}
