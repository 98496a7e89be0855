// State that grows from call to call, near the memory bound: a history whose doubling does not fit
// grows by what fits and takes the step, one with room takes a run without new room, and one that
// has no room for a single entry is refused with its object as it was. Each family that keeps such
// state: the growth helpers themselves, Hall MHD, reduced MHD, the spiking pool and the flight
// simulator's delay line.
#include <cstdint>
#include <string>
#include <vector>

#include "budget.hpp"
#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/control/flight_shot.hpp"
#include "rozude/control/flight_sim.hpp"
#include "rozude/control/flight_step.hpp"
#include "rozude/control/snn.hpp"
#include "rozude/physics/sawtooth/reduced_mhd.hpp"
#include "rozude/physics/turbulence/hall_mhd.hpp"

namespace {

using namespace rozude;

constexpr std::uint64_t KiB = 1024;

// Histories here are full at this many entries of 8 bytes (32 KiB), or 16 for the delay line.
constexpr std::uint64_t kFull = 4096;

// The most elements that `arrays` arrays, grown from kFull elements of `bytes` with every new array
// made beside every old one, can reach in `room` bytes, each new block with its page of slack (a
// growth to the brim).
std::uint64_t brim(std::uint64_t room, std::uint64_t bytes, std::uint64_t arrays) {
    return (room - 4 * KiB * arrays) / (arrays * bytes);
}

// Grown by what fits: more than one entry, less than double, and within the search's precision
// (a 64th of the span between the two) of the brim.
bool grew_to_brim(std::uint64_t capacity, std::uint64_t room, std::uint64_t bytes,
                  std::uint64_t arrays) {
    const std::uint64_t most = brim(room, bytes, arrays);
    return capacity > kFull + 1 && capacity < 2 * kFull && capacity <= most &&
           capacity + kFull / 64 + 2 >= most;
}

std::string history_text() { return "a history that cannot grow"; }

// One vector and two that grow together: the doubling does not fit, one more entry does.
void helpers_grow_by_what_fits() {
    {
        std::vector<double> v(kFull);
        const CallBudget call;
        CHECK(rozude_test::leave_only(48 * KiB));
        grow_or_refuse(v, 1, history_text);
        CHECK(grew_to_brim(v.capacity(), 48 * KiB, 8, 1));
    }
    {
        std::vector<double> a(kFull), b(kFull);
        const CallBudget call;
        CHECK(rozude_test::leave_only(80 * KiB));
        grow_or_refuse({&a, &b}, 1, 0, history_text);
        CHECK(a.capacity() == b.capacity() && grew_to_brim(a.capacity(), 80 * KiB, 8, 2));
    }
    {
        // What the call holds after the growth stays free.
        std::vector<double> v(kFull);
        const CallBudget call;
        CHECK(rozude_test::leave_only(64 * KiB));
        grow_or_refuse({&v}, 1, 16 * KiB, history_text);
        CHECK(grew_to_brim(v.capacity(), 48 * KiB, 8, 1));
    }
    {
        // Not even one more entry: refused, the vectors as they were.
        std::vector<double> a(kFull), b(kFull);
        const CallBudget call;
        CHECK(rozude_test::leave_only(32 * KiB));
        CHECK_TEXT(rozude_test::refusal_text([&] {
                       grow_or_refuse({&a, &b}, 1, 0, history_text);
                   }),
                   "a history that cannot grow");
        CHECK(a.capacity() == kFull && b.capacity() == kFull && a.size() == kFull);
    }
    {
        // With room to double, it doubles, as push_back would.
        std::vector<double> v(kFull);
        const CallBudget call;
        grow_or_refuse(v, 1, history_text);
        CHECK(v.capacity() == 2 * kFull);
    }
}

// A run counts the room its history has: nothing while it has room, else the least new arrays,
// all made while the old ones are held.
void runs_count_the_room_they_have() {
    std::vector<double> a, b;
    a.reserve(100);
    b.reserve(100);
    a.resize(50);
    b.resize(50);
    CHECK(growth_bytes(a, 50) == 0);
    CHECK(growth_bytes(a, 51) == 101 * 8);
    CHECK(growth_bytes({&a, &b}, 50) == 0);
    CHECK(growth_bytes({&a, &b}, 51) == 2 * 101 * 8);

    auto made = physics::HallMhdState::create(0, 1e-4, 1e-4, 1, 0.0);
    CHECK(made.has_value());
    physics::HallMhdState& hall = *made;
    CHECK(physics::hall_mhd_run(hall, 1000).has_value());
    CHECK(physics::hall_mhd_step(hall).has_value() && hall.energy_history.capacity() == 2000);
    CHECK(physics::hall_mhd_run_bytes(hall, 999) == 999 * 16);
    const CallBudget call;
    // A run of one step in a history with room needs its results only: a few bytes of room.
    CHECK(rozude_test::leave_only(4 * KiB));
    CHECK(physics::hall_mhd_run(hall, 1).has_value() && hall.energy_history.size() == 1002);
}

void hall_histories_grow_by_what_fits() {
    auto made = physics::HallMhdState::create(0, 1e-4, 1e-4, 1, 0.0);
    CHECK(made.has_value());
    physics::HallMhdState& hall = *made;
    CHECK(physics::hall_mhd_run(hall, kFull).has_value());
    CHECK(hall.energy_history.capacity() == kFull && hall.zonal_history.capacity() == kFull);
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(32 * KiB));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)physics::hall_mhd_step(hall); }),
                   "a history of 4096 + 1 steps cannot be held in memory");
        CHECK(hall.energy_history.size() == kFull && hall.energy_history.capacity() == kFull);
    }
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(80 * KiB));
        CHECK(physics::hall_mhd_step(hall).has_value());
        CHECK(hall.zonal_history.capacity() == hall.energy_history.capacity() &&
              grew_to_brim(hall.energy_history.capacity(), 80 * KiB, 8, 2));
    }
    // A run of one step grows them the same way, beside its results.
    auto other = physics::HallMhdState::create(0, 1e-4, 1e-4, 1, 0.0);
    CHECK(other.has_value() && physics::hall_mhd_run(*other, kFull).has_value());
    const CallBudget call;
    CHECK(rozude_test::leave_only(80 * KiB));
    CHECK(physics::hall_mhd_run(*other, 1).has_value());
    CHECK(other->energy_history.size() == kFull + 1 &&
          other->energy_history.capacity() > kFull + 1 &&
          other->energy_history.capacity() < 2 * kFull);
}

void reduced_mhd_history_grows_by_what_fits() {
    physics::ReducedMhdState mhd;
    CHECK(physics::reduced_mhd_run(mhd, kFull).has_value());
    CHECK(mhd.amplitude_history.capacity() == kFull);
    const physics::ComplexProfile psi = mhd.psi;
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(32 * KiB));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)physics::reduced_mhd_step(mhd, 0.01); }),
                   "an amplitude history of 4096 + 1 steps cannot be held in memory");
        CHECK(mhd.psi == psi && mhd.amplitude_history.size() == kFull);
    }
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(48 * KiB));
        physics::reduced_mhd_step(mhd, 0.01);
        CHECK(mhd.amplitude_history.size() == kFull + 1 &&
              grew_to_brim(mhd.amplitude_history.capacity(), 48 * KiB, 8, 1));
    }
    physics::ReducedMhdState other;
    CHECK(physics::reduced_mhd_run(other, kFull).has_value());
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(48 * KiB));
        CHECK(physics::reduced_mhd_run(other, 1).has_value() &&
              other.amplitude_history.size() == kFull + 1);
    }
    // The caller's objects, charged by the run, take their room once: the history grows into the
    // rest.
    physics::ReducedMhdState third;
    CHECK(physics::reduced_mhd_run(third, kFull).has_value());
    const CallBudget call;
    CHECK(rozude_test::leave_only(64 * KiB));
    CHECK(physics::reduced_mhd_run(third, 1, 16 * KiB).has_value() &&
          grew_to_brim(third.amplitude_history.capacity(), 48 * KiB, 8, 1));
}

// The rings double from 16: after 4096 steps both are full.
void spike_rings_grow_by_what_fits() {
    auto made = control::snn_pool_new(1, 10.0, std::uint64_t{1} << 40);
    CHECK(made.has_value());
    control::SnnPool pool = std::move(made).value();
    for (std::uint64_t k = 0; k < kFull; ++k) CHECK(control::snn_pool_step(pool, 1.0).has_value());
    CHECK(pool.pos_spike_history.capacity() == kFull);
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(32 * KiB));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)control::snn_pool_step(pool, 1.0); }),
                   "spike histories of 4097 steps cannot be held in memory");
        CHECK(pool.pos_spike_history.size() == kFull && pool.neg_spike_history.size() == kFull);
    }
    const CallBudget call;
    CHECK(rozude_test::leave_only(80 * KiB));
    CHECK(control::snn_pool_step(pool, 1.0).has_value());
    CHECK(pool.pos_spike_history.size() == kFull + 1 &&
          pool.neg_spike_history.capacity() == pool.pos_spike_history.capacity() &&
          grew_to_brim(pool.pos_spike_history.capacity(), 80 * KiB, 8, 2));
}

control::FlightSimState fast_sim() {
    auto sim = control::FlightSimState::create(6.2, 0.0, 1e12);
    CHECK(sim.has_value());
    return std::move(sim).value();
}

// At 1e12 Hz the line delays by 5e10 steps: every step queues one more command (16 bytes).
void delay_line_grows_by_what_fits() {
    control::FlightSimState sim = fast_sim();
    for (std::uint64_t k = 0; k < kFull; ++k) CHECK(control::flight_step(sim, k, 1.0).has_value());
    CHECK(sim.delay_line.queue.capacity() == kFull);
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(64 * KiB));
        CHECK_TEXT(rozude_test::refusal_text([&] { (void)control::flight_step(sim, kFull, 1.0); }),
                   "a delay line of 4097 PF commands cannot be held in memory");
        CHECK(sim.delay_line.queue.size() == kFull);
    }
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(100 * KiB));
        CHECK(control::flight_step(sim, kFull, 1.0).has_value());
        CHECK(sim.delay_line.queue.size() == kFull + 1 &&
              grew_to_brim(sim.delay_line.queue.capacity(), 100 * KiB, 16, 1));
    }
    // A shot grows the line once, before its first step, to what its commands need where doubling
    // does not fit: its 5000 commands (80 kB) beside its report (120 kB), not the 8192 (128 kB)
    // that doubling step by step would reach.
    control::FlightSimState shot = fast_sim();
    for (std::uint64_t k = 0; k < kFull; ++k) CHECK(control::flight_step(shot, k, 1.0).has_value());
    const CallBudget call;
    CHECK(rozude_test::leave_only(220 * KiB));
    const auto report = control::run_shot(shot, 5e-9, false);
    CHECK(report.has_value() && report->steps == 5000);
    CHECK(shot.delay_line.queue.capacity() >= 5000 && shot.delay_line.queue.capacity() < 8192);
}

}  // namespace

int main() {
    helpers_grow_by_what_fits();
    runs_count_the_room_they_have();
    hall_histories_grow_by_what_fits();
    reduced_mhd_history_grows_by_what_fits();
    spike_rings_grow_by_what_fits();
    delay_line_grows_by_what_fits();
    return rozude_test::finish("test_history_growth");
}
