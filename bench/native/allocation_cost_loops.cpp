// The timing loops of allocation_cost, in a library linked as the module is: the counted
// operator new and delete, and the C library's own malloc and free for comparison.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <new>

#include "rozude/base/memory.hpp"

// The linker names these: __real_x is the C library's x, __wrap_x what the link calls instead.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __real_malloc(std::size_t size);
void __real_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping a block it can prove unused.
void* volatile sink = nullptr;

template <class Pair>
double best_ns(long pairs, int runs, Pair&& pair) {
    double best = std::numeric_limits<double>::max();
    for (int run = 0; run < runs; ++run) {
        const auto start = Clock::now();
        for (long i = 0; i < pairs; ++i) pair();
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(pairs));
    }
    return best;
}

}  // namespace

extern "C" [[gnu::visibility("default")]] double allocation_cost_ns(unsigned long bytes, long pairs,
                                                                    int runs, int mode) {
    // As the module's import does: the key that lets threads keep their figures back a batch at a
    // time, and the tokens that allow it.
    static const bool prepared = rozude::prepare_memory_account().empty();
    static_cast<void>(prepared);
    auto counted = [bytes] {
        void* block = ::operator new(bytes);
        sink = block;
        ::operator delete(block);
    };
    auto system = [bytes] {
        void* block = __real_malloc(bytes);
        sink = block;
        __real_free(block);
    };
    if (mode == 2) return best_ns(pairs, runs, system);
    if (mode == 1) return best_ns(pairs, runs, counted);
    const rozude::CallBudget call("allocation_cost");
    return best_ns(pairs, runs, counted);
}
