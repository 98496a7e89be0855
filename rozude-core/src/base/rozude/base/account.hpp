// The memory account's state, shared by its own files only (memory.cpp, counted_alloc.cpp,
// watched_blocks.cpp): the process-wide figures, the calling thread's ledger and the fast paths.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "rozude/base/memory.hpp"

// Hidden: the figures are reached from the allocation functions on every block, so the compiler
// must address them directly rather than through the global offset table.
#pragma GCC visibility push(hidden)

namespace rozude::detail {

// ---- the process-wide figures (memory.cpp) ----------------------------------------------------

// Blocks the module's code holds now, but for what each thread has not passed on yet (its
// `pending`). Signed: a block may be freed on another thread than the one that allocated it.
extern std::atomic<std::int64_t> g_held;
// What the calls under way have promised and not yet allocated, and what each thread has taken
// from its promises and not yet settled (its `unsettled`): never below what is promised, so that
// another thread's view errs on the safe side.
extern std::atomic<std::uint64_t> g_promised;
// The interpreter's objects made for calls since the last reading, which it has not seen.
extern std::atomic<std::uint64_t> g_unseen;
// The most that held + promised + unseen may reach, as the last reading left it, and the level at
// which the account has grown by a step since that reading. Both 0 until the first reading.
extern std::atomic<std::uint64_t> g_cap;
extern std::atomic<std::uint64_t> g_next_reading;
// The processor's time-stamp counter at the last reading, and how many of its ticks a reading is
// trusted for (0 while that is not known, or where calls learn a reading's age from the clock).
extern std::atomic<std::uint64_t> g_read_ticks;
extern std::atomic<std::uint64_t> g_trust_ticks;
#ifdef ROZUDE_REFUSAL_INJECTION
// The test build's refusal of the Nth request of a call that could be refused (0: none).
extern std::atomic<std::uint64_t> g_refuse_at;
#endif

// ---- the calling thread -----------------------------------------------------------------------

// The thread's part of the account and the call running on it: the call's state is the innermost
// call's, the outer ones' saved by their CallBudget.
struct Ledger : CallState {
    unsigned open = 0;              // calls inside calls
    bool accounting = false;        // the account's own work: allocations counted, not admitted
    bool enrolled = false;          // enrolment has been tried (enrol)
    bool listed = false;            // in the list of threads: its end is handled
    bool ended = false;             // its end has been handled: it passes everything on at once
    std::int64_t slack = 0;         // how far pending, unseen and unsettled may run (a token's)
    std::uint64_t passed = 0;       // its blocks' bytes it has passed on to g_held (wraps around)
    std::int64_t pending = 0;       // small blocks' bytes not yet added to g_held
    std::uint64_t unseen = 0;       // instances made since the last reading, not yet in g_unseen
    std::uint64_t unsettled = 0;    // taken from the promises, not yet off g_promised
    std::uint64_t outstanding = 0;  // promised + objects of all its open calls
    std::uint32_t serial = 0;       // its outermost calls so far: tags the large blocks of each
    std::int64_t quiet_credit = 0;  // small blocks it may take without a look at the figures
    AllocationObserver observer = nullptr;  // a native test's hook; the thread keeps no slack then
    Ledger* next = nullptr;                 // the list of enrolled threads (memory.cpp)
    Ledger* prev = nullptr;
#ifdef ROZUDE_REFUSAL_INJECTION
    std::uint64_t points = 0;  // requests of the outermost call that could have been refused
    bool injected = false;     // one of them was refused by the injection
    const char* done_without = nullptr;  // what the call went on without after that refusal
#endif
};

// The calling thread's ledger. Built with TLS descriptors (-mtls-dialect=gnu2), a lookup in a
// module loaded at run time costs a load where the loader could place the module's thread storage
// beside the initial threads', as it can for ours; the address still goes through an empty asm, so
// that the compiler keeps it in a register rather than looking it up again.
[[gnu::always_inline]] inline Ledger& ledger() {
    // Trivially destructible and constant-initialised: no registration, no guard, usable from the
    // allocation functions at any time of the thread's life.
    static constinit thread_local Ledger own;
    Ledger* looked_up = &own;
    asm("" : "+r"(looked_up));
    return *looked_up;
}

constexpr std::uint64_t less_by(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ---- figures as the calling thread sees them ----------------------------------------------------

[[gnu::always_inline]] inline std::uint64_t held_now(const Ledger& t) {
    const std::int64_t held = g_held.load(std::memory_order_relaxed) + t.pending;
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

[[gnu::always_inline]] inline std::uint64_t promised_now(const Ledger& t) {
    return less_by(g_promised.load(std::memory_order_relaxed), t.unsettled);
}

[[gnu::always_inline]] inline std::uint64_t committed(const Ledger& t) {
    return add_bytes(add_bytes(held_now(t), promised_now(t)),
                     add_bytes(g_unseen.load(std::memory_order_relaxed), t.unseen));
}

// committed() + `need` for the quick checks below: summed as signed figures, which stay far below
// 2^62 (the cap and the next reading are stored no higher), without the clamps and saturation of
// the exact view. A few kilobytes another thread freed may make the sum smaller, by no more than
// what threads keep back anyway.
[[gnu::always_inline]] inline std::int64_t quiet_total(const Ledger& t, std::int64_t need) {
    return g_held.load(std::memory_order_relaxed) + t.pending +
           static_cast<std::int64_t>(g_promised.load(std::memory_order_relaxed) - t.unsettled) +
           static_cast<std::int64_t>(g_unseen.load(std::memory_order_relaxed) + t.unseen) + need;
}

// Whether the reading is young enough for the call's first request: a look at the processor's
// time-stamp counter (young_for_call) or, until the window is known in its ticks or where it is
// not used, at the clock (memory.cpp), once per call; false while a stale reading waits for admit
// to read again. Between two calls the rest of the process may have grown by any amount (arrays
// the caller filled), which no growth of the account shows, so a call that finds the reading older
// than it is trusted has admit read again, however small its first request.
bool first_look_at_age(Ledger& t) noexcept;

[[gnu::always_inline]] inline bool young_for_call(Ledger& t) {
    if (t.age == ReadingAge::young) return true;
#if defined(__x86_64__)
    // The common first look, on the counter: a counter behind the reading's (read on another
    // processor a moment later) counts as old.
    const std::uint64_t window = g_trust_ticks.load(std::memory_order_relaxed);
    if (t.age == ReadingAge::unseen && window != 0) {
        const std::uint64_t now = __builtin_ia32_rdtsc();
        const std::uint64_t read = g_read_ticks.load(std::memory_order_relaxed);
        const bool young = now >= read && now - read <= window;
        t.age = young ? ReadingAge::young : ReadingAge::stale;
        return young;
    }
#endif
    return first_look_at_age(t);
}

// The common case of an admission, which reads nothing: a request of no more than
// CallBudget::kQuietBytes, a reading young enough for the call, none due by growth, and room left.
[[gnu::always_inline]] inline bool fits_quietly(Ledger& t, std::uint64_t need) {
    if (need > CallBudget::kQuietBytes || !young_for_call(t)) return false;
    const std::int64_t total = quiet_total(t, static_cast<std::int64_t>(need));
    return total < static_cast<std::int64_t>(g_next_reading.load(std::memory_order_relaxed)) &&
           total <= static_cast<std::int64_t>(g_cap.load(std::memory_order_relaxed));
}

// The same for a small block, which first takes from the thread's quiet credit: the room that the
// last such check found below the cap and the next reading, up to the thread's slack. Blocks taken
// from it meet no look at the shared figures (a thread that allocates and frees small blocks in a
// loop looks once per slack's worth of them); what a thread may so take beyond the room is bounded
// as what it keeps back is, by its token.
[[gnu::always_inline]] inline bool fits_quietly_on_credit(Ledger& t, std::uint64_t need) {
    if (need > CallBudget::kQuietBytes || !young_for_call(t)) return false;
    const auto wanted = static_cast<std::int64_t>(need);
    if (wanted <= t.quiet_credit) {
        t.quiet_credit -= wanted;
        return true;
    }
    const std::int64_t total = quiet_total(t, wanted);
    const std::int64_t limit =
        std::min(static_cast<std::int64_t>(g_next_reading.load(std::memory_order_relaxed)) - 1,
                 static_cast<std::int64_t>(g_cap.load(std::memory_order_relaxed)));
    if (total > limit) return false;
    t.quiet_credit = std::min(limit - total, t.slack);
    return true;
}

// The highest the cap and the next reading are stored (see fits_quietly).
inline constexpr std::uint64_t kHighestFigure = std::uint64_t{1} << 62;

// ---- the slow paths (memory.cpp) ----------------------------------------------------------------

// Whether `need` more bytes fit now, reading the process first when that is due.
bool admit(Ledger& t, std::uint64_t need) noexcept;

// Enters the thread in the list of threads and arranges for its end (first use of its ledger).
void enrol(Ledger& t) noexcept;

// Passes the thread's pending bytes on to g_held, and its unsettled and unseen figures on, and
// takes a token (room to keep them for a while) when one is free and it has none.
void pass_on_all(Ledger& t) noexcept;

// Settles what the thread has taken from its promises once more than its slack is unsettled.
void settle(Ledger& t) noexcept;

// ---- the registry of large blocks (watched_blocks.cpp) -----------------------------------------

// A block of at least kWatchedBlockBytes allocated by `owner` in its outermost call `serial`.
void watch_block(void* block, std::uint64_t bytes, const Ledger* owner,
                 std::uint32_t serial) noexcept;
// False when the block is not to be taken off the account: it was dropped in a forked child.
bool unwatch_block(void* block) noexcept;
// What of the watched blocks is not resident now (asks the kernel about the blocks not yet found
// resident in full).
std::uint64_t untouched_watched_bytes() noexcept;
// The same as the last look left it, with the blocks allocated since counted in full: no system
// call.
std::uint64_t unresident_watched_bytes() noexcept;
// Around a fork: the registry's lock held across it, and made afresh in the child.
void lock_watched_blocks() noexcept;
void unlock_watched_blocks() noexcept;
void reset_watched_blocks_lock() noexcept;
// In a forked child: drops the blocks for which `orphaned(owner, serial)` holds from the registry,
// keeping a mark so that they are never taken off the account; returns their bytes.
std::uint64_t drop_watched_blocks(bool (*orphaned)(const Ledger*, std::uint32_t)) noexcept;

// ---- the fast paths -----------------------------------------------------------------------------

// In the test build that injects refusals: whether this request of the running call, one that
// could be refused, is the one to refuse. Always false in the module.
[[gnu::always_inline]] inline bool injected_refusal([[maybe_unused]] Ledger& t) {
#ifdef ROZUDE_REFUSAL_INJECTION
    if (++t.points != g_refuse_at.load(std::memory_order_relaxed)) return false;
    t.injected = true;
    return true;
#else
    return false;
#endif
}

// Whether the running call may allocate a block of `bytes`; `covered` is what its charges cover,
// to be taken from them once the block is there (take_from_promise), so that an allocation the
// system refuses takes nothing.
[[gnu::always_inline]] inline bool admit_block(Ledger& t, std::uint64_t bytes,
                                               std::uint64_t& covered) {
    covered = 0;
    if (t.open == 0 || t.accounting) return true;
    if (!t.count_only && injected_refusal(t)) {
        t.refused = bytes;
        return false;
    }
    // The common case first: nothing charged, a small block, no reading due, room left.
    if (t.promised == 0 && (t.count_only || fits_quietly_on_credit(t, bytes))) return true;
    covered = std::min(bytes, t.promised);
    if (t.count_only || bytes == covered || fits_quietly(t, bytes - covered) ||
        admit(t, bytes - covered))
        return true;
    covered = 0;
    t.refused = bytes;
    return false;
}

// The running call's promise shrinks by `part` (at most what is promised): taken by a block, or
// given back. Settled with the process-wide figure a batch at a time.
[[gnu::always_inline]] inline void withdraw(Ledger& t, std::uint64_t part) {
    if (part == 0) return;
    t.promised -= part;
    t.outstanding -= part;
    t.unsettled += part;
    if (t.unsettled > static_cast<std::uint64_t>(t.slack)) settle(t);
}

[[gnu::always_inline]] inline void take_from_promise(Ledger& t, std::uint64_t covered) {
    if (covered == 0) return;
    t.taken += covered;
    withdraw(t, covered);
}

// A small block of this thread allocated (`delta` > 0) or freed: passed on once more than the
// thread's slack is pending either way.
[[gnu::always_inline]] inline void add_pending(Ledger& t, std::int64_t delta) {
    t.pending += delta;
    // Outside [-slack, slack]: one unsigned comparison.
    if (static_cast<std::uint64_t>(t.pending + t.slack) > static_cast<std::uint64_t>(2 * t.slack))
        pass_on_all(t);
}

}  // namespace rozude::detail

#pragma GCC visibility pop
