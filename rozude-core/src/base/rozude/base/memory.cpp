// The module's memory account: the bound and the readings of what the process and its memory
// groups hold, the calling thread's call and its charges, and the admission of every allocation.
#include "rozude/base/memory.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "rozude/base/memory_limit.hpp"

namespace rozude {

namespace {

constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();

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

std::uint64_t less_by(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// ---- the process-wide account ------------------------------------------------------------------

// Blocks the module's code holds now, but for what each thread has not passed on yet (its
// `pending`, under kPendingBatchBytes either way). Signed, since a block may be freed on another
// thread than the one that allocated it, each passing on its own part.
std::atomic<std::int64_t> g_held{0};
// Charges of calls under way that their allocations have not filled yet, and what each thread has
// taken from its charges and not yet taken off here (its `unsettled`, up to kPendingBatchBytes,
// kept between its calls): never below what is promised, so that another thread's view errs on
// the safe side.
std::atomic<std::uint64_t> g_promised{0};
// Charges left over when calls ended (the Python objects of their results): held by the process
// now, but not seen by the last reading.
std::atomic<std::uint64_t> g_unseen{0};
// The most that held + promised + unseen may reach, as the last reading left it, and the sum at
// which the account has grown by a step since that reading (the next reading is then due). Both
// are 0 until the first reading.
std::atomic<std::uint64_t> g_cap{0};
std::atomic<std::uint64_t> g_next_reading{0};

std::atomic<detail::AllocationObserver> g_observer{nullptr};

#ifdef ROZUDE_REFUSAL_INJECTION
// The test build's refusal of the Nth request of a call that could be refused (0: none).
std::atomic<std::uint64_t> g_refuse_at{0};
#endif

}  // namespace

// ---- the calling thread ------------------------------------------------------------------------

// The call running on this thread (`open` counts calls inside calls; the fields are the innermost
// one's, the outer ones' saved by their CallBudget).
struct detail::Ledger {
    unsigned open = 0;
    const char* entry = nullptr;
    std::uint64_t promised = 0;  // charged and not yet taken by the call's allocations
    std::uint64_t objects = 0;   // charged for objects the interpreter makes (never taken)
    std::uint64_t charged = 0;   // all it has charged, less what it gave back
    std::uint64_t taken = 0;     // what its allocations have taken from its charges, in all
    std::uint64_t asked = 0;     // all it has allocated and charged, for the reading at its start
    std::uint64_t refused = 0;   // the last allocation refused
    std::uint64_t assured = 0;   // the level of the account a check of the call has admitted
    bool read = false;           // the process has been read since the call began
    bool retried = false;        // a refusal has been tried again after a fresh reading
    bool count_only = false;
    bool accounting = false;      // the account's own work: allocations counted, not admitted
    bool passes_on_exit = false;  // the thread's pending bytes go to g_held when it ends
    std::uint64_t net = 0;        // what this thread has allocated less what it freed
    std::int64_t pending = 0;     // small blocks' bytes not yet added to g_held
    std::uint64_t unseen = 0;     // instances made since the last reading, not yet in g_unseen
    std::uint64_t unsettled = 0;  // taken from the promises, not yet off g_promised
#ifdef ROZUDE_REFUSAL_INJECTION
    std::uint64_t points = 0;  // requests of the outermost call that could have been refused
#endif
};

namespace {

using detail::Ledger;

// In a module loaded at run time, each lookup of a thread's own storage is a call into the dynamic
// loader. So every entry looks its ledger up once and passes it on, to helpers that are inlined.
// The address goes through an empty asm: the compiler would otherwise look it up again rather
// than keep it in a register, and specialise a helper on it, which then looks it up itself.
[[gnu::always_inline]] inline Ledger& ledger() {
    thread_local Ledger own;  // trivially destructible: no registration, usable from the allocator
    Ledger* looked_up = &own;
    asm("" : "+r"(looked_up));
    return *looked_up;
}

// What the account misses of each thread's small blocks at most, which the headroom covers.
constexpr auto kBatch = static_cast<std::int64_t>(detail::kPendingBatchBytes);

[[gnu::always_inline]] inline void pass_on(Ledger& t) {
    if (t.pending == 0) return;
    g_held.fetch_add(t.pending, std::memory_order_relaxed);
    t.pending = 0;
}

// A thread that ends passes on what it holds pending and settles what it has taken from its
// promises. The key's destructor runs while the thread's own storage is still there; setting the
// key allocates nothing for the first keys of a process.
void pass_on_at_exit(void* /*unused*/) {
    Ledger& t = ledger();
    pass_on(t);
    g_promised.fetch_sub(std::exchange(t.unsettled, 0), std::memory_order_relaxed);
}

void pass_on_when_the_thread_ends(Ledger& t) {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        return pthread_key_create(&made, pass_on_at_exit) == 0 ? made : pthread_key_t{};
    }();
    t.passes_on_exit = true;
    static_cast<void>(pthread_setspecific(key, &t));
}

// A small block of this thread allocated (`delta` > 0) or freed: passed on once a batch is
// pending either way.
[[gnu::always_inline]] inline void add_pending(Ledger& t, std::int64_t delta) {
    t.pending += delta;
    if (t.pending > kBatch || t.pending < -kBatch) pass_on(t);
    if (!t.passes_on_exit) pass_on_when_the_thread_ends(t);
}

// What the module's blocks hold, as this thread sees it.
[[gnu::always_inline]] inline std::uint64_t held_now(const Ledger& t) {
    const std::int64_t held = g_held.load(std::memory_order_relaxed) + t.pending;
    return held > 0 ? static_cast<std::uint64_t>(held) : 0;
}

// What the calls under way have promised, as this thread sees it.
[[gnu::always_inline]] inline std::uint64_t promised_now(const Ledger& t) {
    return less_by(g_promised.load(std::memory_order_relaxed), t.unsettled);
}

[[gnu::always_inline]] inline std::uint64_t committed(const Ledger& t) {
    return add_bytes(add_bytes(held_now(t), promised_now(t)),
                     add_bytes(g_unseen.load(std::memory_order_relaxed), t.unseen));
}

// A charge of the running call is promised to the process: first out of what this thread has
// taken from earlier charges and not yet settled. A locked add for every charge and every
// allocation that takes one cost more than the rest of a short call's accounting.
[[gnu::always_inline]] inline void promise(Ledger& t, std::uint64_t bytes) {
    if (t.unsettled >= bytes) {
        t.unsettled -= bytes;
        return;
    }
    g_promised.fetch_add(bytes - t.unsettled, std::memory_order_relaxed);
    t.unsettled = 0;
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

// The call's promise shrinks by up to `bytes`: taken by an allocation, or given back.
[[gnu::always_inline]] inline void withdraw(Ledger& t, std::uint64_t bytes) {
    const std::uint64_t part = std::min(bytes, t.promised);
    if (part == 0) return;
    t.promised -= part;
    t.unsettled += part;
    if (t.unsettled > detail::kPendingBatchBytes) {
        g_promised.fetch_sub(t.unsettled, std::memory_order_relaxed);
        t.unsettled = 0;
    }
    if (!t.passes_on_exit) pass_on_when_the_thread_ends(t);
}

// ---- readings -------------------------------------------------------------------------------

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

std::optional<std::string_view> read_proc(const char* path, char* buffer, std::size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::size_t filled = 0;
    while (filled + 1 < size) {
        const ssize_t got = ::read(fd, buffer + filled, size - 1 - filled);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    if (filled == 0) return std::nullopt;
    return std::string_view(buffer, filled);
}

// The memory groups with a limit, found once: their folders do not move while the process runs.
const std::vector<LimitedGroup>& limited_groups() {
    static const std::vector<LimitedGroup> groups = [] {
        const Accounting own;
        return limited_memory_groups();
    }();
    return groups;
}

std::uint64_t reading_step() {
    return std::max<std::uint64_t>(memory_bound_bytes() / 128, std::uint64_t{8} << 20);
}

std::mutex& reading_mutex() {
    static std::mutex lock;
    return lock;
}

// Reads what the process and its groups hold and sets the room of the account from it.
void take_reading(Ledger& t) {
    {
        const Accounting own;  // what a reading allocates (once: the groups' folders) is counted
        const std::lock_guard<std::mutex> lock(reading_mutex());
        const std::uint64_t physical = physical_memory_bytes();
        const std::uint64_t process = unevictable_bytes();
        const std::uint64_t held = held_now(t);
        const std::uint64_t untouched = detail::untouched_watched_bytes();
        const std::uint64_t resident_module = less_by(held, untouched);
        // A constraint's room: its limit less a sixteenth and less what it holds outside the
        // module's resident blocks, which the account counts itself.
        auto room = [&](std::uint64_t limit, std::uint64_t holds) {
            const std::uint64_t outside = less_by(holds, std::min(holds, resident_module));
            return less_by(less_by(limit, limit / 16), outside);
        };
        std::uint64_t cap = room(physical, process);
        for (const LimitedGroup& group : limited_groups()) {
            const std::optional<std::uint64_t> holds =
                group_unevictable_bytes(group.folder.c_str(), group.v2);
            cap = std::min(cap, room(group.limit, holds ? std::max(*holds, process) : process));
        }
        g_unseen.store(0, std::memory_order_relaxed);
        t.unseen = 0;
        g_cap.store(cap, std::memory_order_relaxed);
        const std::uint64_t level = add_bytes(held, promised_now(t));
        g_next_reading.store(std::max<std::uint64_t>(add_bytes(level, reading_step()), 1),
                             std::memory_order_relaxed);
    }
    t.read = true;
}

// The common case of an admission, which reads nothing: the call has been read or asks for
// little, no reading is due and the room is there.
[[gnu::always_inline]] inline bool fits_without_reading(const Ledger& t, std::uint64_t total) {
    return (t.read || t.asked <= CallBudget::kQuietBytes) &&
           total < g_next_reading.load(std::memory_order_relaxed) &&
           total <= g_cap.load(std::memory_order_relaxed);
}

// Whether `need` more bytes fit now. The process is read first when nothing has been read yet, at
// a call's start (once it asks for more than a little; outside a call, for any check of more than
// a little), and after the account has grown by a step since the last reading. Before a call is
// refused, the allocator returns what it keeps free to the system and the process is read again.
bool admit(Ledger& t, std::uint64_t need) {
    const bool in_call = t.open != 0;
    if (in_call ? !t.read && t.asked > CallBudget::kQuietBytes : need > CallBudget::kQuietBytes)
        take_reading(t);
    std::uint64_t total = add_bytes(committed(t), need);
    // A check's reading stands for the peak it checked: the charges and blocks that fill it are
    // not met with a reading that a busy group moves by a few pages, which would refuse a later
    // part of a peak already admitted, with another text.
    const bool checked = in_call && total <= t.assured;
    if (!checked && total >= g_next_reading.load(std::memory_order_relaxed)) {  // or no reading
        take_reading(t);
        total = add_bytes(committed(t), need);
    }
    if (total <= g_cap.load(std::memory_order_relaxed)) return true;
    if (!in_call || t.retried) return false;
    t.retried = true;
    {
        const Accounting own;
        malloc_trim(0);
    }
    take_reading(t);
    return add_bytes(committed(t), need) <= g_cap.load(std::memory_order_relaxed);
}

// In the test build that injects refusals: whether this request of the running call, one that
// could be refused, is the one to refuse. Always false in the module.
[[gnu::always_inline]] inline bool injected_refusal([[maybe_unused]] Ledger& t) {
#ifdef ROZUDE_REFUSAL_INJECTION
    return ++t.points == g_refuse_at.load(std::memory_order_relaxed);
#else
    return false;
#endif
}

// Whether `bytes` more, asked for by the running call, fit now: admitted without a reading in the
// common case.
[[gnu::always_inline]] inline bool admit_in_call(Ledger& t, std::uint64_t bytes) {
    if (injected_refusal(t)) return false;
    t.asked = add_bytes(t.asked, bytes);
    return fits_without_reading(t, add_bytes(committed(t), bytes)) || admit(t, bytes);
}

}  // namespace

// Asked once: the answer does not change while the process runs, and the question is a system
// call that small list results would otherwise pay on every call.
std::uint64_t physical_memory_bytes() {
    static const std::uint64_t bytes = ask_physical_memory_bytes();
    return bytes;
}

// Asked once too: the limits are a few small files to read, too many for every size check; a
// limit changed while the process runs is not followed.
std::uint64_t memory_bound_bytes() {
    static const std::uint64_t bytes = [] {
        const Accounting own;
        const std::optional<std::uint64_t> limit = cgroup_memory_limit();
        return limit ? std::min(*limit, physical_memory_bytes()) : physical_memory_bytes();
    }();
    return bytes;
}

std::uint64_t memory_headroom_bytes() { return memory_bound_bytes() / 16; }

// The second field of statm is the resident set in pages: one short read of a file that the
// kernel writes on demand, about two microseconds.
std::uint64_t resident_bytes() {
    char text[128];
    const std::optional<std::string_view> read = read_proc("/proc/self/statm", text, sizeof text);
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
    const std::optional<std::string_view> read = read_proc("/proc/self/status", text, sizeof text);
    if (!read) return resident_bytes();
    const std::optional<std::uint64_t> anon = status_kb(*read, "RssAnon");
    const std::optional<std::uint64_t> shmem = status_kb(*read, "RssShmem");
    if (!anon) return resident_bytes();
    return add_bytes(*anon, shmem.value_or(0));
}

std::uint64_t held_bytes() noexcept { return held_now(ledger()); }

CallBudget::CallBudget(const char* entry) noexcept : ledger_(&ledger()) {
    Ledger& t = *ledger_;
    outer_ = {t.entry,   t.promised, t.objects, t.charged, t.taken,     t.asked,
              t.refused, t.assured,  t.read,    t.retried, t.count_only};
#ifdef ROZUDE_REFUSAL_INJECTION
    if (t.open == 0) t.points = 0;
#endif
    ++t.open;
    t.entry = entry;
    t.promised = 0;
    t.objects = 0;
    t.charged = 0;
    t.taken = 0;
    t.asked = 0;
    t.refused = 0;
    t.assured = 0;
    t.read = false;
    t.retried = false;
    t.count_only = false;
}

CallBudget::~CallBudget() {
    Ledger& t = *ledger_;
    // What the call charged and did not allocate is no longer promised; the interpreter's objects
    // it charged are held by the process now, until a reading sees them. What the thread has taken
    // from its promises and not settled stays so, for the next call's charges to take first.
    const std::uint64_t left = add_bytes(t.promised, t.objects);
    if (left != 0) g_promised.fetch_sub(left, std::memory_order_relaxed);
    if (t.objects != 0) g_unseen.fetch_add(t.objects, std::memory_order_relaxed);
    --t.open;
    t.entry = outer_.entry;
    t.promised = outer_.promised;
    t.objects = outer_.objects;
    t.charged = outer_.charged;
    t.taken = outer_.taken;
    t.asked = outer_.asked;
    t.refused = outer_.refused;
    t.assured = outer_.assured;
    t.read = outer_.read;
    t.retried = outer_.retried;
    t.count_only = outer_.count_only;
}

const char* current_entry() noexcept { return ledger().entry; }

std::uint64_t refused_bytes() noexcept {
    const Ledger& t = ledger();
    return t.open == 0 ? 0 : t.refused;
}

void forget_refusal() noexcept { ledger().refused = 0; }

bool try_charge(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.accounting) return true;
    if (t.open == 0) return admit(t, bytes);
    if (!admit_in_call(t, bytes)) return false;
    t.promised = add_bytes(t.promised, bytes);
    t.charged = add_bytes(t.charged, bytes);
    promise(t, bytes);
    return true;
}

bool available(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.accounting) return true;
    if (t.open == 0) return admit(t, bytes);
    if (!admit_in_call(t, bytes)) return false;
    // The blocks that fill the peak carry a little more than its elements (the allocator's
    // rounding, the blocks' marks): a sixty-fourth and a megabyte.
    const std::uint64_t level = add_bytes(committed(t), bytes);
    t.assured =
        std::max(t.assured, add_bytes(level, add_bytes(bytes / 64, std::uint64_t{1} << 20)));
    return true;
}

bool charge_interpreter_objects(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.accounting) return true;
    if (t.open == 0) return admit(t, bytes);
    if (!admit_in_call(t, bytes)) return false;
    t.objects = add_bytes(t.objects, bytes);
    t.charged = add_bytes(t.charged, bytes);
    promise(t, bytes);
    return true;
}

bool charge_interpreter_object(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.accounting || t.open == 0) return true;
    if (!admit_in_call(t, bytes)) return false;
    // Held by the process from now on: the thread passes it on a batch at a time.
    t.unseen = add_bytes(t.unseen, bytes);
    if (t.unseen > detail::kPendingBatchBytes) {
        g_unseen.fetch_add(t.unseen, std::memory_order_relaxed);
        t.unseen = 0;
    }
    return true;
}

void give_back(std::uint64_t bytes) noexcept {
    Ledger& t = ledger();
    if (t.open == 0) return;
    t.charged = less_by(t.charged, bytes);
    withdraw(t, bytes);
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
    withdraw(t, less_by(bytes, t.taken - taken_at_start));
}

CountOnly::CountOnly() noexcept : outer_(std::exchange(ledger().count_only, true)) {}
CountOnly::~CountOnly() { ledger().count_only = outer_; }

bool refusals_allowed() noexcept {
    const Ledger& t = ledger();
    return t.open != 0 && !t.count_only && !t.accounting;
}

std::uint64_t thread_net_allocated_bytes() noexcept { return ledger().net; }

namespace detail {

Ledger& thread_ledger() noexcept { return ledger(); }

std::uint64_t promised_bytes() noexcept { return promised_now(ledger()); }

bool admit_allocation(Ledger& t, std::uint64_t bytes) noexcept {
    if (t.open == 0 || t.accounting) return true;
    if (!t.count_only && injected_refusal(t)) {
        t.refused = bytes;
        return false;
    }
    t.asked = add_bytes(t.asked, bytes);
    // The common case first: nothing charged, no reading due, room left.
    if (t.promised == 0 &&
        (t.count_only || fits_without_reading(t, add_bytes(committed(t), bytes))))
        return true;
    // What the call has charged and not yet allocated covers this much of the request.
    const std::uint64_t covered = std::min(bytes, t.promised);
    if (!t.count_only && bytes != covered && !admit(t, bytes - covered)) {
        t.refused = bytes;
        return false;
    }
    t.taken += covered;
    withdraw(t, covered);
    return true;
}

void count_allocation(Ledger& t, void* block, std::uint64_t bytes) noexcept {
    t.net += bytes;
    if (bytes >= kWatchedBlockBytes) {
        g_held.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
        watch_block(block, bytes);
    } else {
        add_pending(t, static_cast<std::int64_t>(bytes));
    }
    if (const AllocationObserver observer = g_observer.load(std::memory_order_relaxed))
        observer(static_cast<std::int64_t>(bytes));
}

void count_release(Ledger& t, void* block, std::uint64_t bytes) noexcept {
    if (const AllocationObserver observer = g_observer.load(std::memory_order_relaxed))
        observer(-static_cast<std::int64_t>(bytes));
    t.net -= bytes;
    if (bytes >= kWatchedBlockBytes) {
        unwatch_block(block);
        g_held.fetch_sub(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
    } else {
        add_pending(t, -static_cast<std::int64_t>(bytes));
    }
}

void set_allocation_observer(AllocationObserver observer) noexcept {
    g_observer.store(observer, std::memory_order_relaxed);
}

}  // namespace detail

}  // namespace rozude

#ifdef ROZUDE_REFUSAL_INJECTION
// The test build's controls, called from the tests through ctypes: never part of the module.
extern "C" {

// Refuse the Nth request of every call from now on that could be refused (0: none).
[[gnu::visibility("default")]] void rozude_injection_refuse_at(std::uint64_t n) {
    rozude::g_refuse_at.store(n, std::memory_order_relaxed);
}

// The requests that could have been refused in the last outermost call on this thread.
[[gnu::visibility("default")]] std::uint64_t rozude_injection_points() {
    return rozude::ledger().points;
}

// What the module's blocks hold and the calls under way have promised, as this thread sees it.
[[gnu::visibility("default")]] std::uint64_t rozude_injection_account_bytes() {
    const rozude::detail::Ledger& t = rozude::ledger();
    return rozude::add_bytes(rozude::held_now(t), rozude::promised_now(t));
}

}  // extern "C"
#endif
