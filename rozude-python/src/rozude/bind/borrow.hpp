// Per-object borrow flag: 0 free, n > 0 shared borrows in force, -1 exclusively borrowed.
// Conflicts only arise from re-entry on the same thread (Python code run while a body holds
// the object), but the flag is still updated atomically.
#pragma once

#include <atomic>
#include <cstdint>

namespace rozude::py {

#ifdef ROZUDE_REFUSAL_INJECTION
// The test build counts the exclusive borrows it grants, so that its refusal sweep can tell the
// calls that may change their object (rozude_injection_exclusive_borrows, borrow.cpp).
extern std::atomic<std::uint64_t> g_exclusive_borrows;
#endif

class BorrowFlag {
public:
    bool try_shared() {
        std::int64_t current = state_.load(std::memory_order_relaxed);
        while (current != -1) {
            if (state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire))
                return true;
        }
        return false;
    }
    void release_shared() { state_.fetch_sub(1, std::memory_order_release); }
    bool try_exclusive() {
        std::int64_t expected = 0;
        const bool held = state_.compare_exchange_strong(expected, -1, std::memory_order_acquire);
#ifdef ROZUDE_REFUSAL_INJECTION
        if (held) g_exclusive_borrows.fetch_add(1, std::memory_order_relaxed);
#endif
        return held;
    }
    void release_exclusive() { state_.store(0, std::memory_order_release); }
    std::int64_t value() const { return state_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> state_{0};
};

// RAII borrow held for the duration of one body call.
template <bool Exclusive>
class BorrowGuard {
public:
    explicit BorrowGuard(BorrowFlag& flag) : flag_(flag) {
        held_ = Exclusive ? flag_.try_exclusive() : flag_.try_shared();
    }
    BorrowGuard(const BorrowGuard&) = delete;
    BorrowGuard& operator=(const BorrowGuard&) = delete;
    ~BorrowGuard() {
        if (!held_) return;
        if constexpr (Exclusive)
            flag_.release_exclusive();
        else
            flag_.release_shared();
    }
    bool held() const { return held_; }

private:
    BorrowFlag& flag_;
    bool held_ = false;
};

// Texts of the two conflicts.
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

}  // namespace rozude::py
