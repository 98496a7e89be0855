// Native checks of the radial MHD and kinetic models where Python cannot look: the Laplacian,
// the tearing shot's draw order under a scripted generator, the state left by interruption, where
// the Fokker-Planck solver polls, and what the calls charge.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "check.hpp"
#include "physics/interrupt_probes.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/physics/fokker_planck/fokker_planck.hpp"
#include "rozude/physics/sawtooth/reduced_mhd.hpp"
#include "rozude/physics/tearing/tearing_mode.hpp"

using namespace rozude;
using physics::rutherford_island_growth;
using physics_test::StopAfter;

namespace {

// The m = 1 Laplacian of a constant a is -a / r^2 on the interior, 0 at both ends.
void laplacian_of_a_constant() {
    const physics::ReducedMhdState state;
    physics::ComplexProfile u;
    u.fill({3.0, -0.5});
    const physics::ComplexProfile lap = physics::cylindrical_laplacian_m1(state, u);
    CHECK(lap[0] == std::complex<double>(0.0, 0.0));
    CHECK(lap[99] == std::complex<double>(0.0, 0.0));
    bool exact = true;
    for (std::size_t i = 1; i < 99; ++i) {
        const double r2 = state.r[i] * state.r[i];
        exact &= lap[i].real() == -3.0 / r2 && lap[i].imag() == 0.5 / r2;
    }
    CHECK(exact);
    CHECK(state.r[99] == 1.0);
    CHECK(state.q[31] < 1.0 && state.q[32] > 1.0);
}

// A generator that replays the given outputs, then gives outputs whose standard normal is 0
// (top bits 2^52: the position across layer 1 is 0), and counts every output taken.
struct ScriptedGenerator {
    std::vector<std::uint64_t> head;
    std::uint64_t taken = 0;
    std::uint64_t next_u64() {
        const std::uint64_t i = taken++;
        return i < head.size() ? head[i] : (std::uint64_t{1} << 63) | 1;
    }
};

constexpr std::uint64_t kAboveHalf = std::uint64_t{3} << 62;  // uniform01 = 0.75
constexpr std::uint64_t kExactlyHalf = std::uint64_t{1} << 63;

// The output whose integer in [0, 600) is `offset` (mid-interval: no rejection).
std::uint64_t onset_offset(std::uint64_t offset) {
    const random::Uint128 target =
        (static_cast<random::Uint128>(offset) << 64) + (static_cast<random::Uint128>(1) << 63);
    return static_cast<std::uint64_t>(target / 600);
}

// A noiseless step of the shot: the deterministic width, floored.
double noiseless(double w, double delta_prime, double beta_p) {
    return std::fmax(rutherford_island_growth(w, delta_prime, beta_p, 0.05, 0.01) + w +
                         (0.02 * 0.0 + 0.0),
                     0.001);
}

void tearing_onset_switches_the_step_after() {
    ScriptedGenerator gen{{kAboveHalf, onset_offset(100)}};
    const auto shot = physics::tearing_shot(gen, 400, 0.0, 0.05);
    CHECK(shot.has_value());
    const std::vector<double>& s = shot->signal;
    CHECK(s.size() == 400 && shot->label == 0 && shot->time_to_disruption == -1);
    CHECK(gen.taken == 2 + 400);  // u, the onset, one normal per step
    CHECK(s[0] == noiseless(0.01, -0.5, 0.0));
    // Without drive the island shrinks to the floor; at step 300 (the onset) nothing changes,
    // at 301 delta' is -0.1 and the width is re-seeded to 0.15.
    CHECK(s[299] == 0.001 && s[300] == 0.001);
    CHECK(s[301] == noiseless(0.15, -0.1, 0.0));
    int reseeds = 0;
    bool follows = true;
    for (std::size_t step = 302; step < s.size(); ++step) {
        const bool reseed = s[step - 1] < 0.1;
        reseeds += reseed;
        follows &= s[step] == noiseless(reseed ? 0.15 : s[step - 1], -0.1, 0.0);
    }
    CHECK(follows && reseeds >= 1);
}

void tearing_draw_of_exactly_half_has_no_onset() {
    ScriptedGenerator gen{{kExactlyHalf}};
    const auto shot = physics::tearing_shot(gen, 10003, 0.0, 0.05);
    CHECK(shot.has_value() && shot->signal.size() == 10003);
    CHECK(gen.taken == 1 + 10003);
    // Onset 9999 acts like any other: the switch comes at step 10000.
    CHECK(shot->signal[9999] == 0.001);
    CHECK(shot->signal[10000] == noiseless(0.15, -0.1, 0.0));
}

void tearing_disruption_before_the_onset() {
    ScriptedGenerator gen{{kAboveHalf, onset_offset(0)}};
    const auto shot = physics::tearing_shot(gen, 1000, 100.0, 0.05);
    CHECK(shot.has_value() && shot->label == 1);
    const std::vector<double>& s = shot->signal;
    const auto last = static_cast<std::int64_t>(s.size()) - 1;
    CHECK(last < 200 && shot->time_to_disruption == last - 200);
    CHECK(s.back() > 8.0 && gen.taken == 2 + s.size());
    bool below = true;
    for (std::size_t i = 0; i + 1 < s.size(); ++i) below &= s[i] <= 8.0;
    CHECK(below);
}

// The signal is reserved after the onset draws.
void tearing_reserve_follows_the_draws() {
    ScriptedGenerator gen{{kAboveHalf, onset_offset(5)}};
    CHECK(rozude_test::throws_bad_alloc([&] {
              (void)physics::tearing_shot(gen, std::numeric_limits<std::uint64_t>::max(), 0.8,
                                          0.05);
          }) &&
          gen.taken == 2);
}

void interrupted_run_keeps_whole_steps() {
    physics::ReducedMhdState state;
    StopAfter counter{0, 3};
    Interrupt stop(&StopAfter::check, &counter, 1);
    const auto run = physics::reduced_mhd_run(state, 100, 0, stop);
    CHECK(!run.has_value() && run.error().is<Interrupted>());
    CHECK(state.amplitude_history.size() == 2);

    physics::ReducedMhdState twice;
    physics::reduced_mhd_step(twice, 0.01);
    physics::reduced_mhd_step(twice, 0.01);
    CHECK(state.psi == twice.psi && state.phi == twice.phi);
}

// Stopped at any of its polls, a step changes nothing and a construction makes no solver.
void interrupted_fokker_planck_step_changes_nothing() {
    constexpr std::uint64_t kPoints = 300000;  // several blocks of every pass
    auto made = physics::FokkerPlanckState::create(kPoints, 100.0);
    CHECK(made.has_value());
    physics::FokkerPlanckState& s = *made;
    CHECK(physics::fokker_planck_step(s, 1e-9, 1.0, 1e20, 1000.0, 1.0).has_value());
    const std::vector<double> f = s.f;
    const double time = s.time;

    StopAfter counting;
    Interrupt count(&StopAfter::check, &counting, 1);
    const auto whole = physics::fokker_planck_step(s, 1e-9, 1.0, 1e20, 1000.0, 1.0, count);
    CHECK(whole.has_value() && counting.checks > 3);
    s.f = f;
    s.time = time;
    bool unchanged = true;
    for (int after = 1; after <= counting.checks; ++after) {
        StopAfter counter{0, after};
        Interrupt stop(&StopAfter::check, &counter, 1);
        const auto step = physics::fokker_planck_step(s, 1e-9, 1.0, 1e20, 1000.0, 1.0, stop);
        unchanged &= !step.has_value() && step.error().is<Interrupted>();
        unchanged &= s.f == f && s.time == time;
    }
    CHECK(unchanged);

    StopAfter creating;
    Interrupt count_creating(&StopAfter::check, &creating, 1);
    CHECK(physics::FokkerPlanckState::create(kPoints, 100.0, count_creating).has_value());
    bool refused = creating.checks > 3;
    for (int after = 1; after <= creating.checks; ++after) {
        StopAfter counter{0, after};
        Interrupt stop(&StopAfter::check, &counter, 1);
        const auto solver = physics::FokkerPlanckState::create(kPoints, 100.0, stop);
        refused &= !solver.has_value() && solver.error().is<Interrupted>();
    }
    CHECK(refused);
}

// A step on a large grid polls between blocks of every pass: no stretch between two polls is more
// than a small part of the step's work (forming the drift of every point took most of it).
void fokker_planck_step_polls_throughout() {
    auto made = physics::FokkerPlanckState::create(std::uint64_t{1} << 20, 100.0);
    CHECK(made.has_value());
    physics_test::PollGaps gaps;
    CHECK(physics::fokker_planck_step(*made, 1e-9, 1.0, 1e20, 1000.0, 1.0, gaps.stop).has_value());
    CHECK(physics_test::gaps_below(gaps, 0.15));
}

// A run charges its results and the history's new room (doubled as push_back grows it); a run, a
// Fokker-Planck run or a tearing shot whose whole memory, the caller's share included, cannot be
// held is refused before the first step with the state as it was. A Fokker-Planck step gives its
// work arrays back when it ends.
void calls_charge_what_they_hold() {
    const CallBudget call;
    physics::ReducedMhdState mhd;
    CHECK(physics::reduced_mhd_run_bytes(mhd, 3) == 3 * 16 + 3 * 8);
    CHECK(physics::reduced_mhd_run(mhd, 3).has_value());
    CHECK(charged_bytes() == 3 * 16 + 3 * 8);
    physics::reduced_mhd_step(mhd, 0.01);  // the history grows from 3 to 6 places
    CHECK(charged_bytes() == 3 * 16 + 3 * 8 + 6 * 8 && mhd.amplitude_history.capacity() == 6);
    const physics::ComplexProfile psi = mhd.psi;
    CHECK_TEXT(
        rozude_test::refusal_text([&] { (void)physics::reduced_mhd_run(mhd, 7, UINT64_MAX / 2); }),
        "a run of 7 steps cannot be held in memory");
    CHECK(mhd.psi == psi && mhd.amplitude_history.size() == 4 && mhd.crash_count == 0);

    auto made = physics::FokkerPlanckState::create(1000, 100.0);
    CHECK(made.has_value());
    physics::FokkerPlanckState& fp = *made;
    const std::uint64_t held = charged_bytes();
    CHECK(physics::fokker_planck_step(fp, 1e-12, 1.0, 1e20, 1000.0, 1.0).has_value());
    CHECK(charged_bytes() == held);
    const std::vector<double> f = fp.f;
    const double time = fp.time;
    CHECK_TEXT(rozude_test::refusal_text([&] {
                   (void)physics::fokker_planck_run(fp, 9, 1e-12, 1.0, 1e20, 1000.0, 1.0,
                                                    UINT64_MAX / 2);
               }),
               "a run of 9 steps cannot be held in memory");
    CHECK(fp.f == f && fp.time == time && charged_bytes() == held);

    CHECK_TEXT(rozude_test::refusal_text(
                   [] { (void)physics::simulate_tearing_mode(5, 1, 0.8, 0.05, UINT64_MAX / 2); }),
               "a tearing shot of 5 steps cannot be held in memory");
}

}  // namespace

int main() {
    laplacian_of_a_constant();
    tearing_onset_switches_the_step_after();
    tearing_draw_of_exactly_half_has_no_onset();
    tearing_disruption_before_the_onset();
    tearing_reserve_follows_the_draws();
    interrupted_run_keeps_whole_steps();
    interrupted_fokker_planck_step_changes_nothing();
    fokker_planck_step_polls_throughout();
    calls_charge_what_they_hold();
    return rozude_test::finish("test_mhd");
}
