// A team of scoped worker threads for the threaded runs: started once per run behind a gate,
// synchronised by one barrier, all joined before the run returns, and never left waiting: not
// when a thread cannot be started, a worker fails or the caller asks the run to stop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "rozude/base/interrupt.hpp"

namespace rozude::phase {

class Team {
public:
    explicit Team(std::size_t workers) : expected_(static_cast<std::uint32_t>(workers)) {}
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    // The barrier: returns when every worker has arrived. False means the team stops here: the
    // caller asked to stop (seen by all workers at the same barrier) or a worker failed.
    bool sync();

    // Asked by the caller: the workers stop at their next barrier, all at the same one.
    void request_stop() { stop_.store(true, std::memory_order_relaxed); }

    // A worker that fails leaves the barrier for good and releases every worker waiting at it.
    void abandon();

private:
    std::atomic<std::uint32_t> arrived_{0};
    std::atomic<std::uint32_t> phase_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> broken_{false};
    const std::uint32_t expected_;
    bool halt_ = false;  // written by the last arrival before it opens the next phase
};

enum class TeamEnd {
    Finished,    // every worker ran to its end
    NotStarted,  // a thread could not be started: none did any work, all started ones are joined
    Stopped,     // the caller's Interrupt asked to stop; the workers stopped at one barrier
    Failed,      // a worker threw; `failure` holds the first exception
};

struct TeamReport {
    TeamEnd end = TeamEnd::Finished;
    std::exception_ptr failure;
    bool not_held = false;  // NotStarted because the memory could not hold the threads (or a start)
};

// Starts the thread of one worker; the default is std::thread. Tests pass one that refuses.
using ThreadStarter = std::thread (*)(std::size_t worker, std::function<void()> run);

// The starter run_team uses when it is given none (nullptr: std::thread). For tests that make the
// threaded runs meet a system that refuses threads.
void set_default_thread_starter(ThreadStarter starter);

// Runs body(w, team) for w = 0 .. workers-1 on threads of their own. The threads are started in
// order and wait at a gate until all are running; if one cannot be started, the gate turns them
// all back and they are joined. Their memory outside the module's blocks (kThreadBytes each) is
// charged to the call while they run; a team that cannot be held, or whose start the memory
// refuses, is not started (NotStarted, with `not_held`: the caller says whether it goes on without
// the team, forget_refusal); one the system refuses is NotStarted without it. While
// they work, the calling thread asks `stop` every few milliseconds (Interrupt::ask) and asks the
// team to stop once it says so. All threads are joined on return.
TeamReport run_team(std::size_t workers, const std::function<void(std::size_t, Team&)>& body,
                    Interrupt& stop, ThreadStarter starter = nullptr);

}  // namespace rozude::phase
