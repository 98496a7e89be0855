// The module's memory account: the bound and the readings of what the process and its memory
// groups hold, the threads' parts of the account, the calls and their charges, and admissions.
#include "rozude/base/memory.hpp"

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "rozude/base/account.hpp"
#include "rozude/base/group_ledger.hpp"
#include "rozude/base/memory_limit.hpp"

namespace rozude {

namespace detail {

std::atomic<std::int64_t> g_held{0};
std::atomic<std::uint64_t> g_promised{0};
std::atomic<std::uint64_t> g_unseen{0};
std::atomic<std::uint64_t> g_cap{0};
std::atomic<std::uint64_t> g_next_reading{0};
std::atomic<std::uint64_t> g_read_ticks{0};
std::atomic<std::uint64_t> g_trust_ticks{0};
#ifdef ROZUDE_REFUSAL_INJECTION
std::atomic<std::uint64_t> g_refuse_at{0};
#endif

}  // namespace detail

namespace {

using detail::Ledger;
using detail::ledger;
using detail::less_by;

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
constexpr auto kBatch = static_cast<std::int64_t>(detail::kPendingBatchBytes);

// How fast the rest of a process, or of a memory group, can come to hold more: no faster than the
// kernel hands out zeroed pages, which is bounded by how fast a machine writes memory. A reading
// of age t may be short by t times this much; a reading is trusted while that stays within a
// quarter of the headroom (a few milliseconds in a small container, tens on a large machine).
constexpr double kFillBytesPerSecond = 16.0 * 1024 * 1024 * 1024;

std::uint64_t ask_physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    std::uint64_t bytes = 0;
    if (pages <= 0 || page_size <= 0 ||
        __builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                               static_cast<std::uint64_t>(page_size), &bytes))
        return kMost;
    return bytes;
}

std::uint64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// When the last reading was taken, whether it read the detailed files, and how long it is trusted.
std::atomic<std::uint64_t> g_read_ns{0};
std::atomic<bool> g_read_in_detail{false};
std::atomic<std::uint64_t> g_trust_ns{0};
std::atomic<std::uint64_t> g_readings{0};
std::atomic<std::uint64_t> g_detailed_readings{0};

// The same on the processor's time-stamp counter, which every call reads to learn the reading's
// age: one instruction, where the clock costs a call into the vDSO. It is used only where the
// kernel keeps its own time by the counter (so it found the counter steady and the same on every
// processor), and only once the window has been measured in ticks against the clock: the ticks of a
// span of at least kCalibrationNs, read on both sides of a clock reading. Until then, and
// elsewhere, calls read the clock.
using detail::g_read_ticks;
using detail::g_trust_ticks;
constexpr std::uint64_t kCalibrationNs = 50'000'000;
// The clock and the counter at set-up (0: no counter), set once: the ticks before the clock.
std::atomic<std::uint64_t> g_calibration_ns{0};
std::atomic<std::uint64_t> g_calibration_ticks{0};

#if defined(__x86_64__)
std::uint64_t ticks_now() { return __builtin_ia32_rdtsc(); }

bool kernel_keeps_time_by_ticks() {
    char text[32];
    const std::optional<std::string_view> read = read_into(
        "/sys/devices/system/clocksource/clocksource0/current_clocksource", text, sizeof text);
    return read && (*read == "tsc\n" || *read == "tsc");
}
#else
std::uint64_t ticks_now() { return 0; }
bool kernel_keeps_time_by_ticks() { return false; }
#endif

// The clock and the counter read together: the counter on both sides of the clock, and the pair
// kept only when the clock was read within `slack` ticks (so no preemption fell between them).
std::optional<std::pair<std::uint64_t, std::uint64_t>> clock_and_ticks(std::uint64_t slack) {
    const std::uint64_t before = ticks_now();
    const std::uint64_t ns = now_ns();
    const std::uint64_t after = ticks_now();
    if (after < before || after - before > slack) return std::nullopt;
    return std::pair{ns, before + (after - before) / 2};
}

// The trust window in ticks, once kCalibrationNs have passed since set-up; each look at the clock
// tries until it is measured. The pair's own slack is held to a thousandth of the span it measures.
void calibrate_ticks(std::uint64_t now) {
    if (g_trust_ticks.load(std::memory_order_relaxed) != 0) return;  // measured once
    const std::uint64_t base_ns = g_calibration_ns.load(std::memory_order_acquire);
    if (base_ns == 0 || now < base_ns + kCalibrationNs) return;
    const std::uint64_t base_ticks = g_calibration_ticks.load(std::memory_order_relaxed);
    const auto pair = clock_and_ticks((ticks_now() - base_ticks) / 1000);
    if (!pair || pair->first <= base_ns || pair->second <= base_ticks) return;
    const double per_ns =
        static_cast<double>(pair->second - base_ticks) / static_cast<double>(pair->first - base_ns);
    const double ticks = per_ns * static_cast<double>(g_trust_ns.load(std::memory_order_relaxed));
    g_trust_ticks.store(ticks >= static_cast<double>(detail::kHighestFigure)
                            ? detail::kHighestFigure
                            : std::max<std::uint64_t>(static_cast<std::uint64_t>(ticks), 1),
                        std::memory_order_relaxed);
}

// The account's own work on this thread (a reading, the bound's first computation): what it
// allocates is counted, never admitted, so that it cannot start another reading inside itself.
class Accounting {
public:
    Accounting() : outer_(std::exchange(ledger().accounting, true)) {}
    ~Accounting() { ledger().accounting = outer_; }
    Accounting(const Accounting&) = delete;
    Accounting& operator=(const Accounting&) = delete;

private:
    bool outer_;
};

// ---- threads ----------------------------------------------------------------------------------
//
// Each thread may keep some of its figures back from the process-wide ones while it holds a token;
// the tokens are few enough that all of them together keep back at most a quarter of the headroom.
// A thread's end (a key's destructor) passes on what it kept back and returns its token. The list
// of threads lets a forked child drop what threads that do not exist in it had promised.

std::mutex g_threads_lock;
Ledger* g_threads = nullptr;  // the enrolled threads whose end is handled
std::atomic<std::int64_t> g_tokens_free{0};
std::int64_t g_tokens_made = 0;  // set once, by make_tokens
std::once_flag g_tokens_once;

// Three figures per token, each up to a batch, out of a quarter of the headroom.
void make_tokens() {
    std::call_once(g_tokens_once, [] {
        const Accounting own;  // the bound's first computation reads files
        const std::uint64_t quarter = memory_bound_bytes() / 16 / 4;
        const std::uint64_t per_token = 3 * detail::kPendingBatchBytes;
        g_tokens_made = static_cast<std::int64_t>(std::max<std::uint64_t>(quarter / per_token, 1));
        g_tokens_free.fetch_add(g_tokens_made, std::memory_order_relaxed);
        const double trust_s =
            static_cast<double>(memory_bound_bytes()) / 64.0 / kFillBytesPerSecond;
        g_trust_ns.store(static_cast<std::uint64_t>(trust_s * 1e9), std::memory_order_relaxed);
        // A pair read within 100,000 ticks (a millisecond at any rate above 0.1 GHz); a few tries,
        // since the first runs code never run before (under a dynamic translator, for long).
        const bool by_ticks = kernel_keeps_time_by_ticks();
        for (int i = 0; i < 8 && by_ticks; ++i) {
            if (const auto pair = clock_and_ticks(100'000); pair && pair->first != 0) {
                g_calibration_ticks.store(pair->second, std::memory_order_relaxed);
                g_calibration_ns.store(pair->first, std::memory_order_release);
                break;
            }
        }
    });
}

void take_token(Ledger& t) {
    std::int64_t free = g_tokens_free.load(std::memory_order_relaxed);
    while (free > 0) {
        if (g_tokens_free.compare_exchange_weak(free, free - 1, std::memory_order_relaxed)) {
            t.slack = kBatch;
            return;
        }
    }
}

void return_token(Ledger& t) {
    if (t.slack == 0) return;
    t.slack = 0;
    g_tokens_free.fetch_add(1, std::memory_order_relaxed);
}

// The key whose destructor ends a thread's part of the account: made once, by the module's import
// (prepare_memory_account) or on a thread's first use of the account. A key that cannot be made is
// never replaced by another: threads then keep nothing back.
enum class KeyState : int { untried, made, failed };
std::atomic<KeyState> g_key_state{KeyState::untried};
pthread_key_t g_key{};
int g_key_error = 0;
std::once_flag g_key_once;

void end_thread(void* enrolled);

bool thread_key_made() {
    std::call_once(g_key_once, [] {
        const int error = pthread_key_create(&g_key, &end_thread);
        g_key_error = error;
        g_key_state.store(error == 0 ? KeyState::made : KeyState::failed,
                          std::memory_order_release);
    });
    return g_key_state.load(std::memory_order_acquire) == KeyState::made;
}

void unlink_thread(Ledger& t) {
    if (t.prev != nullptr) t.prev->next = t.next;
    if (t.next != nullptr) t.next->prev = t.prev;
    if (g_threads == &t) g_threads = t.next;
    t.next = t.prev = nullptr;
}

// Passes on what the thread keeps back, settles what its open calls still promise, and returns its
// token. The key's destructor runs while the thread's own storage is still there; allocations after
// it (other destructors) pass every change on at once.
void end_thread(void* enrolled) {
    Ledger& t = *static_cast<Ledger*>(enrolled);
    t.ended = true;
    return_token(t);
    detail::pass_on_all(t);
    if (t.outstanding != 0) {
        detail::g_promised.fetch_sub(std::exchange(t.outstanding, 0), std::memory_order_relaxed);
        t.promised = t.objects = 0;
    }
    const std::lock_guard<std::mutex> hold(g_threads_lock);
    unlink_thread(t);
    t.listed = false;
}

// ---- readings ---------------------------------------------------------------------------------

// The number of kB after "<key>:" in /proc/self/status.
std::optional<std::uint64_t> status_kb(std::string_view text, std::string_view key) {
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ':')
            continue;
        const char* p = line.data() + key.size() + 1;
        const char* stop = line.data() + line.size();
        while (p < stop && (*p == ' ' || *p == '\t')) ++p;
        std::uint64_t value = 0;
        bool digits = false;
        while (p < stop && *p >= '0' && *p <= '9') {
            value = value * 10 + static_cast<std::uint64_t>(*p - '0');
            digits = true;
            ++p;
        }
        if (!digits) return std::nullopt;
        return value * 1024;
    }
    return std::nullopt;
}

// The memory groups with a limit, found once: their folders do not move while the process runs.
const std::vector<LimitedGroup>& limited_groups() {
    static const std::vector<LimitedGroup> groups = [] {
        const Accounting own;
        return limited_memory_groups();
    }();
    return groups;
}

// The shared ledgers of those groups, in the same order (nullptr where a group's cannot be shared),
// joined at the first reading.
const std::vector<GroupLedger*>& group_ledgers() {
    static const std::vector<GroupLedger*> ledgers = [] {
        const Accounting own;
        std::vector<GroupLedger*> joined;
        for (const LimitedGroup& group : limited_groups())
            joined.push_back(group_ledger(group.folder.c_str()));
        return joined;
    }();
    return ledgers;
}

bool shares_ledgers() {
    const std::vector<GroupLedger*>& ledgers = group_ledgers();
    return std::any_of(ledgers.begin(), ledgers.end(), [](GroupLedger* l) { return l != nullptr; });
}

// What the other processes of the groups had published at the last reading, in all.
std::atomic<std::uint64_t> g_others_read{0};

std::uint64_t others_now() {
    std::uint64_t total = 0;
    for (GroupLedger* ledger : group_ledgers())
        if (ledger != nullptr) total = add_bytes(total, others(*ledger));
    return total;
}

// Publishes what this process has been granted that its groups may not show yet: what its calls
// have promised and not allocated, what of its large blocks was not resident at the last look (or
// is newer), and `extra` about to be allocated.
void publish_grants(const Ledger& t, std::uint64_t extra) {
    const std::uint64_t granted =
        add_bytes(add_bytes(detail::promised_now(t), detail::unresident_watched_bytes()), extra);
    for (GroupLedger* ledger : group_ledgers())
        if (ledger != nullptr) publish(*ledger, granted);
}

// The locks of the shared ledgers, held while a large request is read, admitted and published.
class SharedGrant {
public:
    explicit SharedGrant(bool wanted) {
        if (!wanted) return;
        std::size_t i = 0;
        for (GroupLedger* ledger : group_ledgers())
            if (ledger != nullptr && i < kMostLocks) locks_[i++].emplace(*ledger);
        active_ = true;
    }
    bool active() const { return active_; }

private:
    static constexpr std::size_t kMostLocks = 8;  // nested groups with limits; rarely more than 2
    std::optional<GroupLedgerLock> locks_[kMostLocks];
    bool active_ = false;
};

std::uint64_t reading_step() {
    return std::max<std::uint64_t>(memory_bound_bytes() / 128, std::uint64_t{8} << 20);
}

std::mutex g_reading_lock;

// Reads what the process and its groups hold and sets the room of the account from it: from the
// cheap figures (resident memory, a group's usage, which count clean file pages too and so leave
// less room), or `in_detail` from those that count only what the kernel cannot drop.
void take_reading(Ledger& t, bool in_detail) {
    const Accounting own;  // what a reading allocates (once: the groups' folders) is counted
    make_tokens();
    const std::lock_guard<std::mutex> lock(g_reading_lock);
    const std::uint64_t physical = physical_memory_bytes();
    const std::uint64_t process = in_detail ? unevictable_bytes() : resident_bytes();
    const std::uint64_t untouched = detail::untouched_watched_bytes();
    const std::uint64_t held = detail::held_now(t);
    const std::uint64_t resident_module = less_by(held, untouched);
    // A constraint's room: its limit less a sixteenth and less what it holds outside the module's
    // resident blocks, which the account counts itself.
    auto room = [&](std::uint64_t limit, std::uint64_t holds) {
        const std::uint64_t outside = less_by(holds, std::min(holds, resident_module));
        return less_by(less_by(limit, limit / 16), outside);
    };
    std::uint64_t cap = room(physical, process);
    const std::vector<GroupLedger*>& ledgers = group_ledgers();
    std::uint64_t others_total = 0;
    for (std::size_t i = 0; i < limited_groups().size(); ++i) {
        const LimitedGroup& group = limited_groups()[i];
        const std::optional<std::uint64_t> holds =
            in_detail ? group_unevictable_bytes(group.folder.c_str(), group.v2)
                      : group_usage_bytes(group.folder.c_str(), group.v2);
        // What the group's other processes of the module were granted and have not filled.
        const std::uint64_t granted = ledgers[i] != nullptr ? others(*ledgers[i]) : 0;
        others_total = add_bytes(others_total, granted);
        cap = std::min(
            cap, less_by(room(group.limit, holds ? std::max(*holds, process) : process), granted));
    }
    g_others_read.store(others_total, std::memory_order_relaxed);
    publish_grants(t, 0);
    detail::g_unseen.store(0, std::memory_order_relaxed);
    t.unseen = 0;
    detail::g_cap.store(std::min(cap, detail::kHighestFigure), std::memory_order_relaxed);
    const std::uint64_t level = add_bytes(held, detail::promised_now(t));
    const std::uint64_t next = std::max<std::uint64_t>(add_bytes(level, reading_step()), 1);
    detail::g_next_reading.store(std::min(next, detail::kHighestFigure), std::memory_order_relaxed);
    g_read_in_detail.store(in_detail, std::memory_order_relaxed);
    g_read_ticks.store(ticks_now(), std::memory_order_relaxed);
    g_read_ns.store(now_ns(), std::memory_order_relaxed);
    g_readings.fetch_add(1, std::memory_order_relaxed);
    if (in_detail) g_detailed_readings.fetch_add(1, std::memory_order_relaxed);
}

// Whether the last reading is within its trust window, on the clock (each look also tries to
// measure the window in ticks, calibrate_ticks).
bool young_by_clock() {
    const std::uint64_t now = now_ns();
    calibrate_ticks(now);
    return now - g_read_ns.load(std::memory_order_relaxed) <=
           g_trust_ns.load(std::memory_order_relaxed);
}

// Whether a request of `need` that would take the account to `total` must meet a new reading:
// none yet, growth by a step, or a request of more than a little that the last reading cannot
// vouch for (it is old, or the request is a large part of the room it left).
bool reading_due(const Ledger& t, std::uint64_t total, std::uint64_t need) {
    const std::uint64_t cap = detail::g_cap.load(std::memory_order_relaxed);
    if (cap == 0 || total >= detail::g_next_reading.load(std::memory_order_relaxed)) return true;
    if (need <= CallBudget::kQuietBytes) return false;
    if (need > less_by(cap, detail::committed(t)) / 4) return true;
    return !young_by_clock();
}

bool fits(const Ledger& t, std::uint64_t need) {
    return add_bytes(detail::committed(t), need) <= detail::g_cap.load(std::memory_order_relaxed);
}

// ---- charges ------------------------------------------------------------------------------------

// A charge of the running call is promised to the process: first out of what this thread has
// taken from earlier charges and not yet settled.
[[gnu::always_inline]] inline void promise(Ledger& t, std::uint64_t bytes) {
    if (t.unsettled >= bytes) {
        t.unsettled -= bytes;
        return;
    }
    detail::g_promised.fetch_add(bytes - t.unsettled, std::memory_order_relaxed);
    t.unsettled = 0;
}

// Whether `bytes` more, asked for by the running call, fit now: admitted without a reading in the
// common case.
[[gnu::always_inline]] inline bool admit_in_call(Ledger& t, std::uint64_t bytes) {
    if (detail::injected_refusal(t)) return false;
    return detail::fits_quietly_on_credit(t, bytes) || detail::admit(t, bytes);
}

// A charge of the running call, kept in its `part`: `promised` for what its allocations will take,
// `objects` for the interpreter's objects (never taken). Outside every call it only checks.
[[gnu::always_inline]] inline bool charge(std::uint64_t detail::CallState::*part,
                                          std::uint64_t bytes) {
    Ledger& t = ledger();
    if (t.accounting) return true;
    if (t.open == 0) return detail::admit(t, bytes);
    if (!admit_in_call(t, bytes)) return false;
    t.*part = add_bytes(t.*part, bytes);
    t.charged = add_bytes(t.charged, bytes);
    t.outstanding = add_bytes(t.outstanding, bytes);
    promise(t, bytes);
    return true;
}

}  // namespace

// ---- the slow paths of account.hpp --------------------------------------------------------------

namespace detail {

// Whether `need` more bytes fit now. The process is read first when a reading is due (see
// reading_due), from the cheap figures; a request they do not admit is tried on the detailed ones,
// and before a call is refused, the allocator returns what it keeps free to the system and the
// process is read again. A check's reading stands for the peak it checked: the charges and blocks
// that fill it meet no reading, which a busy group would move by a few pages and so refuse a later
// part of a peak already admitted, with another text.
//
// A large request of a process that shares ledgers with the other processes of its memory groups is
// admitted under their locks, against what they have published just then (a new reading when that
// has moved), and published before the locks are let go: of workers that admit at once, each sees
// the grants of those before it.
bool admit(Ledger& t, std::uint64_t need) noexcept {
    // What the thread is admitted here was not taken from its quiet credit, which the next quiet
    // check makes afresh.
    t.quiet_credit = 0;
    const bool in_call = t.open != 0;
    const bool large = need > CallBudget::kQuietBytes;
    const bool checked = in_call && add_bytes(committed(t), need) <= t.assured;
    limited_groups();  // found (and allocated) before any lock is taken
    const SharedGrant shared(large && !checked && shares_ledgers());
    const bool stale = t.age == ReadingAge::stale;
    if (stale) t.age = ReadingAge::young;  // read below, or vouched for by the call's own check
    bool due = !checked && (stale || reading_due(t, add_bytes(committed(t), need), need));
    if (shared.active() && !due)
        due = others_now() != g_others_read.load(std::memory_order_relaxed);
    if (due) take_reading(t, false);
    bool admitted = fits(t, need);
    if (!admitted && !g_read_in_detail.load(std::memory_order_relaxed)) {
        take_reading(t, true);
        admitted = fits(t, need);
    }
    if (!admitted && in_call && !t.retried) {
        t.retried = true;
        {
            const Accounting own;
            malloc_trim(0);
        }
        take_reading(t, true);
        admitted = fits(t, need);
    }
    if (!admitted) return false;
    if (in_call && large) t.granted_large = true;
    if (shared.active()) publish_grants(t, need);
    return true;
}

bool first_look_at_age(Ledger& t) noexcept {
    if (t.age == ReadingAge::stale) return false;
    const bool young = young_by_clock();
    t.age = young ? ReadingAge::young : ReadingAge::stale;
    return young;
}

void enrol(Ledger& t) noexcept {
    t.enrolled = true;
    if (!thread_key_made() || pthread_setspecific(g_key, &t) != 0) return;
    const std::lock_guard<std::mutex> hold(g_threads_lock);
    t.listed = true;
    t.next = g_threads;
    if (g_threads != nullptr) g_threads->prev = &t;
    g_threads = &t;
}

void pass_on_all(Ledger& t) noexcept {
    if (!t.enrolled) enrol(t);
    // An observed thread keeps no slack: each of its small blocks comes here, one at a time.
    if (t.observer != nullptr && t.pending != 0) t.observer(t.pending);
    if (t.pending != 0) {
        t.passed += static_cast<std::uint64_t>(t.pending);
        g_held.fetch_add(std::exchange(t.pending, 0), std::memory_order_relaxed);
    }
    if (t.unsettled != 0)
        g_promised.fetch_sub(std::exchange(t.unsettled, 0), std::memory_order_relaxed);
    if (t.unseen != 0) g_unseen.fetch_add(std::exchange(t.unseen, 0), std::memory_order_relaxed);
    // A thread whose end is handled may keep figures back, once a token is free.
    if (t.slack == 0 && t.listed && !t.ended && t.observer == nullptr &&
        g_tokens_free.load(std::memory_order_relaxed) > 0)
        take_token(t);
}

void settle(Ledger& t) noexcept {
    g_promised.fetch_sub(std::exchange(t.unsettled, 0), std::memory_order_relaxed);
}

}  // namespace detail

// ---- forks
// ----------------------------------------------------------------------------------------
//
// In the child of a fork only the forking thread runs. What other threads had promised, kept back
// or reserved in calls that were under way is dropped: those calls never end there. The blocks such
// a call allocated stay in the child's memory, never to be freed; the large ones are dropped from
// the account, as are the other threads' tokens. The child reads itself afresh before it admits.

namespace {

// Whether a block allocated by `owner` in its call `serial` belongs to a call that was under way on
// another thread when the process forked (its owner is enrolled, not the forking thread, and still
// in that call). Runs in the child, before the list is cut down.
bool orphaned(const Ledger* owner, std::uint32_t serial) {
    const Ledger* self = &ledger();
    for (const Ledger* t = g_threads; t != nullptr; t = t->next)
        if (t == owner) return t != self && t->open != 0 && t->serial == serial;
    return false;
}

void before_fork() {
    g_reading_lock.lock();
    g_threads_lock.lock();
    detail::lock_watched_blocks();
}

void after_fork_in_parent() {
    detail::unlock_watched_blocks();
    g_threads_lock.unlock();
    g_reading_lock.unlock();
}

void after_fork_in_child() {
    // The locks were taken by this thread before the fork; made afresh, they are free.
    new (&g_reading_lock) std::mutex();
    new (&g_threads_lock) std::mutex();
    detail::reset_watched_blocks_lock();
    Ledger& t = ledger();
    const std::uint64_t dropped = detail::drop_watched_blocks(&orphaned);
    detail::g_held.fetch_sub(static_cast<std::int64_t>(dropped), std::memory_order_relaxed);
    detail::g_promised.store(t.outstanding + t.unsettled, std::memory_order_relaxed);
    g_threads = t.listed ? &t : nullptr;
    t.next = t.prev = nullptr;
    g_tokens_free.store(g_tokens_made - (t.slack != 0 ? 1 : 0), std::memory_order_relaxed);
    detail::g_cap.store(0, std::memory_order_relaxed);
    detail::g_next_reading.store(0, std::memory_order_relaxed);
    g_read_ns.store(0, std::memory_order_relaxed);
    g_read_ticks.store(0, std::memory_order_relaxed);
}

[[gnu::constructor]] void handle_forks() {
    pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
}

}  // namespace

// ---- the public figures -------------------------------------------------------------------------

// Asked once: the answer does not change while the process runs, and the question is a system
// call that small list results would otherwise pay on every call.
std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = ask_physical_memory_bytes();
    return bytes;
}

// Asked once too: the limits are a few small files to read, too many for every size check; a
// limit changed while the process runs is not followed. The groups are those of limited_groups
// (the walk of cgroup_memory_limit), found once for the bound and the readings.
std::uint64_t memory_bound_bytes() {
    static const std::uint64_t bytes = [] {
        const Accounting own;
        std::uint64_t bound = physical_memory_bytes();
        for (const LimitedGroup& group : limited_groups()) bound = std::min(bound, group.limit);
        return bound;
    }();
    return bytes;
}

bool in_limited_memory_group() { return !limited_groups().empty(); }

std::uint64_t memory_headroom_bytes() { return memory_bound_bytes() / 16; }

// The second field of statm is the resident set in pages: one short read of a file that the
// kernel writes on demand, about two microseconds.
std::uint64_t resident_bytes() {
    char text[128];
    const std::optional<std::string_view> read = read_into("/proc/self/statm", text, sizeof text);
    if (!read) return 0;
    text[read->size()] = '\0';
    char* end = nullptr;
    static_cast<void>(std::strtoull(text, &end, 10));  // the size of the address space
    const unsigned long long pages = std::strtoull(end, nullptr, 10);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (page_size <= 0) return 0;
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(static_cast<std::uint64_t>(pages),
                                  static_cast<std::uint64_t>(page_size), &bytes)
               ? 0
               : bytes;
}

// RssAnon and RssShmem of /proc/self/status, about six microseconds: clean pages of mapped files
// (RssFile) are left out, since the kernel drops them before it kills.
std::uint64_t unevictable_bytes() {
    char text[4096];
    const std::optional<std::string_view> read = read_into("/proc/self/status", text, sizeof text);
    if (!read) return resident_bytes();
    const std::optional<std::uint64_t> anon = status_kb(*read, "RssAnon");
    const std::optional<std::uint64_t> shmem = status_kb(*read, "RssShmem");
    if (!anon) return resident_bytes();
    return add_bytes(*anon, shmem.value_or(0));
}

std::uint64_t held_bytes() noexcept { return detail::held_now(ledger()); }

std::string prepare_memory_account() {
    if (thread_key_made()) {
        make_tokens();
        return {};
    }
    const CountOnly text;
    return std::string("the memory account cannot make its thread key: ") +
           std::strerror(g_key_error);
}

// ---- calls
// ----------------------------------------------------------------------------------------

CallBudget::CallBudget(const char* entry) noexcept : ledger_(&ledger()) {
    Ledger& t = *ledger_;
    outer_ = static_cast<const detail::CallState&>(t);
    if (!t.enrolled) detail::enrol(t);  // a thread that runs calls is listed, for a forked child
    if (t.open == 0) {
        ++t.serial;
#ifdef ROZUDE_REFUSAL_INJECTION
        t.points = 0;
        t.injected = false;
        t.done_without = nullptr;
#endif
    }
    ++t.open;
    static_cast<detail::CallState&>(t) = detail::CallState{};
    t.entry = entry;
}

CallBudget::~CallBudget() {
    Ledger& t = *ledger_;
    // What the call charged and did not allocate is no longer promised; the interpreter's objects
    // it charged are held by the process now, until a reading sees them. What the thread has taken
    // from its promises and not settled stays so, for the next call's charges to take first.
    const std::uint64_t left = add_bytes(t.promised, t.objects);
    if (left != 0) {
        detail::g_promised.fetch_sub(left, std::memory_order_relaxed);
        t.outstanding -= left;
    }
    if (t.objects != 0) detail::g_unseen.fetch_add(t.objects, std::memory_order_relaxed);
    // A call granted a large request has filled most of it by now: its grant is published again,
    // after a look at which of its blocks are resident. Published as it was, a result the process
    // keeps would count twice for the group's other processes (in the group's usage and here) for
    // as long as it is kept, and refuse their requests that fit.
    if (t.granted_large && shares_ledgers()) {
        static_cast<void>(detail::untouched_watched_bytes());
        publish_grants(t, 0);
    }
    --t.open;
    static_cast<detail::CallState&>(t) = outer_;
}

const char* current_entry() noexcept { return ledger().entry; }

std::uint64_t refused_bytes() noexcept {
    const Ledger& t = ledger();
    return t.open == 0 ? 0 : t.refused;
}

void forget_refusal([[maybe_unused]] const char* why) noexcept {
    Ledger& t = ledger();
    t.refused = 0;
#ifdef ROZUDE_REFUSAL_INJECTION
    // The one refusal the injection makes in a call: the first reason given after it is its own.
    if (t.injected && t.done_without == nullptr) t.done_without = why;
#endif
}

bool try_charge(std::uint64_t bytes) noexcept {
    return charge(&detail::CallState::promised, bytes);
}

bool available(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.accounting) return true;
    if (t.open == 0) return detail::admit(t, bytes);
    if (!admit_in_call(t, bytes)) return false;
    // The blocks that fill the peak carry a little more than its elements (the allocator's
    // rounding, the blocks' marks): a sixty-fourth and a megabyte.
    const std::uint64_t level = add_bytes(detail::committed(t), bytes);
    t.assured =
        std::max(t.assured, add_bytes(level, add_bytes(bytes / 64, std::uint64_t{1} << 20)));
    return true;
}

bool charge_interpreter_objects(std::uint64_t bytes) noexcept {
    return charge(&detail::CallState::objects, bytes);
}

bool charge_interpreter_object(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.accounting || t.open == 0) return true;
    if (!admit_in_call(t, bytes)) return false;
    // Held by the process from now on: the thread passes it on with its other figures.
    t.unseen = add_bytes(t.unseen, bytes);
    if (t.unseen > static_cast<std::uint64_t>(t.slack)) detail::pass_on_all(t);
    return true;
}

void give_back(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.open == 0) return;
    t.charged = less_by(t.charged, bytes);
    detail::withdraw(t, std::min(bytes, t.promised));
}

std::uint64_t charged_bytes() noexcept {
    const Ledger& t = ledger();
    return t.open == 0 ? 0 : t.charged;
}

std::uint64_t taken_bytes() noexcept { return ledger().taken; }

void end_scoped_charge(std::uint64_t bytes, std::uint64_t taken_at_start) noexcept {
    Ledger& t = ledger();
    if (t.open == 0) return;
    t.charged = less_by(t.charged, bytes);
    // What the call's allocations took meanwhile was the scope's own work, allocated and freed
    // in it; the rest of the charge was never taken.
    detail::withdraw(t, std::min(less_by(bytes, t.taken - taken_at_start), t.promised));
}

CountOnly::CountOnly() noexcept : outer_(std::exchange(ledger().count_only, true)) {}
CountOnly::~CountOnly() { ledger().count_only = outer_; }

bool refusals_allowed() noexcept {
    const Ledger& t = ledger();
    return t.open != 0 && !t.count_only && !t.accounting;
}

// What the thread has passed on to the shared figure and what it holds pending: no count of its own
// on the way of every block.
std::uint64_t thread_net_allocated_bytes() noexcept {
    const Ledger& t = ledger();
    return t.passed + static_cast<std::uint64_t>(t.pending);
}

namespace detail {

std::uint64_t promised_bytes() noexcept { return promised_now(ledger()); }

std::uint64_t readings_taken() noexcept { return g_readings.load(std::memory_order_relaxed); }

std::uint64_t detailed_readings_taken() noexcept {
    return g_detailed_readings.load(std::memory_order_relaxed);
}

std::uint64_t reading_trust_ns() noexcept { return g_trust_ns.load(std::memory_order_relaxed); }

bool reading_age_in_ticks() noexcept { return g_trust_ticks.load(std::memory_order_relaxed) != 0; }

void age_reading(std::uint64_t ns) noexcept {
    g_read_ns.fetch_sub(std::min(ns, g_read_ns.load(std::memory_order_relaxed)),
                        std::memory_order_relaxed);
    const std::uint64_t window = g_trust_ticks.load(std::memory_order_relaxed);
    const std::uint64_t trust = g_trust_ns.load(std::memory_order_relaxed);
    if (window != 0 && trust != 0) {
        const double ticks =
            static_cast<double>(ns) * static_cast<double>(window) / static_cast<double>(trust) + 1;
        const std::uint64_t read = g_read_ticks.load(std::memory_order_relaxed);
        g_read_ticks.store(
            ticks >= static_cast<double>(read) ? 0 : read - static_cast<std::uint64_t>(ticks),
            std::memory_order_relaxed);
    }
}

std::uint64_t unseen_bytes() noexcept {
    return add_bytes(g_unseen.load(std::memory_order_relaxed), ledger().unseen);
}

void set_allocation_observer(AllocationObserver observer) noexcept {
    Ledger& t = ledger();
    pass_on_all(t);
    t.observer = observer;
    if (observer != nullptr) {
        return_token(t);
        t.quiet_credit = 0;
    }
}

}  // namespace detail

}  // namespace rozude

#ifdef ROZUDE_REFUSAL_INJECTION
// The test build's controls, called from the tests through ctypes: never part of the module.
extern "C" {

// Refuse the Nth request of every call from now on that could be refused (0: none).
[[gnu::visibility("default")]] void rozude_injection_refuse_at(std::uint64_t n) {
    rozude::detail::g_refuse_at.store(n, std::memory_order_relaxed);
}

// The requests that could have been refused in the last outermost call on this thread.
[[gnu::visibility("default")]] std::uint64_t rozude_injection_points() {
    return rozude::detail::ledger().points;
}

// What the last outermost call on this thread went on without after the injected refusal (the
// reason its code gave, forget_refusal), or null: it ended in the refusal, or refused nothing.
[[gnu::visibility("default")]] const char* rozude_injection_done_without() {
    return rozude::detail::ledger().done_without;
}

// What the module's blocks hold and the calls under way have promised, as this thread sees it.
[[gnu::visibility("default")]] std::uint64_t rozude_injection_account_bytes() {
    const rozude::detail::Ledger& t = rozude::detail::ledger();
    return rozude::add_bytes(rozude::detail::held_now(t), rozude::detail::promised_now(t));
}

}  // extern "C"
#endif
