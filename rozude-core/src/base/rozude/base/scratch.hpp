// Work arrays kept by the calling thread from one call of a kernel to the next: fresh arrays of
// megabytes cost the operating system's page faults on every call. The lease hands out the
// thread's arrays, or arrays of the call's own while they are in use: an interruption poll may run
// a Python signal handler, which may start another call of the same kernel on the same thread.
#pragma once

#include <cstddef>
#include <memory>

namespace rozude {

// Scratch: default-constructible, with `static constexpr std::size_t kKeptBytes` (the most the
// thread keeps after a call; larger arrays are released) and `std::size_t bytes() const` (what its
// arrays hold now).
template <class Scratch>
class ScratchLease {
public:
    ScratchLease() {
        Kept& kept = thread_kept();
        if (kept.busy) {
            own_ = std::make_unique<Scratch>();
            used_ = own_.get();
        } else {
            kept.busy = true;
            used_ = &kept.scratch;
        }
    }
    ScratchLease(const ScratchLease&) = delete;
    ScratchLease& operator=(const ScratchLease&) = delete;
    ~ScratchLease() {
        if (own_) return;
        Kept& kept = thread_kept();
        if (kept.scratch.bytes() > Scratch::kKeptBytes) kept.scratch = Scratch{};
        kept.busy = false;
    }

    Scratch& scratch() const { return *used_; }

private:
    struct Kept {
        Scratch scratch;
        bool busy = false;
    };
    // Kept on the heap, the thread's storage holding a pointer: the module's thread storage stays
    // small enough for the loader to place it where a lookup is a load (rozude/base/account.hpp).
    static Kept& thread_kept() {
        thread_local std::unique_ptr<Kept> kept;
        if (!kept) kept = std::make_unique<Kept>();
        // The analyzer takes the thread's storage to be destroyed on the way out of this function.
        // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete)
        return *kept;
    }

    std::unique_ptr<Scratch> own_;
    Scratch* used_ = nullptr;
};

}  // namespace rozude
