// Minimal assertion helpers for the native test programs: count failures, report, exit non-zero.
#pragma once

#include <cstdio>
#include <new>
#include <string>

#include "rozude/base/error.hpp"
#include "rozude/base/memory.hpp"

namespace rozude_test {

// True in a build under AddressSanitizer or ThreadSanitizer, whose allocators pad every block and
// keep freed ones aside: what a test measures of the heap is then theirs, not the program's.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline int& failures() {
    static int count = 0;
    return count;
}

inline void check(bool ok, const char* what, const char* file, int line) {
    if (!ok) {
        ++failures();
        std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    }
}

inline void check_eq(const std::string& got, const std::string& want, const char* file, int line) {
    if (got != want) {
        ++failures();
        std::fprintf(stderr, "%s:%d: got \"%s\", want \"%s\"\n", file, line, got.c_str(),
                     want.c_str());
    }
}

// True when `call` throws std::bad_alloc (or a kind of it, such as AllocationFailure): how a
// kernel refuses a size it cannot hold.
template <class F>
bool throws_bad_alloc(F&& call) {
    try {
        call();
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

// The text of the AllocationFailure that `call` throws (how a kernel refuses what it cannot hold),
// or "(not refused)" when it throws none.
template <class F>
std::string refusal_text(F&& call) {
    try {
        call();
    } catch (const rozude::AllocationFailure& refused) {
        const rozude::CountOnly text;  // the call may have no room left for the copy
        return refused.what();
    }
    return "(not refused)";
}

// Keeps the compiler from removing an allocation whose block a test only counts: clang may drop a
// new and delete pair (or malloc and free) whose memory nothing reads.
inline void keep(const void* block) { asm volatile("" : : "r"(block) : "memory"); }

inline int finish(const char* name) {
    if (failures() == 0) {
        std::printf("%s: all checks passed\n", name);
        return 0;
    }
    std::printf("%s: %d checks failed\n", name, failures());
    return 1;
}

}  // namespace rozude_test

#define CHECK(cond) ::rozude_test::check((cond), #cond, __FILE__, __LINE__)
#define CHECK_TEXT(got, want) ::rozude_test::check_eq((got), (want), __FILE__, __LINE__)
