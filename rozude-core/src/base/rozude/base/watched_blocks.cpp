// The registry of the module's large blocks, and how much of them is not resident yet. A reading
// of the process counts the pages it holds; a block allocated and not yet written (room reserved
// for a history that grows, a result about to be filled) holds none of them, though the account
// counts it in full. What of these blocks is resident must not be counted twice, and what is not
// must not be missed, so a reading asks the kernel (mincore) which of their pages are in memory.
//
// The registry is an open-addressing table in memory of its own (mapped, not allocated: it is
// used from inside the allocation functions), under one lock. A block found resident in full is
// not asked about again: without swap its pages stay until it is freed. Each block remembers the
// thread and the call that allocated it, so that a forked child can drop the blocks of calls that
// were under way on threads it does not have.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "rozude/base/account.hpp"

namespace rozude::detail {

namespace {

constexpr std::uintptr_t kEmpty = 0;
constexpr std::uintptr_t kGone = 1;

struct Slot {
    std::uintptr_t block;
    std::uint64_t bytes;
    std::uint64_t missing;  // not found resident at the last look (all of it before one)
    const Ledger* owner;
    std::uint32_t serial;
    bool dropped;  // dropped in a forked child: not on the account
};

class Registry {
public:
    void insert(void* block, std::uint64_t bytes, const Ledger* owner, std::uint32_t serial) {
        const std::lock_guard<std::mutex> hold(lock_);
        if ((used_ + 1) * 2 > capacity_ && !grow()) return;  // unwatched: counted as resident
        Slot& slot = probe(reinterpret_cast<std::uintptr_t>(block), true);
        if (slot.block == kEmpty) ++used_;
        slot = {reinterpret_cast<std::uintptr_t>(block), bytes, bytes, owner, serial, false};
        ++live_;
        unresident_ += bytes;
        look_from(static_cast<std::size_t>(&slot - slots_));
    }

    bool erase(void* block) {
        const std::lock_guard<std::mutex> hold(lock_);
        if (capacity_ == 0) return true;
        Slot& slot = probe(reinterpret_cast<std::uintptr_t>(block), false);
        if (slot.block != reinterpret_cast<std::uintptr_t>(block)) return true;
        slot.block = kGone;
        --live_;
        if (!slot.dropped) unresident_ -= slot.missing;
        return !slot.dropped;
    }

    std::uint64_t untouched() {
        const std::lock_guard<std::mutex> hold(lock_);
        if (unresident_ == 0) return 0;  // every block found resident already: none to look at
        // Only the slots between the first and the last that may still miss pages: a reading of a
        // process with few such blocks costs little more than its files.
        std::uint64_t total = 0;
        const std::size_t from = first_, to = last_;
        first_ = capacity_;
        last_ = 0;
        for (std::size_t i = from; i < to; ++i) {
            Slot& slot = slots_[i];
            if (slot.block <= kGone || slot.dropped || slot.missing == 0) continue;
            slot.missing = missing_bytes(slot);
            total += slot.missing;
            if (slot.missing != 0) look_from(i);
        }
        unresident_ = total;
        return total;
    }

    std::uint64_t unresident() {
        const std::lock_guard<std::mutex> hold(lock_);
        return unresident_;
    }

    std::uint64_t drop(bool (*orphaned)(const Ledger*, std::uint32_t)) {
        std::uint64_t bytes = 0;
        for (std::size_t i = 0; i < capacity_; ++i) {
            Slot& slot = slots_[i];
            if (slot.block <= kGone || slot.dropped || !orphaned(slot.owner, slot.serial)) continue;
            slot.dropped = true;
            bytes += slot.bytes;
            unresident_ -= slot.missing;
        }
        return bytes;
    }

    void lock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }
    // In the child of a fork only the forking thread runs, which took the lock before the fork.
    void reset_lock() { new (&lock_) std::mutex(); }

private:
    static std::size_t page() {
        static const std::size_t size = [] {
            const long value = sysconf(_SC_PAGESIZE);
            return value > 0 ? static_cast<std::size_t>(value) : std::size_t{4096};
        }();
        return size;
    }

    // The bytes of the block's pages that are not in memory (at most the block's size).
    std::uint64_t missing_bytes(const Slot& slot) {
        const std::size_t p = page();
        const std::uintptr_t first = slot.block & ~(p - 1);
        const std::uintptr_t end = (slot.block + slot.bytes + p - 1) & ~(p - 1);
        if (vector_ == nullptr) {
            void* mapped = mmap(nullptr, kVectorPages, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (mapped == MAP_FAILED) return 0;
            vector_ = static_cast<unsigned char*>(mapped);
        }
        std::uint64_t missing = 0;
        for (std::uintptr_t at = first; at < end; at += kVectorPages * p) {
            const std::size_t length = std::min<std::uintptr_t>(end - at, kVectorPages * p);
            // NOLINTNEXTLINE(performance-no-int-to-ptr): page arithmetic on the block's address
            if (mincore(reinterpret_cast<void*>(at), length, vector_) != 0) return 0;
            // The low bit of each page's byte: eight pages at a time.
            const std::size_t pages = (length + p - 1) / p;
            std::size_t resident = 0;
            std::size_t i = 0;
            for (; i + 8 <= pages; i += 8) {
                std::uint64_t eight = 0;
                std::memcpy(&eight, vector_ + i, sizeof eight);
                // The eight bits summed in the top byte (each byte 0 or 1: no carry between them).
                resident += static_cast<std::size_t>(
                    ((eight & 0x0101010101010101ULL) * 0x0101010101010101ULL) >> 56);
            }
            for (; i < pages; ++i) resident += vector_[i] & 1U;
            missing += (pages - resident) * p;
        }
        return std::min<std::uint64_t>(missing, slot.bytes);
    }

    static std::size_t hash(std::uintptr_t block) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(block) >> 4) *
                                        0x9E3779B97F4A7C15ULL);
    }

    // The slot of `block`, or where it would go: the first free one on its probe sequence
    // (`for_insert`) or the first empty one.
    Slot& probe(std::uintptr_t block, bool for_insert) {
        const std::size_t mask = capacity_ - 1;
        Slot* free_slot = nullptr;
        for (std::size_t i = hash(block) & mask;; i = (i + 1) & mask) {
            Slot& slot = slots_[i];
            if (slot.block == block) return slot;
            if (slot.block == kGone && free_slot == nullptr) free_slot = &slot;
            if (slot.block == kEmpty) return for_insert && free_slot != nullptr ? *free_slot : slot;
        }
    }

    bool grow() {
        // A power of two: the probe sequence steps through the table by its mask.
        const std::size_t capacity = std::bit_ceil(std::max<std::size_t>(1024, 4 * (live_ + 1)));
        void* mapped = mmap(nullptr, capacity * sizeof(Slot), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return false;
        Slot* old = slots_;
        const std::size_t old_capacity = capacity_;
        slots_ = static_cast<Slot*>(mapped);  // zero-filled: every slot empty
        capacity_ = capacity;
        used_ = live_ = 0;
        first_ = capacity_;
        last_ = 0;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (old[i].block <= kGone) continue;
            Slot& slot = probe(old[i].block, true);
            slot = old[i];
            ++used_;
            ++live_;
            if (slot.missing != 0) look_from(static_cast<std::size_t>(&slot - slots_));
        }
        if (old != nullptr) munmap(old, old_capacity * sizeof(Slot));
        return true;
    }

    // Widens the span of slots that the next look at the blocks walks to take in slot `i`.
    void look_from(std::size_t i) {
        first_ = std::min(first_, i);
        last_ = std::max(last_, i + 1);
    }

    static constexpr std::size_t kVectorPages = 1 << 16;  // one mincore call: 256 MiB of 4K pages

    std::mutex lock_;
    Slot* slots_ = nullptr;
    std::size_t capacity_ = 0;  // a power of two
    std::size_t used_ = 0;      // live and gone slots
    std::size_t live_ = 0;
    std::uint64_t unresident_ = 0;  // the blocks' `missing`, in all
    std::size_t first_ = 0;         // the slots that may miss pages lie in [first_, last_)
    std::size_t last_ = 0;
    unsigned char* vector_ = nullptr;
};

// Constant-initialised and trivially destroyed: usable before any static constructor runs and
// after every destructor.
constinit Registry g_registry;

}  // namespace

void watch_block(void* block, std::uint64_t bytes, const Ledger* owner,
                 std::uint32_t serial) noexcept {
    g_registry.insert(block, bytes, owner, serial);
}

bool unwatch_block(void* block) noexcept { return g_registry.erase(block); }

std::uint64_t untouched_watched_bytes() noexcept { return g_registry.untouched(); }

std::uint64_t unresident_watched_bytes() noexcept { return g_registry.unresident(); }

void lock_watched_blocks() noexcept { g_registry.lock(); }
void unlock_watched_blocks() noexcept { g_registry.unlock(); }
void reset_watched_blocks_lock() noexcept { g_registry.reset_lock(); }

std::uint64_t drop_watched_blocks(bool (*orphaned)(const Ledger*, std::uint32_t)) noexcept {
    return g_registry.drop(orphaned);
}

}  // namespace rozude::detail
