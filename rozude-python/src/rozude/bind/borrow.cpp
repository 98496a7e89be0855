// The test build's count of exclusive borrows, read by its refusal sweep: a call that borrows its
// object exclusively may change it, so the sweep requires such a call to show what it changes.
#include "rozude/bind/borrow.hpp"

#ifdef ROZUDE_REFUSAL_INJECTION
namespace rozude::py {

std::atomic<std::uint64_t> g_exclusive_borrows{0};

}  // namespace rozude::py

extern "C" {

// The exclusive borrows granted so far in this process, by every thread.
[[gnu::visibility("default")]] std::uint64_t rozude_injection_exclusive_borrows() {
    return rozude::py::g_exclusive_borrows.load(std::memory_order_relaxed);
}

}  // extern "C"
#endif
