// The process-wide worker pool: a fixed set of threads that run the chunks of an element-wise pass
// together with the caller. Created on first use; a forked child starts a fresh one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace rozude::phase {

// The environment variable that sets the pool's thread count (a positive decimal integer); when
// it is absent or not such a number, the pool takes the processor count.
inline constexpr const char* kThreadCountVariable = "ROZUDE_NUM_THREADS";

// The thread count for a value of that variable (nullptr when unset) and a processor count
// (std::thread::hardware_concurrency, 0 when unknown): at least 1.
std::size_t configured_thread_count(const char* variable, unsigned processors);

// What one thread that the module starts holds outside the module's blocks, for as long as it
// lives. Measured inside a memory group (cgroup v1, Linux 6.18, x86-64, glibc 2.36) as the growth
// of the group's usage and of the process's RssAnon while a pool of 100 to 4,000 threads started,
// divided by the count: 34 to 37 KiB a thread, of which 8.5 KiB is the thread's own touched pages
// (its descriptor and thread storage at the top of its stack and the stack it runs on, two pages
// and a bit) and the rest the kernel's (a 16 KiB kernel stack, the task and its other structures).
// A pass run on the threads afterwards added nothing measurable. The figure adds a third for
// kernels built with larger structures (or larger kernel stacks) and for deeper task frames.
inline constexpr std::uint64_t kThreadBytes = std::uint64_t{48} << 10;

// What `threads` threads hold outside the module's blocks (the largest figure when it overflows).
constexpr std::uint64_t thread_bytes(std::uint64_t threads) {
    std::uint64_t held = 0;
    return __builtin_mul_overflow(threads, kThreadBytes, &held)
               ? std::numeric_limits<std::uint64_t>::max()
               : held;
}

class WorkerPool {
public:
    // One chunk of a pass. It must not throw: the pool's threads have nowhere to send an exception.
    using Task = void (*)(void* context, std::size_t chunk) noexcept;

    // No limit on the pool threads that join a pass.
    static constexpr std::size_t kAllThreads = std::numeric_limits<std::size_t>::max();

    // Starts up to `threads` threads; a thread that the system refuses ends the start-up, and the
    // pool keeps those already running (possibly none). Returns once every thread it started
    // waits for work, so that what the threads hold is there for the account's next reading.
    explicit WorkerPool(std::size_t threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The number of threads running; 0 when none could be started.
    std::size_t thread_count() const noexcept { return threads_.size(); }

    // Runs task(context, c) for every chunk c below `chunks`, in any order, on the caller and on
    // at most `helpers` of the pool's threads, and returns when all have finished. The caller
    // takes chunks too, so a pass never waits for a thread that the system is slow to wake (nor
    // for one that takes no chunk). Callers from several threads take turns.
    void run(std::size_t chunks, Task task, void* context, std::size_t helpers = kAllThreads);

    // The same for a callable f(chunk) that does not throw.
    template <class F>
    void run(std::size_t chunks, F& f, std::size_t helpers = kAllThreads) {
        run(chunks, trampoline<F>, &f, helpers);
    }

    // A pass that runs while its caller goes on with other work: started when made; when it ends
    // (its destructor) the caller runs the chunks no thread has taken and waits for the others,
    // which is how its tasks may refer to the caller's data.
    class Pass {
    public:
        Pass(WorkerPool& pool, std::size_t chunks, Task task, void* context, std::size_t helpers);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

    private:
        WorkerPool& pool_;
        Task task_;
        void* context_;
        std::size_t chunks_;
        bool started_ = false;
    };

    template <class F>
    Pass start(std::size_t chunks, F& f, std::size_t helpers = kAllThreads) {
        return Pass(*this, chunks, trampoline<F>, &f, helpers);
    }

private:
    template <class F>
    static void trampoline(void* context, std::size_t chunk) noexcept {
        (*static_cast<F*>(context))(chunk);
    }
    void begin_pass(std::size_t chunks, Task task, void* context, std::size_t helpers);
    void take_chunks(std::size_t chunks, Task task, void* context) noexcept;
    void end_pass();
    void work();

    std::vector<std::thread> threads_;
    std::mutex turn_;  // one pass at a time
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    // The current pass, guarded by mutex_: its number (threads wait for a new one), its task, its
    // chunk count, how many threads may join it, how many have, and whether it is closed (the
    // caller has taken the last chunk; a thread that wakes after that stays out). `active_`
    // counts the joined threads still taking chunks: the caller returns when it reaches 0, so no
    // thread touches a pass that has ended.
    std::uint64_t pass_ = 0;
    Task task_ = nullptr;
    void* context_ = nullptr;
    std::size_t chunks_ = 0;
    std::size_t helpers_ = 0;
    std::size_t joined_ = 0;
    bool closed_ = true;
    std::atomic<std::size_t> active_{0};
    std::atomic<std::size_t> next_chunk_{0};
    bool stopping_ = false;
    std::size_t waiting_ = 0;  // threads that have come to wait for work at least once
};

// The process's pool, created on first use with the configured thread count. In the child of a
// fork it is created afresh: the parent's threads do not exist there. Its threads are counted in
// the memory account before they start (kThreadBytes each): a count that cannot be held throws
// AllocationFailure "a worker pool of N threads (ROZUDE_NUM_THREADS) cannot be held in memory"
// without starting any, and the next use tries again.
WorkerPool& worker_pool();

// The pool's thread count; creates the pool when it does not exist yet.
std::size_t pool_thread_count();

}  // namespace rozude::phase
