// The worker team of the threaded runs never leaves a thread waiting: a thread that cannot be
// started turns the others back at the gate, a failing worker releases the barrier, and a stop
// request halts every worker at the same barrier. Also the threaded runs end as they must when
// asked to stop, and the steps stop at any of their questions.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/phase/oscillators/kuramoto.hpp"
#include "rozude/phase/oscillators/pilt.hpp"
#include "rozude/phase/oscillators/pilt_run.hpp"
#include "rozude/phase/parallel/thread_team.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

using rozude::phase::run_team;
using rozude::phase::Team;
using rozude::phase::TeamEnd;

namespace {

// Starts every thread but the one of worker `refused`, as a system out of threads would, or with
// `memory_refuses` as an account that refuses what starting it allocates.
std::size_t refused = 0;
bool memory_refuses = false;
std::thread refusing_starter(std::size_t worker, std::function<void()> run) {
    if (worker == refused && memory_refuses) throw std::bad_alloc();
    if (worker == refused)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(run));
}

// A refusal of the memory is reported as one (`not_held`: the caller names what it goes on
// without, or says the memory cannot hold the team), the system's as the system's.
void a_thread_that_cannot_start() {
    for (const bool memory : {false, true}) {
        memory_refuses = memory;
        for (std::size_t k : {0, 1, 4}) {
            refused = k;
            std::atomic<int> bodies{0};
            const auto report = run_team(
                5,
                [&](std::size_t, Team& team) {
                    ++bodies;
                    team.sync();
                },
                rozude::Interrupt::never(), refusing_starter);
            CHECK(report.end == TeamEnd::NotStarted);
            CHECK(report.not_held == memory);
            CHECK(bodies.load() == 0);  // no worker began: the gate turned them all back
        }
    }
    memory_refuses = false;
}

void a_failing_worker_releases_the_others() {
    for (std::size_t failing : {0, 2}) {
        std::atomic<int> finished{0};
        const auto report = run_team(
            3,
            [&](std::size_t w, Team& team) {
                for (int step = 0; step < 100; ++step) {
                    if (w == failing && step == 7) throw std::runtime_error("worker failed");
                    if (!team.sync()) break;
                }
                ++finished;
            },
            rozude::Interrupt::never());
        CHECK(report.end == TeamEnd::Failed);
        CHECK(finished.load() == 2);
        bool rethrown = false;
        try {
            std::rethrow_exception(report.failure);
        } catch (const std::runtime_error& e) {
            rethrown = std::string(e.what()) == "worker failed";
        }
        CHECK(rethrown);
    }
    // A failure after the last barrier leaves nobody waiting either.
    const auto late = run_team(
        4,
        [](std::size_t w, Team& team) {
            team.sync();
            if (w == 3) throw std::runtime_error("late");
        },
        rozude::Interrupt::never());
    CHECK(late.end == TeamEnd::Failed);
}

// Says stop at its third call.
bool stop_at_third(void* asked) { return ++*static_cast<int*>(asked) >= 3; }

void a_stop_halts_every_worker_at_one_barrier() {
    std::vector<int> passed(6, 0);
    int asked = 0;
    rozude::Interrupt stop(stop_at_third, &asked);
    const auto report = run_team(
        6,
        [&](std::size_t w, Team& team) {
            while (team.sync()) ++passed[w];
        },
        stop);
    CHECK(report.end == TeamEnd::Stopped);
    CHECK(asked == 3);  // not asked again once it has said stop
    bool same = true;
    for (int p : passed) same = same && p == passed[0];
    CHECK(same);
}

// A check that says stop at its first call: the runs return Interrupted, threaded or not.
bool stop_now(void*) { return true; }

void runs_stop_when_asked() {
    for (std::size_t n : {100, 6000}) {
        std::vector<double> theta(n, 0.5), omega(n, 1.0);
        rozude::Interrupt stop(stop_now, nullptr, 1);
        const rozude::phase::KuramotoParams params{0.01, 1.0, 0.0, 0.0, 0.0, true};
        auto run = rozude::phase::kuramoto_run(theta, omega, 1u << 20, params, stop);
        CHECK(!run && run.error().is<rozude::Interrupted>());

        rozude::Interrupt stop_pilt(stop_now, nullptr, 1);
        const std::vector<std::uint64_t> offsets{0, n};
        const std::vector<double> one{1.0};
        auto pilt = rozude::phase::pilt_run(theta, omega, offsets, one, one, one, 1u << 20, 0.01,
                                            0.0, 1.0, 0.0, true, stop_pilt);
        CHECK(!pilt && pilt.error().is<rozude::Interrupted>());
    }
}

// Says stop at call number `at` (counting from 1) and at every later one.
struct StopAt {
    int asked = 0;
    int at = 0;
};
bool stop_at(void* context) {
    auto* s = static_cast<StopAt*>(context);
    return ++s->asked >= s->at;
}

// A step asked at every poll stops at whichever question says so, wherever in the step that is
// (the passes, the zeroing of the results, the wait for the pool's threads between the passes),
// gives Interrupted, and leaves the pool free: the next step gives the uninterrupted bits.
void steps_stop_at_any_question() {
    // Ten blocks of the tick, three of the Kuramoto step.
    const std::size_t n = 40000;
    std::vector<double> theta(n), omega(n);
    for (std::size_t i = 0; i < n; ++i) {
        theta[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0;
        omega[i] = std::cos(0.11 * static_cast<double>(i));
    }
    const std::vector<std::uint64_t> offsets{0, n / 3, n};
    const std::vector<double> k{1.0, 0.5, -0.3, 0.8}, alpha{0.1, 0.0, 0.2, -0.1}, zeta{0.4, 0.0};
    const rozude::phase::KuramotoParams params{0.01, 1.3, 0.2, 0.5, 0.3, true};
    auto tick = [&](rozude::Interrupt& stop) {
        return rozude::phase::pilt_tick(theta, omega, offsets, k, alpha, zeta, 0.05, 0.3, 1.0, 0.2,
                                        true, stop);
    };
    const auto whole_tick = tick(rozude::Interrupt::never());
    const auto whole_step = rozude::phase::kuramoto_step(theta, omega, params);
    bool tick_finished = false;
    bool step_finished = false;
    for (int at = 1; !(tick_finished && step_finished); ++at) {
        StopAt tick_check{0, at}, step_check{0, at};
        rozude::Interrupt tick_stop(stop_at, &tick_check, 1), step_stop(stop_at, &step_check, 1);
        const auto stopped_tick = tick(tick_stop);
        const auto stopped_step = rozude::phase::kuramoto_step(theta, omega, params, step_stop);
        CHECK(stopped_tick ? tick_check.asked < at
                           : stopped_tick.error().is<rozude::Interrupted>());
        CHECK(stopped_step ? step_check.asked < at
                           : stopped_step.error().is<rozude::Interrupted>());
        tick_finished = static_cast<bool>(stopped_tick);
        step_finished = static_cast<bool>(stopped_step);
        const auto again = tick(rozude::Interrupt::never());
        CHECK(again->theta1 == whole_tick->theta1 && again->V_global == whole_tick->V_global);
        if (at > 1000) break;  // a step that never finishes fails the checks below
    }
    CHECK(tick_finished && step_finished);
    const auto last = rozude::phase::kuramoto_step(theta, omega, params);
    CHECK(last->theta1 == whole_step->theta1 && last->R == whole_step->R);
}

// With a system that refuses the third thread, a threaded PILT run takes the serial path (the
// results of chained steps) and a threaded Kuramoto run ends in AllocationFailure.
void runs_meet_a_refused_thread() {
    if (rozude::phase::pool_thread_count() < 3) {
        std::printf("fewer than three pool threads: the refused-thread runs are skipped\n");
        return;
    }
    const std::size_t n = 6000;
    std::vector<double> theta(n), omega(n);
    for (std::size_t i = 0; i < n; ++i) {
        theta[i] = std::sin(0.37 * static_cast<double>(i)) * 3.0;
        omega[i] = std::cos(0.11 * static_cast<double>(i));
    }
    const std::vector<std::uint64_t> offsets{0, 2500, n};
    const std::vector<double> k{1.0, 0.5, -0.3, 0.8}, alpha{0.1, 0.0, 0.2, -0.1}, zeta{0.4, 0.0};
    refused = 2;
    rozude::phase::set_default_thread_starter(refusing_starter);
    auto run = rozude::phase::pilt_run(theta, omega, offsets, k, alpha, zeta, 4, 0.05, 0.3, 1.0,
                                       0.2, true);
    bool raised = false;
    try {
        const rozude::phase::KuramotoParams params{0.01, 1.0, 0.0, 0.0, 0.0, true};
        (void)rozude::phase::kuramoto_run(theta, omega, 4, params);
    } catch (const rozude::AllocationFailure&) {
        raised = true;
    }
    rozude::phase::set_default_thread_starter(nullptr);
    CHECK(raised);
    CHECK(static_cast<bool>(run));
    std::vector<double> phases = theta;
    for (int step = 0; step < 4; ++step) {
        auto tick = rozude::phase::pilt_tick(phases, omega, offsets, k, alpha, zeta, 0.05, 0.3, 1.0,
                                             0.2, true);
        CHECK(tick->V_global == run->V_global_hist[static_cast<std::size_t>(step)]);
        phases = tick->theta1;
    }
    CHECK(phases == run->theta_final);
}

}  // namespace

int main() {
    a_thread_that_cannot_start();
    a_failing_worker_releases_the_others();
    a_stop_halts_every_worker_at_one_barrier();
    runs_stop_when_asked();
    steps_stop_at_any_question();
    runs_meet_a_refused_thread();
    return rozude_test::finish("test_thread_team");
}
