// The budget of one call: charges add up and are refused together, given-back memory returns to
// the budget, nested calls end their own charges, and what the process already holds (its
// resident memory, read when a call charges more than a little) is kept out of the budget.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/base/memory.hpp"

namespace {

using rozude::CallBudget;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

// What a call may charge in all with the process as it is now.
std::uint64_t usable_now() {
    const std::uint64_t kept = rozude::memory_headroom_bytes() + rozude::resident_bytes();
    const std::uint64_t bound = rozude::memory_bound_bytes();
    return bound > kept ? bound - kept : 0;
}

std::string refusal(std::uint64_t bytes) {
    try {
        rozude::charge_or_refuse(bytes, [] { return std::string("a test block cannot be held"); });
    } catch (const rozude::AllocationFailure& refused) {
        return refused.what();
    }
    return "charged";
}

void charges_add_up_and_are_refused_together() {
    const CallBudget call;
    const std::uint64_t half = usable_now() / 2;
    CHECK(rozude::try_charge(half) && rozude::charged_bytes() == half);
    CHECK(rozude::try_charge(half / 2));  // each fits alone, and these two together
    // A third that fits alone, but not with the two before: refused, and nothing is charged.
    const std::uint64_t before = rozude::charged_bytes();
    CHECK_TEXT(refusal(half), "a test block cannot be held");
    CHECK(rozude::charged_bytes() == before);
    CHECK(!rozude::available(half) && rozude::charged_bytes() == before);
    rozude::give_back(half);
    CHECK(rozude::available(half) && rozude::charged_bytes() == half / 2);
    CHECK_TEXT(refusal(half), "charged");
}

void scoped_charges_and_growth_end_with_their_scope() {
    const CallBudget call;
    const std::uint64_t quarter = usable_now() / 4;
    for (int step = 0; step < 16; ++step) {  // sixteen quarters in a loop, one at a time
        const rozude::ScopedCharge work(quarter, [] { return std::string("work"); });
        CHECK(rozude::charged_bytes() == quarter);
    }
    CHECK(rozude::charged_bytes() == 0);

    // A vector reserved, then grown as push_back grows it: each new array is charged.
    std::vector<double> history;
    rozude::reserve_or_refuse(history, 1000, [] { return std::string("history"); });
    CHECK(history.capacity() >= 1000 && rozude::charged_bytes() == 8000);
    rozude::reserve_or_refuse(history, 10, [] { return std::string("history"); });
    CHECK(rozude::charged_bytes() == 8000);  // already held
    history.resize(1000);
    rozude::grow_or_refuse(history, 1, [] { return std::string("history"); });
    CHECK(history.capacity() >= 2000 && rozude::charged_bytes() == 8000 + 16000);
    // An element count whose bytes overflow is refused, never wrapped round.
    std::vector<double> huge;
    bool refused = false;
    try {
        rozude::reserve_or_refuse(huge, std::uint64_t{1} << 62, [] { return std::string("huge"); });
    } catch (const rozude::AllocationFailure& failure) {
        refused = std::string(failure.what()) == "huge";
    }
    CHECK(refused && huge.capacity() == 0);
}

void nested_calls_end_their_own_charges() {
    const CallBudget outer;
    CHECK(rozude::try_charge(3 * MiB));
    {
        const CallBudget inner;  // a signal handler's call during an interruption poll
        CHECK(rozude::charged_bytes() == 3 * MiB);
        CHECK(rozude::try_charge(5 * MiB) && rozude::charged_bytes() == 8 * MiB);
    }
    CHECK(rozude::charged_bytes() == 3 * MiB);
}

void outside_a_call_each_charge_stands_alone() {
    CHECK(rozude::try_charge(usable_now() / 2) && rozude::try_charge(usable_now() / 2));
    CHECK(rozude::charged_bytes() == 0);
    CHECK(!rozude::try_charge(rozude::memory_bound_bytes()));
    CHECK(!rozude::try_charge(std::uint64_t{0} - 1));
}

// Touching 256 MiB raises resident memory by that much, and a call started afterwards has that
// much less to charge: a charge that fitted before no longer does.
void resident_memory_is_kept_out() {
    const std::uint64_t block = 256 * MiB;
    const std::uint64_t before = rozude::resident_bytes();
    CHECK(before > 0);
    const std::uint64_t fits_before = usable_now() - block / 2;
    {
        const CallBudget call;
        CHECK(rozude::available(fits_before));
    }
    auto held = std::make_unique<char[]>(block);
    std::memset(held.get(), 1, block);
    const std::uint64_t after = rozude::resident_bytes();
    CHECK(after >= before + block - 16 * MiB);
    {
        const CallBudget call;
        CHECK(!rozude::available(fits_before));
        CHECK(rozude::available(fits_before - block));
    }
    CHECK(held[block - 1] == 1);
}

}  // namespace

int main() {
    charges_add_up_and_are_refused_together();
    scoped_charges_and_growth_end_with_their_scope();
    nested_calls_end_their_own_charges();
    outside_a_call_each_charge_stands_alone();
    resident_memory_is_kept_out();
    return rozude_test::finish("test_memory_budget");
}
