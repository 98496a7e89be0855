// What the module may hold: one account of everything its own code allocates, checked at every
// allocation against what the process and its memory groups can still take. A request that fits
// the address space but not that memory would be granted lazily and then kill the process while
// its pages are filled, where refusing it at once raises MemoryError with a text that names it.
//
// The account. Every heap block the module's code allocates (operator new and delete, replaced
// inside the module; the malloc family called from the module's own objects and the libraries
// linked into it, FFTW and Eigen among them; zlib's state through its allocation hooks) is added
// to one process-wide count as it is allocated and taken off as it is freed (counted_alloc.cpp).
// What the rest of the process holds, and what its memory groups hold outside it, is read from the
// kernel now and then (a reading). A reading is trusted while it is young: the rest of the
// process, and of its groups, cannot grow faster than the kernel hands out pages, so a reading of
// age t is off by at most t times that rate, which a part of the headroom covers. A request for a
// large part of the room left, one of more than a little once the reading is old, and growth of
// the account by a step all read again. A reading counts memory the kernel cannot drop (anonymous
// and shared memory, not clean file pages; the cheaper figures that include them are read first,
// the detailed ones only near the cap) and subtracts what of the module's own blocks is resident,
// so that room reserved and not yet touched is counted once, at its full size, from the moment it
// is allocated. Processes of the module in one memory group publish what they have been granted
// and not yet filled in a small ledger of the group (group_ledger.hpp), which each reading adds.
//
// An allocation is granted when the module's blocks, what calls under way have charged and not
// yet allocated, and the Python objects made since the reading, together with the request, fit
// under the room the reading left: for the machine, physical memory less a sixteenth and less what
// the process holds; for every memory group with a limit (a container, a batch job, a systemd
// unit), its limit less a sixteenth and less what the group holds. The sixteenth is kept for what
// no one counts: the interpreter's own objects made after the reading, the allocators' rounding,
// page tables, the age of a reading and what threads keep back. Refusals happen only on a thread
// running a call from Python, outside CountOnly scopes: operator new throws std::bad_alloc, the
// malloc family returns nothing, and the refused bytes are kept for the message (refused_bytes).
//
// Charges. Kernels still check what a call will hold before they allocate, to refuse a size with a
// text that names it, before any work (charge_or_refuse, refuse_unless_available and the rest
// below). A charge is a promise that the call will allocate that much more: the call's allocations
// that follow take from it, so what is charged and then allocated is counted once. What is charged
// for the interpreter's objects (a list result's floats) is never taken: it stays charged until
// the call ends, and then counts as held by the process until the next reading sees it.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude {

// Physical memory in bytes; the largest value when the system does not say.
std::uint64_t physical_memory_bytes();

// The bound: physical memory, or the least memory limit of the process's control groups and their
// ancestors where that is lower (a container, a batch job, a systemd unit). Asked once per process.
std::uint64_t memory_bound_bytes();

// Whether a control group of the process or one above it sets a memory limit (found with the
// bound, once per process).
bool in_limited_memory_group();

// What the process holds now: its resident memory from /proc/self/statm (0 when unreadable).
std::uint64_t resident_bytes();

// What the process holds that the kernel cannot drop: anonymous and shared memory, from
// /proc/self/status (its resident memory when that does not say; 0 when unreadable).
std::uint64_t unevictable_bytes();

// Kept out of the room of every bound for what no one counts: a sixteenth of the bound.
std::uint64_t memory_headroom_bytes();

// Makes what the account needs of the system before the module is used: the key that settles a
// thread's part of the account when it ends. An empty text when done; else why it cannot be made,
// for the import to fail with. The account never uses a key it did not make.
std::string prepare_memory_account();

// What the module's allocations hold now, across all threads.
std::uint64_t held_bytes() noexcept;

// Bytes of `count` elements of T; the largest value when that overflows (never granted).
template <class T>
constexpr std::uint64_t bytes_of(std::uint64_t count) {
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(count, sizeof(T), &bytes)
               ? std::numeric_limits<std::uint64_t>::max()
               : bytes;
}

namespace detail {
// The reading's age as the first request of a call found it: young enough, or older than trusted
// (admit then reads again before it admits).
enum class ReadingAge : unsigned char { unseen, young, stale };

// The running call's part of its thread's ledger: what a call made inside it saves and puts back.
struct CallState {
    const char* entry = nullptr;
    std::uint64_t promised = 0;  // charged and not yet taken by the call's allocations
    std::uint64_t objects = 0;   // charged for objects the interpreter makes (never taken)
    std::uint64_t charged = 0;   // all it has charged, less what it gave back
    std::uint64_t taken = 0;     // what its allocations have taken from its charges, in all
    std::uint64_t refused = 0;   // the last allocation refused
    std::uint64_t assured = 0;   // the level of the account a check of the call has admitted
    bool retried = false;        // a refusal has been tried again after a fresh reading
    bool count_only = false;
    bool granted_large = false;  // the call was granted a large request (published at its end)
    ReadingAge age = ReadingAge::unseen;
};
struct Ledger;  // the calling thread's part of the account (account.hpp)
}  // namespace detail

// ---- a call ----------------------------------------------------------------------------------
//
// The binding layer opens a CallBudget around every call from Python, naming the entry: refusals
// name it. A call made while another runs on the same thread (a signal handler's, or a call made
// by the caller's code while an argument is converted) is a call of its own: it reads the process
// again when it allocates more than a little, and its charges end with it. Outside every call
// (native callers, worker threads) allocations are counted and never refused, and a charge only
// checks.
class CallBudget {
public:
    explicit CallBudget(const char* entry = nullptr) noexcept;
    ~CallBudget();
    CallBudget(const CallBudget&) = delete;
    CallBudget& operator=(const CallBudget&) = delete;

    // A request of more than this meets a reading that is old, and may publish its grant to the
    // other processes of the memory group; of smaller ones, only the first of a call meets an old
    // reading, and the others meet readings due by growth.
    static constexpr std::uint64_t kQuietBytes = std::uint64_t{256} << 10;

private:
    detail::Ledger* ledger_;  // the thread's part of the account, looked up once for the call
    detail::CallState outer_;
};

// The entry of the call running on this thread (nullptr outside every call).
const char* current_entry() noexcept;

// The bytes of the last allocation the account refused on this thread in the running call (0:
// none): how a std::bad_alloc from the malloc family (Eigen's) is told from the system's.
std::uint64_t refused_bytes() noexcept;

// Forgets the last refusal of the running call, an allocation or a charge it goes on without (a
// cache's entry, a shortcut, a history's doubling): `why` names what it does without, for the
// test build that injects refusals, which reports it (rozude_injection_done_without).
void forget_refusal(const char* why) noexcept;

// True when `bytes` more can be charged to the calling thread's call now; charges them if so.
// Outside a call, only checks.
bool try_charge(std::uint64_t bytes) noexcept;

// True when `bytes` more could be held now; charges nothing. Inside a call the check stands for
// the peak it checked: the call's charges and blocks that stay within it meet no new reading.
bool available(std::uint64_t bytes) noexcept;

// Charges `bytes` of objects that the interpreter will make for the call (a list result's floats):
// memory the module's allocations never fill, which stays charged until the call ends and is then
// counted as held by the process until the next reading. False, charging nothing, when it does
// not fit.
bool charge_interpreter_objects(std::uint64_t bytes) noexcept;

// One object of `bytes` that the interpreter makes for the call now (an instance of a class whose
// state is held inline): held by the process from then on, it is counted at once as the objects
// of ended calls are, until the next reading, with no charge to end. Cheap, for constructors and
// records made by the million. False when it does not fit; outside a call, true.
bool charge_interpreter_object(std::uint64_t bytes) noexcept;

// Memory the process comes to hold for good outside the module's blocks (the stacks and kernel
// structures of the threads the module starts), counted the same way: held by the process from
// now on, until a reading sees it as touched pages and kernel memory. False, counting nothing,
// when it does not fit.
inline bool hold_outside_blocks(std::uint64_t bytes) noexcept {
    return charge_interpreter_object(bytes);
}

// A charge that will not be allocated after all, or memory freed before the call's end that was
// charged: the call's charges shrink by `bytes`, and so does what it still promises to allocate.
void give_back(std::uint64_t bytes) noexcept;

// What the call's allocations have taken from its charges so far (see ScopedCharge).
std::uint64_t taken_bytes() noexcept;

// Ends a charge of `bytes` made when the call had taken `taken_at_start`: what the call's
// allocations have taken since was the charge's own, and only the rest is withdrawn.
void end_scoped_charge(std::uint64_t bytes, std::uint64_t taken_at_start) noexcept;

// What the calling thread's call has charged so far, less what it gave back (0 outside a call).
std::uint64_t charged_bytes() noexcept;

// Allocations made on this thread while a CountOnly lives are counted but never refused: for
// libraries that cannot take a refused allocation (FFTW stops the process when its allocator
// returns nothing), for pool tasks that must not throw, and for the texts of errors. Check what
// such a scope will allocate before it opens, with refuse_unless_available.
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
    if (try_charge(bytes)) return;
    const CountOnly text;  // the text is made when memory is short
    throw AllocationFailure(what());
}

// Charges `count` elements of T that will be held in one std::vector<T>.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void charge_or_refuse(std::uint64_t count, What&& what) {
    if (count > std::vector<T>().max_size()) {
        const CountOnly text;
        throw AllocationFailure(what());
    }
    charge_or_refuse(bytes_of<T>(count), std::forward<What>(what));
}

// Charges `bytes` of the interpreter's objects that the caller will make of the call's answer (its
// list's elements), or throws AllocationFailure(what()): charged before a body changes its object,
// so that a call that has changed it is never refused for its answer.
template <class What>
requires std::is_invocable_r_v<std::string, What&>
void charge_objects_or_refuse(std::uint64_t bytes, What&& what) {
    if (charge_interpreter_objects(bytes)) return;
    const CountOnly text;
    throw AllocationFailure(what());
}

// Throws AllocationFailure(what()) unless `bytes` more could be charged now, charging nothing: a
// call's whole peak refused before its work starts, whose parts are charged as they are allocated.
template <class What>
requires std::is_invocable_r_v<std::string, What&>
void refuse_unless_available(std::uint64_t bytes, What&& what) {
    if (available(bytes)) return;
    const CountOnly text;
    throw AllocationFailure(what());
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

// Arrays that grow together (histories of the same steps), of elements of `element_bytes`: they
// must come to hold `needed` elements, and push_back would grow them to `wanted` (at least
// `needed`).
struct Growth {
    std::uint64_t needed = 0;
    std::uint64_t wanted = 0;
    std::uint64_t element_bytes = 1;
    std::uint64_t arrays = 1;
};

// What growing to `count` elements each takes beyond what the arrays hold now, at its peak: every
// new array is made before any takes its place (so that a refusal leaves them all as they were),
// so the peak holds every new array beside every old one.
inline std::uint64_t growth_peak_bytes(const Growth& g, std::uint64_t count) {
    std::uint64_t grown = 0;
    if (__builtin_mul_overflow(count, g.element_bytes, &grown) ||
        __builtin_mul_overflow(grown, g.arrays, &grown))
        return std::numeric_limits<std::uint64_t>::max();
    return grown;
}

// What making room for `extra` more elements in `histories` (vectors of the same size and
// capacity that grow together) takes at the least, in bytes: the peak of growing them to their
// size and `extra`; 0 while they have room. What a call that checks its whole peak first counts
// for state that grows: grow_or_refuse grows it by more only where that fits too.
template <class T>
std::uint64_t growth_bytes(std::initializer_list<const std::vector<T>*> histories,
                           std::uint64_t extra) {
    const std::vector<T>& first = **histories.begin();
    const std::uint64_t needed = add_bytes(first.size(), extra);
    if (needed <= first.capacity()) return 0;
    return growth_peak_bytes(Growth{needed, needed, sizeof(T), histories.size()}, needed);
}

// The same for one vector: the bytes of its size and `extra` elements when it has no room for them.
template <class T>
std::uint64_t growth_bytes(const std::vector<T>& v, std::uint64_t extra) {
    return growth_bytes({&v}, extra);
}

// The elements the arrays grow to: `wanted` when that fits beside `beside` more bytes that the call
// holds after the growth, else the most that fits, down to `needed`; 0 when not even `needed` fits.
// A history that cannot double still takes the steps that fit, and grows by as much as it can, so
// that it does not copy itself at every step. The search asks the account only (available), to a
// 64th of the span between the two, and charges nothing. Each new block may take a page more than
// its elements (the allocator rounds a mapped block up to whole pages, and the block carries its
// mark), which a growth to the brim of the room must leave for it.
inline std::uint64_t fitting_capacity(const Growth& g, std::uint64_t beside = 0) {
    constexpr std::uint64_t kBlockSlackBytes = 4096;
    const std::uint64_t slack = add_bytes(beside, kBlockSlackBytes * g.arrays);
    const auto fits = [&](std::uint64_t count) {
        return available(add_bytes(growth_peak_bytes(g, count), slack));
    };
    if (fits(g.wanted)) return g.wanted;
    if (g.needed >= g.wanted || !fits(g.needed)) return 0;
    std::uint64_t low = g.needed;   // fits
    std::uint64_t high = g.wanted;  // does not
    const std::uint64_t close = (g.wanted - g.needed) / 64;
    while (high - low > close + 1) {
        const std::uint64_t middle = low + (high - low) / 2;
        if (fits(middle)) {
            low = middle;
        } else {
            high = middle;
        }
    }
    forget_refusal("a history's doubling");  // the arrays grow by what fits instead
    return low;
}

// fitting_capacity, or AllocationFailure(what()) when not even `needed` fits (or `needed` elements
// of the arrays' type could not be held by one vector: pass the vector's max_size as `most`).
template <class What>
requires std::is_invocable_r_v<std::string, What&> std::uint64_t fitting_capacity_or_refuse(
    const Growth& g, std::uint64_t beside, std::uint64_t most, What&& what) {
    const std::uint64_t grown = g.needed > most ? 0 : fitting_capacity(g, beside);
    if (grown != 0) return grown;
    const CountOnly text;
    throw AllocationFailure(what());
}

// Makes room in every one of `histories` (at most four vectors of the same size and capacity that
// grow together) for `extra` more elements, charging the new arrays: for state that grows from call
// to call (histories, windows, delay lines). They grow as push_back grows them (doubling) where
// that fits beside `beside` bytes that the call holds after, else by the most that fits, down to
// `extra` more elements; when not even that fits, throws AllocationFailure(what()). Every new array
// is made before any takes its place, so that a refusal leaves every vector as it was; the old
// arrays are freed after their copies.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void grow_or_refuse(std::initializer_list<std::vector<T>*> histories, std::uint64_t extra,
                    std::uint64_t beside, What&& what) {
    constexpr std::size_t kMostHistories = 4;
    if (histories.size() > kMostHistories) throw std::length_error("grow_or_refuse: too many");
    const std::vector<T>& first = **histories.begin();
    const std::uint64_t count = growth_count(first, extra);
    if (count == 0) return;
    const Growth growth{add_bytes(first.size(), extra), count, sizeof(T), histories.size()};
    const std::uint64_t grown = fitting_capacity_or_refuse(growth, beside, first.max_size(), what);
    std::array<std::vector<T>, kMostHistories> fresh;
    for (std::size_t i = 0; i < histories.size(); ++i) reserve_or_refuse(fresh[i], grown, what);
    std::size_t i = 0;
    for (std::vector<T>* v : histories) {
        fresh[i].assign(v->begin(), v->end());
        v->swap(fresh[i++]);
    }
}

// The same for one vector that the call holds nothing beside.
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void grow_or_refuse(std::vector<T>& v, std::uint64_t extra, What&& what) {
    grow_or_refuse({&v}, extra, 0, std::forward<What>(what));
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
        taken_at_start_ = taken_bytes();
    }
    ScopedCharge(ScopedCharge&& other) noexcept
        : bytes_(std::exchange(other.bytes_, 0)), taken_at_start_(other.taken_at_start_) {}
    ScopedCharge& operator=(ScopedCharge&& other) noexcept {
        if (this != &other) {
            end();
            bytes_ = std::exchange(other.bytes_, 0);
            taken_at_start_ = other.taken_at_start_;
        }
        return *this;
    }
    ScopedCharge(const ScopedCharge&) = delete;
    ScopedCharge& operator=(const ScopedCharge&) = delete;
    ~ScopedCharge() { end(); }

    // A charge of `bytes` when they fit now, else none: for what a call can do without (a cache),
    // which `why` names (see forget_refusal).
    static std::optional<ScopedCharge> if_available(std::uint64_t bytes, const char* why) {
        if (!try_charge(bytes)) {
            forget_refusal(why);
            return std::nullopt;
        }
        ScopedCharge charge;
        charge.bytes_ = bytes;
        charge.taken_at_start_ = taken_bytes();
        return charge;
    }

    std::uint64_t bytes() const { return bytes_; }

private:
    void end() noexcept {
        if (bytes_ != 0) end_scoped_charge(bytes_, taken_at_start_);
    }

    std::uint64_t bytes_ = 0;
    std::uint64_t taken_at_start_ = 0;
};

// ---- what the native tests see of the account's insides --------------------------------------

namespace detail {

// Each thread may keep up to this many bytes of its small blocks out of the process-wide figures
// (a locked add for every block would cost more than the allocation), and as much of what its
// allocations take from its calls' charges and of the instances it makes, while it holds one of a
// fixed number of tokens: together they keep at most a quarter of the headroom out of the figures,
// however many threads there are. A thread without a token passes every change on at once.
inline constexpr std::uint64_t kPendingBatchBytes = std::uint64_t{256} << 10;

// What the calls under way have promised and not yet allocated, as the calling thread sees it.
std::uint64_t promised_bytes() noexcept;

// The interpreter's objects made for calls since the last reading, as the calling thread sees them.
std::uint64_t unseen_bytes() noexcept;

// How many readings of the process the account has taken, and how many of them read the detailed
// figures.
std::uint64_t readings_taken() noexcept;
std::uint64_t detailed_readings_taken() noexcept;

// How long a reading is trusted, in nanoseconds (0 before the first reading), and a native test's
// hook that makes the last reading `ns` older than it is, so that the reading's age is the test's
// to set rather than the machine's speed.
std::uint64_t reading_trust_ns() noexcept;
void age_reading(std::uint64_t ns) noexcept;
// Whether calls now learn the reading's age from the processor's time-stamp counter (once the
// window is measured in its ticks, where the kernel keeps time by it) rather than from the clock.
bool reading_age_in_ticks() noexcept;

// Native tests watch the account through this hook, called after every counted allocation (a
// positive change) and before every counted release (a negative one) on the thread that set it.
using AllocationObserver = void (*)(std::int64_t change);
void set_allocation_observer(AllocationObserver observer) noexcept;

// Blocks of at least this many bytes are kept in a registry whose pages a reading asks the kernel
// about (mincore): the room they hold that has not been touched yet. Blocks of a page and more,
// but smaller, have their pages touched as they are allocated, so that none of their room is
// missed while it is not resident.
inline constexpr std::uint64_t kWatchedBlockBytes = std::uint64_t{64} << 10;

}  // namespace detail

}  // namespace rozude
