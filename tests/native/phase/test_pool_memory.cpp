// The memory of the threads the phase dynamics start, which lies outside every block: the process's
// worker pool is counted before its first thread starts and refused, naming ROZUDE_NUM_THREADS,
// when it cannot be held (a later use tries again), and a run's team is not started when its
// threads cannot be held beside the call's other memory.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "budget.hpp"
#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/phase/parallel/thread_team.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

namespace {

using namespace rozude;
using namespace rozude::phase;

void pool_refused_when_its_threads_cannot_be_held() {
    CHECK(setenv(kThreadCountVariable, "100", 1) == 0);
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(10 * kThreadBytes));
        CHECK_TEXT(rozude_test::refusal_text([] { (void)worker_pool(); }),
                   "a worker pool of 100 threads (ROZUDE_NUM_THREADS) cannot be held in memory");
    }
    // A count whose bytes overflow is refused the same way.
    CHECK(setenv(kThreadCountVariable, "18446744073709551615", 1) == 0);
    {
        const CallBudget call;
        CHECK_TEXT(rozude_test::refusal_text([] { (void)worker_pool(); }),
                   "a worker pool of 18446744073709551615 threads (ROZUDE_NUM_THREADS) cannot be "
                   "held in memory");
    }
    // The next use, with a count that fits, starts the pool.
    CHECK(setenv(kThreadCountVariable, "4", 1) == 0);
    const CallBudget call;
    CHECK(rozude_test::leave_only(10 * kThreadBytes));
    CHECK(pool_thread_count() == 4);
    int ran = 0;
    auto count = [&](std::size_t) noexcept { __atomic_fetch_add(&ran, 1, __ATOMIC_RELAXED); };
    worker_pool().run(64, count);
    CHECK(ran == 64);
}

void team_not_started_when_its_threads_cannot_be_held() {
    const auto body = [](std::size_t, Team& team) { static_cast<void>(team.sync()); };
    {
        const CallBudget call;
        CHECK(rozude_test::leave_only(10 * kThreadBytes));
        const TeamReport refused = run_team(100, body, Interrupt::never());
        CHECK(refused.end == TeamEnd::NotStarted && refused.not_held);
        // Nothing of the team stays charged.
        CHECK(rozude_test::room_left(20 * kThreadBytes) >= 10 * kThreadBytes - 4096);
        CHECK(run_team(4, body, Interrupt::never()).end == TeamEnd::Finished);
    }
}

}  // namespace

int main() {
    pool_refused_when_its_threads_cannot_be_held();
    team_not_started_when_its_threads_cannot_be_held();
    return rozude_test::finish("test_pool_memory");
}
