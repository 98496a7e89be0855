// The process-wide worker pool: its threads, a pass of chunks, its creation on first use and its
// renewal in a forked child.
#include "rozude/phase/parallel/worker_pool.hpp"

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <system_error>

#include "rozude/base/error.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/spin.hpp"

namespace rozude::phase {

std::size_t configured_thread_count(const char* variable, unsigned processors) {
    if (variable != nullptr && *variable >= '0' && *variable <= '9') {
        errno = 0;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(variable, &end, 10);
        if (errno == 0 && *end == '\0' && value >= 1 && value <= SIZE_MAX) {
            return static_cast<std::size_t>(value);
        }
    }
    return processors == 0 ? 1 : processors;
}

WorkerPool::WorkerPool(std::size_t threads) {
    threads_.reserve(threads);
    {
        // The threads' own state is small and their memory was checked by the caller: counted,
        // never refused half way.
        const CountOnly counted;
        for (std::size_t i = 0; i < threads; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // the system refuses more threads: run with those that started
            }
        }
    }
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return waiting_ == threads_.size(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
}

// Tasks cannot throw: what a pass allocates was checked before it started, and is only counted.
void WorkerPool::take_chunks(std::size_t chunks, Task task, void* context) noexcept {
    const CountOnly counted;
    for (std::size_t c = next_chunk_.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = next_chunk_.fetch_add(1, std::memory_order_relaxed)) {
        task(context, c);
    }
}

void WorkerPool::work() {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    ++waiting_;
    done_.notify_all();  // the constructor waits until every thread has come here
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || pass_ != seen; });
        if (stopping_) return;
        seen = pass_;
        if (closed_ || joined_ >= helpers_) continue;
        ++joined_;
        active_.fetch_add(1, std::memory_order_relaxed);
        const Task task = task_;
        void* const context = context_;
        const std::size_t chunks = chunks_;
        lock.unlock();
        take_chunks(chunks, task, context);
        lock.lock();
        if (active_.fetch_sub(1, std::memory_order_release) == 1 && closed_) done_.notify_one();
    }
}

void WorkerPool::run(std::size_t chunks, Task task, void* context, std::size_t helpers) {
    const Pass pass(*this, chunks, task, context, helpers);
}

// A pass holds the turn from its start to the end of its wait.
void WorkerPool::begin_pass(std::size_t chunks, Task task, void* context, std::size_t helpers) {
    turn_.lock();
    std::lock_guard lock(mutex_);
    task_ = task;
    context_ = context;
    chunks_ = chunks;
    helpers_ = helpers < threads_.size() ? helpers : threads_.size();
    joined_ = 0;
    closed_ = false;
    next_chunk_.store(0, std::memory_order_relaxed);
    ++pass_;
    if (helpers_ == threads_.size()) {
        wake_.notify_all();
    } else {
        for (std::size_t i = 0; i < helpers_; ++i) wake_.notify_one();
    }
}

// Called once the caller has taken the last chunk: no thread joins any more, and those that did
// finish the chunks they hold. They do so about together, so a short spin usually saves the
// caller a sleep and its wake-up.
void WorkerPool::end_pass() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (unsigned spin = 1; active_.load(std::memory_order_acquire) != 0; ++spin) {
        spin_hint();
        if (spin % 64 == 0 && std::chrono::steady_clock::now() > give_up) {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return active_.load(std::memory_order_acquire) == 0; });
            break;
        }
    }
    turn_.unlock();
}

WorkerPool::Pass::Pass(WorkerPool& pool, std::size_t chunks, Task task, void* context,
                       std::size_t helpers)
    : pool_(pool), task_(task), context_(context), chunks_(chunks) {
    if (chunks == 0 || helpers == 0 || pool.threads_.empty()) return;
    pool.begin_pass(chunks, task, context, helpers);
    started_ = true;
}

WorkerPool::Pass::~Pass() {
    if (!started_) {
        const CountOnly counted;
        for (std::size_t c = 0; c < chunks_; ++c) task_(context_, c);
        return;
    }
    pool_.take_chunks(chunks_, task_, context_);
    pool_.end_pass();
}

namespace {

// The pool of this process. Never destroyed: its threads wait until the process ends.
std::atomic<WorkerPool*> process_pool{nullptr};

// In the child of a fork only the forking thread exists, and the parent's pool may even have been
// holding its lock at that moment: the child leaves that pool untouched and makes a new one on
// first use. No lock of ours is taken around the fork.
void forget_pool_in_child() { process_pool.store(nullptr, std::memory_order_relaxed); }

}  // namespace

WorkerPool& worker_pool() {
    if (WorkerPool* pool = process_pool.load(std::memory_order_acquire)) return *pool;
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, forget_pool_in_child); });
    const std::size_t threads = configured_thread_count(std::getenv(kThreadCountVariable),
                                                        std::thread::hardware_concurrency());
    // The threads' stacks and kernel structures lie outside every block the account sees: they
    // are counted before the first thread starts, so that a count the memory cannot hold is
    // refused (ROZUDE_NUM_THREADS=30000 would take over a gigabyte), not met by the kernel.
    if (!hold_outside_blocks(thread_bytes(threads))) {
        const CountOnly text;
        throw AllocationFailure("a worker pool of " + std::to_string(threads) + " threads (" +
                                kThreadCountVariable + ") cannot be held in memory");
    }
    auto fresh = std::make_unique<WorkerPool>(threads);
    WorkerPool* expected = nullptr;
    if (process_pool.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) {
        return *fresh.release();
    }
    return *expected;  // another thread made the pool first; ours stops and joins its threads
}

std::size_t pool_thread_count() { return worker_pool().thread_count(); }

}  // namespace rozude::phase
