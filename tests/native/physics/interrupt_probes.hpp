// Interrupt checks for the physics tests: one that says stop at a chosen ask, and one that
// measures the calling thread's processor time between asks (where a call can be stopped).
#pragma once

#include <algorithm>
#include <ctime>

#include "check.hpp"
#include "rozude/base/interrupt.hpp"

namespace physics_test {

// Asks at every poll and says stop at its `after`-th ask (never when 0).
struct StopAfter {
    int checks = 0;
    int after = 0;
    static bool check(void* self) {
        auto* s = static_cast<StopAfter*>(self);
        return ++s->checks == s->after;
    }
};

// The calling thread's processor time in seconds: unlike the wall clock, it does not count the
// time the thread waits for a processor on a loaded machine.
inline double thread_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Pass `stop` to one call, then read share(): the longest stretch of the call's work without a
// poll (from its start to the first, between two, from the last to its end) as a fraction of it.
class PollGaps {
public:
    rozude::Interrupt stop{&PollGaps::check, this, 1};

    double share() {
        mark();
        return longest_ / (last_ - start_);
    }

private:
    static bool check(void* self) {
        static_cast<PollGaps*>(self)->mark();
        return false;
    }
    void mark() {
        const double now = thread_seconds();
        longest_ = std::max(longest_, now - last_);
        last_ = now;
    }
    double start_ = thread_seconds();
    double last_ = start_;
    double longest_ = 0.0;
};

// Whether a call's longest stretch without a poll is below `bound` of its work. A sanitizer
// changes what each pass costs (its checks slow our loops, not the uninstrumented FFT library), so
// the shares hold only in plain builds; sanitized builds still run the calls and their polls.
inline bool gaps_below(PollGaps& gaps, double bound) {
    return rozude_test::kSanitized || gaps.share() < bound;
}

}  // namespace physics_test
