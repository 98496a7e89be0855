// The worker team of the threaded runs: its barrier, its start gate, and the caller's wait.
#include "rozude/phase/parallel/thread_team.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "rozude/base/memory.hpp"
#include "rozude/base/spin.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

namespace rozude::phase {

bool Team::sync() {
    if (broken_.load(std::memory_order_acquire)) return false;
    const std::uint32_t phase = phase_.load(std::memory_order_acquire);
    if (arrived_.fetch_add(1, std::memory_order_acq_rel) + 1 == expected_) {
        // The last arrival: decide for everyone whether the team goes on, then open the phase.
        arrived_.store(0, std::memory_order_relaxed);
        halt_ = stop_.load(std::memory_order_relaxed);
        phase_.fetch_add(1, std::memory_order_release);
        phase_.notify_all();
    } else {
        // Workers with equal shares of a step arrive close together: spinning for up to a tenth of
        // a millisecond saves the sleep and wake-up (tens of microseconds each) in the usual case.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        for (unsigned spin = 1; phase_.load(std::memory_order_acquire) == phase; ++spin) {
            spin_hint();
            if (spin % 64 == 0 && std::chrono::steady_clock::now() > give_up) break;
        }
        while (phase_.load(std::memory_order_acquire) == phase) phase_.wait(phase);
    }
    return !halt_ && !broken_.load(std::memory_order_acquire);
}

void Team::abandon() {
    broken_.store(true, std::memory_order_release);
    phase_.fetch_add(1, std::memory_order_release);
    phase_.notify_all();
}

namespace {

std::thread start_thread(std::size_t, std::function<void()> run) {
    return std::thread(std::move(run));
}

// The starter of run_team calls that name none (tests replace it).
std::atomic<ThreadStarter> default_starter{nullptr};

#ifdef ROZUDE_REFUSAL_INJECTION
// The test build notes the size of the last team that started in full, so that its refusal sweep
// can tell that a run after a refused one still runs on its team (rozude_injection_team_threads).
std::atomic<std::uint64_t> last_team_threads{0};
#endif

// The state the caller shares with its workers: the gate (0 closed, 1 open, 2 turned back), how
// many workers are still running, and the first failure.
struct Crew {
    std::atomic<int> gate{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t running = 0;
    std::exception_ptr failure;
};

}  // namespace

void set_default_thread_starter(ThreadStarter starter) {
    default_starter.store(starter, std::memory_order_relaxed);
}

TeamReport run_team(std::size_t workers, const std::function<void(std::size_t, Team&)>& body,
                    Interrupt& stop, ThreadStarter starter) {
    if (starter == nullptr) starter = default_starter.load(std::memory_order_relaxed);
    if (starter == nullptr) starter = start_thread;
    // The workers' stacks and kernel structures, held outside every block while the team runs: a
    // team the memory cannot hold beside everything else is not started, as one the system
    // refuses is not.
    const std::optional<ScopedCharge> threads_held =
        ScopedCharge::if_available(thread_bytes(workers), nullptr);
    if (!threads_held) return TeamReport{TeamEnd::NotStarted, nullptr, true};
    Team team(workers);
    Crew crew;
    std::vector<std::thread> threads;
    threads.reserve(workers);

    bool all_started = true;
    bool memory_refused = false;
    for (std::size_t w = 0; w < workers; ++w) {
        auto run = [&team, &crew, &body, w] {
            crew.gate.wait(0, std::memory_order_acquire);
            if (crew.gate.load(std::memory_order_acquire) == 1) {
                try {
                    body(w, team);
                } catch (...) {
                    // No exception leaves a worker: the first is kept for the caller, and the
                    // team is released so that no other worker waits for this one.
                    std::lock_guard lock(crew.mutex);
                    if (!crew.failure) crew.failure = std::current_exception();
                    team.abandon();
                }
            }
            std::lock_guard lock(crew.mutex);
            if (--crew.running == 0) crew.finished.notify_all();
        };
        {
            std::lock_guard lock(crew.mutex);
            ++crew.running;
        }
        // A start fails when the system refuses the thread (std::system_error) or when the memory
        // cannot hold what starting it allocates: the thread's state and its callable, refused by
        // the account like any block of the call. The caller reports the two apart.
        bool started = false;
        try {
            threads.push_back(starter(w, std::move(run)));
            started = true;
        } catch (const std::bad_alloc&) {
            memory_refused = true;
        } catch (...) {
            // The system refused the thread.
        }
        if (!started) {
            std::lock_guard lock(crew.mutex);
            --crew.running;
            all_started = false;
            break;
        }
    }

#ifdef ROZUDE_REFUSAL_INJECTION
    if (all_started) last_team_threads.store(workers, std::memory_order_relaxed);
#endif
    crew.gate.store(all_started ? 1 : 2, std::memory_order_release);
    crew.gate.notify_all();
    bool stop_asked = false;
    {
        std::unique_lock lock(crew.mutex);
        while (!crew.finished.wait_for(lock, std::chrono::milliseconds(5),
                                       [&] { return crew.running == 0; })) {
            if (stop_asked) continue;
            lock.unlock();
            stop_asked = stop.ask();
            lock.lock();
            if (stop_asked) team.request_stop();
        }
    }
    for (std::thread& t : threads) t.join();

    TeamReport report;
    if (!all_started) {
        report.end = TeamEnd::NotStarted;
        report.not_held = memory_refused;
    } else if (crew.failure) {
        report.end = TeamEnd::Failed;
        report.failure = crew.failure;
    } else if (stop_asked) {
        report.end = TeamEnd::Stopped;
    }
    return report;
}

}  // namespace rozude::phase

#ifdef ROZUDE_REFUSAL_INJECTION
// The test build's control, called from the tests through ctypes: never part of the module.
extern "C" {

// The threads of the last team that started in full since the last reading (0: none), and forgets
// them.
[[gnu::visibility("default")]] std::uint64_t rozude_injection_team_threads() {
    return rozude::phase::last_team_threads.exchange(0, std::memory_order_relaxed);
}

}  // extern "C"
#endif
