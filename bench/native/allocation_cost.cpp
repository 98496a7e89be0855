// Times one counted allocation: a block allocated and freed through the module's counted functions
// (operator new and delete, inside a call as from Python and outside every call) against the same
// block from the C library's own malloc and free, which the counted functions call.
//
// Usage: allocation_cost [PAIRS]
// Output: one line per block size, "bytes counted_in_call counted_outside system", each the best
// of five runs in nanoseconds per allocation and free, then the difference per pair.
#include <algorithm>
#include <chrono>
#include <cstdio>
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
double best_ns(long pairs, Pair&& pair) {
    double best = std::numeric_limits<double>::max();
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        for (long i = 0; i < pairs; ++i) pair();
        const std::chrono::duration<double, std::nano> took = Clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(pairs));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? std::atol(argv[1]) : 2'000'000;
    std::printf("bytes counted_in_call_ns counted_outside_ns system_ns cost_in_call_ns\n");
    for (const std::size_t bytes : {16UL, 256UL, 4096UL, 65536UL, 1UL << 20}) {
        const long n = bytes >= 65536 ? pairs / 20 : pairs;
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
        double in_call = 0.0;
        {
            const rozude::CallBudget call("allocation_cost");
            in_call = best_ns(n, counted);
        }
        const double outside = best_ns(n, counted);
        const double plain = best_ns(n, system);
        std::printf("%zu %.1f %.1f %.1f %.1f\n", bytes, in_call, outside, plain, in_call - plain);
    }
    return 0;
}
