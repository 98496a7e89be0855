// FFTW plans as the FFT routines hold them: the planner's lock and scope, the memory bounds, shared
// plans and the caches of plans, the plan used longest ago dropped first.
#include "rozude/math/fft_plan.hpp"

#include <fftw3.h>

#include <algorithm>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace rozude::math {

namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
// What a call goes on without when a plan cannot be kept.
constexpr const char* kCache = "the FFT plan cache";

// a * b, or the largest value when that overflows (never available).
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? kMost : product;
}

// Plans made under the lock since FFTW last forgot the problems it solved.
unsigned plans_since_forgetting = 0;

}  // namespace

std::uint64_t fftw_kept_bytes(std::uint64_t lengths) {
    return add_bytes(times(lengths, 128), 16 * 1024);
}

std::uint64_t fftw_planning_bytes(std::uint64_t lengths, std::uint64_t values) {
    const std::uint64_t loop_buffers = times(values, sizeof(fftw_complex) / 4);
    return add_bytes(add_bytes(times(lengths, 128), kMiB), loop_buffers);
}

std::uint64_t fftw_run_bytes(std::uint64_t longest) { return add_bytes(times(longest, 64), kMiB); }

std::mutex& fftw_planner_mutex() {
    static std::mutex mutex;
    return mutex;
}

PlannerScope::PlannerScope(unsigned plans) : lock_(fftw_planner_mutex()) {
    plans_since_forgetting += plans;
}

PlannerScope::~PlannerScope() {
    if (plans_since_forgetting >= kForgetAfter) {
        fftw_forget_wisdom();
        plans_since_forgetting = 0;
    }
}

SharedPlan::Owned::~Owned() {
    if (plan == nullptr) return;
    const PlannerScope scope(0);
    fftw_destroy_plan(static_cast<fftw_plan>(plan));
}

SharedPlan SharedPlan::holder() {
    SharedPlan shared;
    shared.owned_ = std::make_shared<Owned>();
    return shared;
}

// A kept plan is memory that no call counts but as resident memory, so the process's cache keeps
// little: 64 MiB, enough for the plans of every power-of-two length up to millions and of a few
// awkward lengths near 1e5 in both directions, or a sixty-fourth of the memory bound where that is
// less (16 MiB in a 1 GiB container), a quarter of the headroom kept for what no call counts.
// Beyond that, planning again costs about as much as a few transforms of the length, little beside
// a two-dimensional transform.
std::uint64_t PlanCache::process_bound() {
    return std::min<std::uint64_t>(64 * kMiB, memory_bound_bytes() / 64);
}

// Built after the planner's lock, so that it is destroyed first.
PlanCache& PlanCache::process() {
    fftw_planner_mutex();
    static PlanCache cache(process_bound());
    return cache;
}

const SharedPlan* PlanCache::find(const PlanKey& key) {
    auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, found->second);
    return &found->second->plan;
}

void PlanCache::keep(const PlanKey& key, const SharedPlan& plan, std::uint64_t bytes,
                     std::vector<SharedPlan>& dropped) {
    // Made, used and destroyed, never kept; or kept already, made by another thread meanwhile.
    if (bytes > bound_ || index_.contains(key)) return;
    try {
        dropped.reserve(order_.size());
        order_.push_front(Entry{key, plan, bytes});
    } catch (const std::bad_alloc&) {
        forget_refusal(kCache);  // the plan is made again when next asked for
        return;
    }
    try {
        index_.emplace(key, order_.begin());
    } catch (const std::bad_alloc&) {
        forget_refusal(kCache);
        order_.pop_front();
        return;
    }
    bytes_ += bytes;
    // The new plan fits the bound alone, so only older ones go, into the room reserved above.
    while (bytes_ > bound_) {
        Entry& last = order_.back();
        bytes_ -= last.bytes;
        index_.erase(last.key);
        dropped.push_back(std::move(last.plan));
        order_.pop_back();
    }
}

namespace {

std::string plan_text(const PlanKey& key, std::uint64_t bytes) {
    const std::string size = key.kind == PlanKey::Kind::Line
                                 ? "of length " + std::to_string(key.n0)
                                 : "of " + std::to_string(key.count) + " " +
                                       std::to_string(key.n0) + " x " + std::to_string(key.n1) +
                                       " transforms";
    return "an FFT plan " + size + " (" + std::to_string(bytes) +
           " bytes) cannot be held in memory";
}

}  // namespace

SharedPlan PlanCache::plan(const PlanKey& key, const std::function<void*(void* buffer)>& make) {
    // Released after the lock, as their destructors take it.
    std::vector<SharedPlan> dropped;
    SharedPlan made;
    const std::uint64_t run = fftw_run_bytes(std::max(key.n0, key.n1));
    {
        std::unique_lock<std::mutex> lock(fftw_planner_mutex());
        if (const SharedPlan* found = find(key)) {
            SharedPlan kept = *found;
            lock.unlock();
            refuse_unless_available(run, [&] { return plan_text(key, run); });
            return kept;
        }
    }
    const std::uint64_t values = times(times(key.n0, key.n1), key.count);
    const std::uint64_t lengths = add_bytes(key.n0, key.n1);
    const std::uint64_t buffer = times(values, sizeof(fftw_complex));
    const std::uint64_t peak =
        add_bytes(add_bytes(fftw_planning_bytes(lengths, values), buffer), run);
    refuse_unless_available(peak, [&] { return plan_text(key, peak); });
    // The holder first: once FFTW has made the plan, nothing is left to fail but the keeping.
    made = SharedPlan::holder();
    std::uint64_t bytes = 0;
    {
        const PlannerScope scope(1);
        // Another thread may have made the plan meanwhile.
        if (const SharedPlan* found = find(key)) return *found;
        const std::uint64_t before = thread_net_allocated_bytes();
        fftw_complex* data = fftw_alloc_complex(static_cast<std::size_t>(values));
        void* plan = make(data);
        fftw_free(data);
        if (plan == nullptr) throw std::runtime_error("FFTW could not plan a transform");
        made.own(plan);
        // A difference that wrapped around counts as nothing measured.
        bytes = thread_net_allocated_bytes() - before;
        if (bytes == 0 || bytes > kMost / 2) bytes = fftw_kept_bytes(lengths);
    }
    // Outside the count-only scope: an allocation of the cache's own that is refused leaves the
    // plan unkept, nothing more.
    const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    keep(key, made, bytes, dropped);
    return made;
}

PlanCacheState PlanCache::state() const {
    const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    return {bytes_, bound_, order_.size()};
}

bool PlanCache::holds(const PlanKey& key) const {
    const std::lock_guard<std::mutex> lock(fftw_planner_mutex());
    return index_.contains(key);
}

}  // namespace rozude::math
