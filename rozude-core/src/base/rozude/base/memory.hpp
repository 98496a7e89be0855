// What a call may hold: the memory bound (the least of physical memory and the memory limits of the
// process's control groups) and the budget of one call, to which everything whose size comes from
// an argument, a file or state that grows is charged before it is allocated. A request that fits
// the address space but not that memory would be granted lazily and then kill the process while
// its pages are filled, where refusing it up front raises MemoryError with a text that names it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"

namespace rozude {

// Physical memory in bytes; the largest value when the system does not say.
std::uint64_t physical_memory_bytes();

// The bound: physical memory, or the least memory limit of the process's control groups and their
// ancestors where that is lower (a container, a batch job, a systemd unit). Asked once per process.
std::uint64_t memory_bound_bytes();

// What the process holds now: its resident memory from /proc/self/statm (0 when unreadable).
std::uint64_t resident_bytes();

// Kept out of every budget for what no call counts: the interpreter's own objects, the allocator's
// rounding and free lists, page tables, the libraries' small arrays. A sixteenth of the bound.
std::uint64_t memory_headroom_bytes();

// Bytes of `count` elements of T; the largest value when that overflows (never granted).
template <class T>
constexpr std::uint64_t bytes_of(std::uint64_t count) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(count, sizeof(T), &bytes)
               ? std::numeric_limits<std::uint64_t>::max()
               : bytes;
}

// a + b, or the largest value when that overflows.
constexpr std::uint64_t add_bytes(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// ---- the budget of one call -------------------------------------------------------------------
//
// The binding layer opens a CallBudget around every call from Python. Its budget is the bound less
// the headroom and less what the process holds when the call starts charging (resident memory,
// read once per call and only when its charges pass kQuietBytes, so that calls that allocate
// nothing sized pay no system call). A charge lasts until the call ends, or until the memory is
// given back (ScopedCharge, give_back), so that a long loop does not pile up charges. A call made
// while another runs on the same thread (a signal handler's, during an interruption poll) charges
// the same budget; its charges end with it. Outside every call (native callers, worker threads)
// each charge is a call of its own.
class CallBudget {
public:
    CallBudget() noexcept;
    ~CallBudget();
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;

    // Charges below this many bytes in all are compared with the bound less the headroom only.
    static constexpr std::uint64_t kQuietBytes = std::uint64_t{1} << 20;

private:
    std::uint64_t outer_charged_;
};

// True when `bytes` more can be charged to the calling thread's call now; charges them if so.
bool try_charge(std::uint64_t bytes) noexcept;

// True when `bytes` more could be charged now; charges nothing.
bool available(std::uint64_t bytes) noexcept;

// Memory the call has freed before its end goes back to its budget.
void give_back(std::uint64_t bytes) noexcept;

// What the calling thread's call has charged so far (0 outside a call).
std::uint64_t charged_bytes() noexcept;

// Allocations made on this thread while a CountOnly lives are counted but never refused: for
// libraries that cannot take a refused allocation (FFTW stops the process when its allocator
// returns nothing). Check what such a scope will allocate before it opens, with
// refuse_unless_available.
class CountOnly {
public:
    CountOnly() noexcept;
    ~CountOnly();
    CountOnly(const CountOnly&) = delete;
    CountOnly& operator=(const CountOnly&) = delete;

private:
    bool outer_;
};

// True while allocations on this thread may be refused.
bool refusals_allowed() noexcept;

// What this thread has allocated through the counted functions less what it has freed, since it
// started: the difference of two readings is what a piece of work on this thread holds (an FFT
// plan, say). Wraps around; take differences only.
std::uint64_t thread_net_allocated_bytes() noexcept;

// Charges `bytes` to the call for the rest of it, or throws AllocationFailure(what()). `what` is
// called only on refusal, so the message costs nothing on the way through.
template <class What>
requires std::is_invocable_r_v<std::string, What&>
void charge_or_refuse(std::uint64_t bytes, What&& what) {
    if (!try_charge(bytes)) throw AllocationFailure(what());
}

// Charges `count` elements of T that will be held in one std::vector<T>.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void charge_or_refuse(std::uint64_t count, What&& what) {
    if (count > std::vector<T>().max_size()) throw AllocationFailure(what());
    charge_or_refuse(bytes_of<T>(count), std::forward<What>(what));
}

// Throws AllocationFailure(what()) unless `bytes` more could be charged now, charging nothing: a
// call's whole peak refused before its work starts, whose parts are charged as they are allocated.
template <class What>
requires std::is_invocable_r_v<std::string, What&>
void refuse_unless_available(std::uint64_t bytes, What&& what) {
    if (!available(bytes)) throw AllocationFailure(what());
}

// Charges `count` elements and reserves room for them in `v` (see charge_or_refuse).
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void reserve_or_refuse(std::vector<T>& v, std::uint64_t count, What&& what) {
    if (count <= v.capacity()) return;
    charge_or_refuse<T>(count, std::forward<What>(what));
    v.reserve(static_cast<std::size_t>(count));
}

// The elements of the new array that `extra` more elements make `v` allocate, as push_back grows
// it (doubling); 0 while `v` has room.
template <class T>
std::uint64_t growth_count(const std::vector<T>& v, std::uint64_t extra) {
    const std::uint64_t wanted = add_bytes(v.size(), extra);
    if (wanted <= v.capacity()) return 0;
    const std::uint64_t doubled = add_bytes(v.capacity(), v.capacity());
    return wanted > doubled ? wanted : doubled;
}

// Its bytes: what a call that checks its whole peak first counts for state that grows.
template <class T>
std::uint64_t growth_bytes(const std::vector<T>& v, std::uint64_t extra) {
    return bytes_of<T>(growth_count(v, extra));
}

// Makes room in `v` for `extra` more elements, as push_back would, charging the new array: for
// state that grows from call to call (histories, windows, delay lines). The old array is freed
// after the copy, so only the new one is charged.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void grow_or_refuse(std::vector<T>& v, std::uint64_t extra, What&& what) {
    const std::uint64_t count = growth_count(v, extra);
    if (count != 0) reserve_or_refuse(v, count, std::forward<What>(what));
}

// A copy of `v`, charged to the call first: what getters of array state return.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&> std::vector<T> charged_copy(
    const std::vector<T>& v, What&& what) {
    charge_or_refuse<T>(v.size(), std::forward<What>(what));
    return v;
}

// A charge given back when it ends: work arrays of one step, temporaries of a loop.
class ScopedCharge {
public:
    ScopedCharge() = default;
    template <class What>
    requires std::is_invocable_r_v<std::string, What&> ScopedCharge(std::uint64_t bytes,
                                                                    What&& what) {
        charge_or_refuse(bytes, std::forward<What>(what));
        bytes_ = bytes;
    }
    ScopedCharge(ScopedCharge&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
    ScopedCharge& operator=(ScopedCharge&& other) noexcept {
        if (this != &other) {
            give_back(bytes_);
            bytes_ = std::exchange(other.bytes_, 0);
        }
        return *this;
    }
    ScopedCharge(const ScopedCharge&) = delete;
    ScopedCharge& operator=(const ScopedCharge&) = delete;
    ~ScopedCharge() { give_back(bytes_); }

    std::uint64_t bytes() const { return bytes_; }

private:
    std::uint64_t bytes_ = 0;
};

}  // namespace rozude
