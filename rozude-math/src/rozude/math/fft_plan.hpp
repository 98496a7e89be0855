// FFTW plans as the FFT routines hold them: the planner's lock, what a plan takes in memory, plans
// shared by their users, and the process's cache of plans, bounded in bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "rozude/base/memory.hpp"

namespace rozude::math {

// ---- what FFTW takes -----------------------------------------------------------------------
//
// Bounds of FFTW's own memory (3.3.10, FFTW_ESTIMATE), from the heap in use before, during and
// after planning and running, measured on one-dimensional plans of every power of two and of
// 4,000 other lengths from 2 to 4.2e6 (primes, safe primes, primes just above powers of two,
// products of two large primes, random lengths), on the row and column passes of RealFft2 for
// 600 shapes and on 300 interleaved batches:
// - a plan keeps at most 88 bytes per point of each length it transforms, for primes (Rader's
//   and Bluestein's tables and sub-plans), much less for smooth lengths (0.04 bytes per point for
//   large powers of two), and 8 KiB besides; the first plan of the process adds the planner's
//   own tables, 160 KiB;
// - while planning, the heap rises by at most 128 bytes per point plus 200 KiB, and a plan of
//   many transforms plans its buffered loop on buffers of up to 14 % of the values it transforms;
// - a run allocates buffers (Rader's, Bluestein's, those of strided passes) of up to 41 bytes
//   per point for long lengths and never more than 64 bytes per point plus 520 KiB, and frees them
//   before it returns.
// The bounds round these up: 128 bytes per point kept, and 1 MiB besides while planning and
// running, a quarter of the values for the buffered loop, 64 bytes per point for a run. `lengths`
// is the sum of the lengths a plan transforms along (one per dimension), `values` the complex
// values of its arrays.

// What a plan keeps once made.
std::uint64_t fftw_kept_bytes(std::uint64_t lengths);
// The most the heap rises while it is planned (what it keeps included; not its arrays).
std::uint64_t fftw_planning_bytes(std::uint64_t lengths, std::uint64_t values);
// The most one run allocates; `longest` is the longest of its lengths.
std::uint64_t fftw_run_bytes(std::uint64_t longest);

// ---- the planner -----------------------------------------------------------------------------

// FFTW's planner keeps global state and is not thread-safe (executing a finished plan is): every
// plan of the process is made and destroyed under this lock.
std::mutex& fftw_planner_mutex();

// A scope for FFTW's planner and allocation calls: the planner's lock, and allocations counted but
// never refused (FFTW stops the process when its allocator returns nothing), so what the scope
// will allocate is checked before it opens. FFTW remembers every problem it has solved (about 300
// bytes each, kept until forgotten); the memory is forgotten every kForgetAfter plans, which
// changes no plan, and with FFTW_ESTIMATE no later choice either.
class PlannerScope {
public:
    // `plans`: how many plans the scope makes.
    explicit PlannerScope(unsigned plans);
    ~PlannerScope();
    PlannerScope(const PlannerScope&) = delete;
    PlannerScope& operator=(const PlannerScope&) = delete;

    static constexpr unsigned kForgetAfter = 1024;

private:
    std::lock_guard<std::mutex> lock_;
    CountOnly count_;
};

// A run of an FFTW plan: allocations counted, never refused (see PlannerScope); the caller has
// checked what the run allocates (fftw_run_bytes) when it took the plan.
using RunScope = CountOnly;

// ---- shared plans ----------------------------------------------------------------------------

// A plan owned jointly by the cache and its users: destroyed, under the planner's lock, when the
// last of them lets go, so the cache may drop a plan that a call is still running.
class SharedPlan {
public:
    SharedPlan() = default;
    // fftw_plan; null for none.
    void* get() const { return owned_ ? owned_->plan : nullptr; }

    // An empty holder, allocated before the plan it will own, so that nothing is left to fail
    // once FFTW has made the plan; own() then hands the plan over.
    static SharedPlan holder();
    void own(void* plan) { owned_->plan = plan; }

private:
    struct Owned {
        void* plan = nullptr;
        Owned() = default;
        Owned(const Owned&) = delete;
        Owned& operator=(const Owned&) = delete;
        ~Owned();
    };
    std::shared_ptr<Owned> owned_;
};

// ---- the cache -------------------------------------------------------------------------------

// A plan's problem: one-dimensional complex transforms of length n0 in place on any array (Line:
// n1 = count = 1, unaligned), or `count` interleaved (n0, n1) arrays (Batch, see FftBatchPlan).
struct PlanKey {
    enum class Kind : std::uint8_t { Line, Batch };
    Kind kind = Kind::Line;
    std::size_t n0 = 0;
    std::size_t n1 = 1;
    std::size_t count = 1;
    int sign = 0;  // FFTW_FORWARD or FFTW_BACKWARD
    bool aligned = false;
    friend bool operator<(const PlanKey& a, const PlanKey& b) {
        return std::tie(a.kind, a.n0, a.n1, a.count, a.sign, a.aligned) <
               std::tie(b.kind, b.n0, b.n1, b.count, b.sign, b.aligned);
    }
};

struct PlanCacheState {
    std::uint64_t bytes;  // what the kept plans hold
    std::uint64_t bound;
    std::size_t plans;
};

// Plans kept for later calls, at most `bound` bytes of them, the plans used longest ago dropped
// first. The FFT routines share the process's cache; a cache of another bound serves tests.
class PlanCache {
public:
    explicit PlanCache(std::uint64_t bound) : bound_(bound) {}
    PlanCache(const PlanCache&) = delete;
    PlanCache& operator=(const PlanCache&) = delete;

    // The process's cache, of the bound process_bound().
    static PlanCache& process();
    static std::uint64_t process_bound();

    // The plan of `key`: the cache's, or one that `make` plans (inside a PlannerScope, on a buffer
    // of n0 n1 count complex values that it is given and that is freed after), which the cache then
    // keeps if it is not larger than the bound. What a plan keeps is measured while it is made
    // (thread_net_allocated_bytes), or taken as fftw_kept_bytes where nothing is measured. First
    // the call is refused (AllocationFailure: "an FFT plan of length N (B bytes) cannot be held in
    // memory") unless one run of the plan, and for a new plan its planning and buffer, fit beside
    // the call's charges. The sizes are the caller's to check against the planner's int range.
    SharedPlan plan(const PlanKey& key, const std::function<void*(void* buffer)>& make);

    PlanCacheState state() const;
    bool holds(const PlanKey& key) const;

private:
    struct Entry {
        PlanKey key;
        SharedPlan plan;
        std::uint64_t bytes;
    };
    // Under the planner's lock.
    const SharedPlan* find(const PlanKey& key);
    void keep(const PlanKey& key, const SharedPlan& plan, std::uint64_t bytes,
              std::vector<SharedPlan>& dropped);

    std::uint64_t bound_;
    std::uint64_t bytes_ = 0;
    std::list<Entry> order_;  // most recently used first
    std::map<PlanKey, std::list<Entry>::iterator> index_;
};

}  // namespace rozude::math
