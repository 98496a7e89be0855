// The memory bound (physical memory from the system configuration and the control groups'
// limits, asked once per process), resident memory, and the calling thread's budget of one call.
#include "rozude/base/memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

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

// The budget of the call running on this thread. `open` counts the calls under way (a signal
// handler's call inside another's); `usable` is known once resident memory has been read.
struct Ledger {
    unsigned open = 0;
    std::uint64_t charged = 0;
    std::uint64_t usable = 0;
    bool read = false;
};

Ledger& ledger() {
    thread_local Ledger own;
    return own;
}

// The bound less the headroom and less `held`.
std::uint64_t usable_after(std::uint64_t held) {
    const std::uint64_t bound = memory_bound_bytes();
    const std::uint64_t kept = add_bytes(memory_headroom_bytes(), held);
    return bound > kept ? bound - kept : 0;
}

// What a call that has charged `total` in all may hold; resident memory is read the first time
// its charges pass the quiet amount.
std::uint64_t usable_for(Ledger& book, std::uint64_t total) {
    if (book.read) return book.usable;
    if (total <= CallBudget::kQuietBytes) return usable_after(0);
    book.usable = usable_after(resident_bytes());
    book.read = true;
    return book.usable;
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
        const std::optional<std::uint64_t> limit = cgroup_memory_limit();
        return limit ? std::min(*limit, physical_memory_bytes()) : physical_memory_bytes();
    }();
    return bytes;
}

std::uint64_t memory_headroom_bytes() { return memory_bound_bytes() / 16; }

// The second field of statm is the resident set in pages: one short read of a file that the
// kernel writes on demand, about two microseconds.
std::uint64_t resident_bytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t got = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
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

CallBudget::CallBudget() noexcept : outer_charged_(ledger().charged) {
    Ledger& book = ledger();
    if (book.open++ == 0) {
        book.charged = 0;
        book.read = false;
    }
}

CallBudget::~CallBudget() {
    Ledger& book = ledger();
    if (--book.open == 0) {
        book.charged = 0;
        book.read = false;
    } else {
        book.charged = outer_charged_;  // the inner call's charges end with it
    }
}

bool try_charge(std::uint64_t bytes) noexcept {
    Ledger& book = ledger();
    if (book.open == 0) {  // outside every call: the charge is a call of its own
        Ledger single;
        return bytes <= usable_for(single, bytes);
    }
    const std::uint64_t total = add_bytes(book.charged, bytes);
    if (total > usable_for(book, total)) return false;
    book.charged = total;
    return true;
}

bool available(std::uint64_t bytes) noexcept {
    Ledger& book = ledger();
    if (book.open == 0) {
        Ledger single;
        return bytes <= usable_for(single, bytes);
    }
    const std::uint64_t total = add_bytes(book.charged, bytes);
    return total <= usable_for(book, total);
}

void give_back(std::uint64_t bytes) noexcept {
    Ledger& book = ledger();
    if (book.open == 0) return;
    book.charged = bytes < book.charged ? book.charged - bytes : 0;
}

namespace {
thread_local bool refusals_off = false;
thread_local std::uint64_t net_allocated = 0;
}  // namespace

CountOnly::CountOnly() noexcept : outer_(refusals_off) { refusals_off = true; }
CountOnly::~CountOnly() { refusals_off = outer_; }
bool refusals_allowed() noexcept { return !refusals_off; }
std::uint64_t thread_net_allocated_bytes() noexcept { return net_allocated; }

std::uint64_t charged_bytes() noexcept {
    const Ledger& book = ledger();
    return book.open == 0 ? 0 : book.charged;
}

}  // namespace rozude
