// Interrupt: how long native work learns that its caller wants it to stop (Ctrl-C in Python).
// Kernels stay free of Python: they receive this small object and poll it as they go; whoever
// calls them supplies the check (the bindings ask the interpreter for pending signals).
#pragma once

#include <cstdint>

namespace rozude {

class Interrupt {
public:
    // Asked whether to stop; true means stop. May run the caller's own code (a Python signal
    // handler), so a kernel polls only where it can stop at a consistent point.
    using Check = bool (*)(void* context);

    // Work units between two calls of the check. A unit is about one node update or one
    // particle step (1 to 10 ns), so the check runs every few milliseconds of work and its cost
    // disappears in the work.
    static constexpr std::int64_t kDefaultInterval = std::int64_t{1} << 20;

    // Never stops: for native callers without a way to be interrupted.
    Interrupt() = default;
    Interrupt(Check check, void* context, std::int64_t interval = kDefaultInterval)
        : check_(check), context_(context), interval_(interval), budget_(interval) {}

    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

    // Counts `work` units done since the last poll; once an interval's worth has passed, asks the
    // check. True means stop now. Once true, stays true.
    bool poll(std::int64_t work = 1) {
        budget_ -= work;
        if (budget_ > 0) return false;
        return ask();
    }

    // Asks the check now, whatever the work since the last poll (for waits without work, such as
    // a read that waits for data).
    bool ask() {
        budget_ = interval_;
        if (!stopped_ && check_ != nullptr) stopped_ = check_(context_);
        return stopped_;
    }

    // Whether a poll has asked to stop.
    bool stopped() const { return stopped_; }

    // An Interrupt that never stops, for native callers.
    static Interrupt& never() {
        thread_local Interrupt none;
        return none;
    }

private:
    Check check_ = nullptr;
    void* context_ = nullptr;
    std::int64_t interval_ = kDefaultInterval;
    std::int64_t budget_ = kDefaultInterval;
    bool stopped_ = false;
};

}  // namespace rozude
