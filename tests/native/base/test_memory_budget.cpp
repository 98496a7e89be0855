// The memory account: every block the code allocates is counted, a plain container sized by an
// argument with no charge beside it is refused when it does not fit, charges are filled by the
// call's own blocks (counted once), nested calls end their own charges, blocks that code outside
// the account allocated neither underflow nor inflate it, room reserved and not yet touched is
// counted once, and what the process holds outside the account is kept out of the room.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Dense>
#include <fftw3.h>

#include "budget.hpp"
#include "check.hpp"
#include "rozude/base/memory.hpp"

// The linker names these: __real_x is the C library's x, __wrap_x what the link calls instead.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void* __real_malloc(std::size_t size);
void __real_free(void* block);
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

using rozude::CallBudget;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::string refusal(std::uint64_t bytes) {
    return rozude_test::refusal_text([&] {
        rozude::charge_or_refuse(bytes, [] { return std::string("a test block cannot be held"); });
    });
}

// Whether `make` throws the account's refusal (std::bad_alloc with the bytes recorded).
template <class Make>
bool refused_at_allocation(Make&& make, std::uint64_t& bytes) {
    try {
        make();
    } catch (const std::bad_alloc&) {
        bytes = rozude::refused_bytes();
        return bytes != 0;
    }
    return false;
}

void charges_add_up_and_are_refused_together() {
    const CallBudget call;
    const std::uint64_t half = rozude_test::room_left() / 2;
    CHECK(rozude::try_charge(half) && rozude::charged_bytes() == half);
    CHECK(rozude::try_charge(half / 2));  // each fits alone, and these two together
    // A third that fits alone, but not with the two before: refused, and nothing is charged.
    const std::uint64_t before = rozude::charged_bytes();
    CHECK_TEXT(refusal(half), "a test block cannot be held");
    CHECK(rozude::charged_bytes() == before);
    CHECK(!rozude::available(half) && rozude::charged_bytes() == before);
    rozude::give_back(half);
    CHECK(rozude::available(half) && rozude::charged_bytes() == half / 2);
    CHECK_TEXT(refusal(half), "(not refused)");
}

// Whether two room figures agree but for what a reading of a busy process moves (2 MiB).
bool near(std::uint64_t a, std::uint64_t b) { return a + 2 * MiB > b && b + 2 * MiB > a; }

// A charge is a promise of what the call will allocate: the blocks allocated after it take from
// it, so what is charged and then allocated is counted once; freed, a block gives its room back
// and the promise stays taken. A charge made after a block is allocated is not taken by it.
void charges_are_taken_by_the_allocations_that_follow() {
    const CallBudget call;
    const std::uint64_t room = rozude_test::room_left();
    const std::uint64_t block = 64 * MiB;
    CHECK(rozude::try_charge(block) && near(rozude_test::room_left() + block, room));
    std::vector<char> taken;
    taken.reserve(block);
    rozude_test::keep(taken.data());
    CHECK(near(rozude_test::room_left() + block, room));
    taken = std::vector<char>();
    // (A sanitizer keeps freed blocks resident a while, in its quarantine.)
    CHECK(rozude_test::kSanitized || near(rozude_test::room_left(), room));
    const std::vector<char> earlier(block);
    rozude_test::keep(earlier.data());
    CHECK(rozude::try_charge(block));
    CHECK(rozude_test::kSanitized || near(rozude_test::room_left() + 2 * block, room));
    rozude::give_back(block);
    CHECK(rozude::charged_bytes() == block);
}

// A container sized by an argument, with no charge written beside it: counted as it is allocated,
// and refused with its bytes when it does not fit beside what the call already holds. The room held
// first is reserved and never touched: counted in full all the same, before and after a reading.
void a_plain_container_is_counted_and_refused() {
    const CallBudget call("test.plain");
    const std::uint64_t spare = 64 * MiB;
    std::vector<char> held;
    held.reserve(rozude_test::room_left() - spare);
    rozude_test::keep(held.data());
    // (Inside a memory group the room moves by what the group's other pages do: a few pages.)
    CHECK(rozude_test::room_left() <= spare + MiB);
    const std::uint64_t n = 2 * spare / sizeof(double);
    std::uint64_t bytes = 0;
    CHECK(refused_at_allocation(
        [&] {
            std::vector<double> plain(n);
            rozude_test::keep(plain.data());
        },
        bytes));
    CHECK(bytes == n * sizeof(double) + 16);  // the block and its header
    CHECK_TEXT(rozude::current_entry(), "test.plain");
    // The malloc family returns nothing instead (Eigen's arrays and FFTW's plans come from it).
    errno = 0;
    void* raw = std::malloc(2 * spare);
    rozude_test::keep(raw);
    CHECK(raw == nullptr && errno == ENOMEM);
    std::free(raw);
    // What fits goes through, the untouched room held all the while.
    std::vector<double> small(spare / 4 / sizeof(double));
    rozude_test::keep(small.data());
    CHECK(small.size() == spare / 4 / sizeof(double) && held.capacity() > spare);
    // Inside a count-only scope (an FFT planner, a pool task) nothing is refused: counted only.
    {
        const rozude::CountOnly counted;
        CHECK(!rozude::refusals_allowed());
        const std::uint64_t before = rozude::held_bytes();
        std::vector<char> over(2 * spare);
        rozude_test::keep(over.data());
        CHECK(rozude::held_bytes() >= before + 2 * spare);
    }
    CHECK(rozude::refusals_allowed());
}

// Eigen's arrays and FFTW's buffers come from the malloc family, which the link wraps: counted as
// any block is, and refused as any block is (Eigen throws, FFTW's allocation returns nothing).
void library_arrays_are_counted() {
    const std::uint64_t before = rozude::held_bytes();
    {
        const Eigen::MatrixXd matrix = Eigen::MatrixXd::Zero(1000, 1000);
        CHECK(rozude::held_bytes() >= before + 8'000'000 && matrix(999, 999) == 0.0);
        fftw_complex* buffer = fftw_alloc_complex(std::size_t{1} << 20);
        rozude_test::keep(buffer);
        CHECK(buffer != nullptr && rozude::held_bytes() >= before + 8'000'000 + (16 << 20));
        fftw_free(buffer);
    }
    CHECK(rozude::held_bytes() == before);
    const CallBudget call("test.libraries");
    std::vector<char> held;
    held.reserve(rozude_test::room_left() - 4 * MiB);
    std::uint64_t bytes = 0;
    CHECK(refused_at_allocation(
        [] {
            const Eigen::MatrixXd matrix(1000, 1000);
            rozude_test::keep(matrix.data());
        },
        bytes));
    CHECK(bytes >= 8'000'000);
    CHECK(fftw_alloc_complex(std::size_t{1} << 20) == nullptr);
}

// Outside every call (native callers, worker threads) blocks are counted and never refused.
void outside_a_call_nothing_is_refused() {
    CHECK(!rozude::refusals_allowed() && rozude::charged_bytes() == 0);
    const std::uint64_t before = rozude::held_bytes();
    const std::uint64_t net = rozude::thread_net_allocated_bytes();
    {
        std::vector<double> block(MiB);
        rozude_test::keep(block.data());
        CHECK(rozude::held_bytes() >= before + 8 * MiB);
        CHECK(rozude::thread_net_allocated_bytes() - net >= 8 * MiB);
    }
    CHECK(rozude::held_bytes() == before && rozude::thread_net_allocated_bytes() == net);
    const CallBudget call;
    std::uint64_t worker_held = 0;
    std::thread worker([&] {
        CHECK(!rozude::refusals_allowed());
        std::vector<double> block(MiB);
        rozude_test::keep(block.data());
        worker_held = rozude::held_bytes();
    });
    worker.join();
    // The worker sees this thread's small blocks only once a batch of them is passed on.
    CHECK(worker_held + rozude::detail::kPendingBatchBytes >= before + 8 * MiB &&
          rozude::held_bytes() < worker_held);
    CHECK(!rozude::try_charge(std::uint64_t{0} - 1));
}

// What a thread's allocations take from its calls' charges is settled on the process-wide figure a
// batch at a time, and in full when the thread ends: no promise outlives its thread.
void a_thread_settles_what_it_took_when_it_ends() {
    const std::uint64_t promised = rozude::detail::promised_bytes();
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([] {
            const CallBudget call;
            const std::uint64_t bytes = rozude::detail::kPendingBatchBytes * 3 / 4;  // unsettled
            CHECK(rozude::try_charge(bytes));
            const std::vector<char> block(bytes);
            rozude_test::keep(block.data());
        });
    }
    for (std::thread& worker : workers) worker.join();
    CHECK(rozude::detail::promised_bytes() == promised);
}

// The instances a thread's calls made are held by the process after the thread has ended: what it
// kept back of them is passed on when it ends.
void a_thread_passes_on_its_instances_when_it_ends() {
    constexpr std::uint64_t kHalfBatch = rozude::detail::kPendingBatchBytes / 2;
    const std::uint64_t unseen = rozude::detail::unseen_bytes();
    std::thread worker([] {
        const CallBudget call;
        CHECK(rozude::charge_interpreter_object(kHalfBatch));  // under a batch: kept back
    });
    worker.join();
    CHECK(rozude::detail::unseen_bytes() >= unseen + kHalfBatch);
}

// A block of a page or more but below the watched size is counted as resident, so its pages are
// made resident as it is allocated: room reserved and not yet written (a vector's capacity) from
// memory fresh from the system, and calloc's zeros there, which it leaves untouched, included.
void blocks_of_a_page_are_resident_when_allocated() {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    constexpr std::size_t kBytes = std::size_t{48} << 10;
    malloc_trim(0);
    std::vector<void*> blocks;
    for (int i = 0; i < 64; ++i)
        blocks.push_back(i % 2 == 0 ? std::malloc(kBytes) : std::calloc(1, kBytes));
    std::vector<unsigned char> resident(kBytes / page + 1);
    for (void* block : blocks) {
        CHECK(block != nullptr);
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t first = (start + page - 1) & ~(page - 1);
        const std::size_t pages = (start + kBytes - first) / page;
        // NOLINTNEXTLINE(performance-no-int-to-ptr): page arithmetic on the block's address
        CHECK(mincore(reinterpret_cast<void*>(first), pages * page, resident.data()) == 0);
        for (std::size_t i = 0; i < pages; ++i) CHECK((resident[i] & 1) != 0);
    }
    for (std::size_t i = 1; i < blocks.size(); i += 2)
        CHECK(static_cast<unsigned char*>(blocks[i])[kBytes - 1] == 0);
    for (void* block : blocks) std::free(block);
}

// realloc to no bytes frees a counted block and returns nothing, as the C library does.
void reallocating_to_nothing_frees() {
    const std::uint64_t before = rozude::held_bytes();
    // Sizes the compiler cannot see, so that it calls the allocation functions as written.
    volatile std::size_t bytes = 1000;
    volatile std::size_t none = 0;
    void* block = std::malloc(bytes);
    rozude_test::keep(block);
    CHECK(block != nullptr && rozude::held_bytes() > before);
    void* moved = std::realloc(block, none);
    rozude_test::keep(moved);
    CHECK(moved == nullptr);
    CHECK(rozude::held_bytes() == before);
}

// Calls made one after another, each asking `bytes` in a block: how many readings they took, and
// how many trust windows they spanned (one reading each at most, and one for the window they
// started in). The machine's speed sets how long they take; the bound follows from it.
struct Readings {
    std::uint64_t taken = 0;
    std::uint64_t allowed = 0;
};

Readings calls_of(std::uint64_t bytes, int calls) {
    const std::uint64_t trust = rozude::detail::reading_trust_ns();
    const std::uint64_t before = rozude::detail::readings_taken();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) {
        const CallBudget call;
        CHECK(rozude::try_charge(bytes));
        const auto block = std::make_unique_for_overwrite<char[]>(bytes);
        rozude_test::keep(block.get());
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    // The window in ticks is measured against the clock to a fraction of a percent.
    return {rozude::detail::readings_taken() - before,
            1 + static_cast<std::uint64_t>(elapsed.count()) / (trust - trust / 64)};
}

// No reading per call: calls that charge a little or more than a little, one after another, share
// a young reading, and only the cheap figures are read while the room is far from the cap. A
// reading older than it is trusted is read again by the next call's first request, however small
// (the rest of the process may have grown between two calls by any amount). A request for a large
// part of the room left reads again, and one that the cheap figures refuse reads the detailed
// ones before it is refused.
void calls_share_a_young_reading() {
    {
        const CallBudget first;
        CHECK(rozude::try_charge(MiB));  // a reading if none is young
    }
    CHECK(rozude::detail::reading_trust_ns() > 0);
    const std::uint64_t detailed = rozude::detail::detailed_readings_taken();
    auto share_and_age = [] {
        for (const std::uint64_t bytes : {std::uint64_t{64}, MiB}) {
            const Readings seen = calls_of(bytes, 200);
            CHECK(seen.taken <= seen.allowed);
            rozude::detail::age_reading(2 * rozude::detail::reading_trust_ns());
            const Readings stale = calls_of(bytes, 1);
            CHECK(stale.taken == 1);
        }
    };
    share_and_age();  // on the clock: the counter's window is not measured yet
    // Where the kernel keeps time by the counter, a call made after the calibration span (50 ms)
    // measures the window in ticks, and calls read the counter from then on: the same rules.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    calls_of(64, 1);
    if (rozude_test::kernel_keeps_time_by_ticks()) {
        CHECK(rozude::detail::reading_age_in_ticks());
        share_and_age();
    }
    CHECK(rozude::detail::detailed_readings_taken() == detailed);
    const CallBudget call;
    const std::uint64_t before = rozude::detail::readings_taken();
    CHECK(rozude::available(rozude_test::room_left() / 2));  // a large part of the room: reads
    CHECK(rozude::detail::readings_taken() > before);
    const std::uint64_t detailed_before = rozude::detail::detailed_readings_taken();
    CHECK(!rozude::available(std::uint64_t{1} << 62));
    CHECK(rozude::detail::detailed_readings_taken() > detailed_before);
}

// A call made inside another (a signal handler's, one the caller's code makes while an argument is
// read) starts with no charges and ends its own; what it allocated and left behind stays counted.
void nested_calls_end_their_own_charges() {
    const CallBudget outer("outer");
    CHECK(rozude::try_charge(3 * MiB));
    std::unique_ptr<std::vector<char>> left;
    {
        const CallBudget inner("inner");
        CHECK(rozude::charged_bytes() == 0 && std::string(rozude::current_entry()) == "inner");
        CHECK(rozude::try_charge(5 * MiB) && rozude::charged_bytes() == 5 * MiB);
        left = std::make_unique<std::vector<char>>(5 * MiB);
        rozude_test::keep(left->data());
    }
    CHECK(rozude::charged_bytes() == 3 * MiB && std::string(rozude::current_entry()) == "outer");
    const std::uint64_t held = rozude::held_bytes();
    left.reset();  // a block of the inner call: freeing it leaves the outer call's promise as it is
    CHECK(rozude::held_bytes() + 5 * MiB <= held && rozude::charged_bytes() == 3 * MiB);
}

// The interpreter's objects charged for a result are never filled by the call's own blocks (the
// list's floats and its native values are held together), and end with the call.
void interpreter_objects_are_not_filled_by_blocks() {
    const std::uint64_t objects = 256 * MiB;
    const CallBudget call;
    const std::uint64_t before = rozude_test::room_left();
    CHECK(rozude::charge_interpreter_objects(objects) && rozude::charged_bytes() == objects);
    std::vector<char> native(objects);
    rozude_test::keep(native.data());
    const std::uint64_t after = rozude_test::room_left();
    CHECK(after + 2 * objects <= before + MiB && after + 2 * objects + MiB >= before);
    {
        const CallBudget inner;
        CHECK(rozude::charged_bytes() == 0);
    }
    CHECK(rozude::charged_bytes() == objects);
}

// Blocks that code outside the account allocated and the account's code frees (a text the C
// library returns), and the account's blocks that it frees, leave the account where it was.
void foreign_blocks_neither_underflow_nor_count() {
    const std::uint64_t before = rozude::held_bytes();
    for (int i = 0; i < 1000; ++i) {
        void* foreign = __real_malloc(static_cast<std::size_t>(i) * 97 + 1);
        CHECK(foreign != nullptr);
        std::memset(foreign, i & 0xFF, static_cast<std::size_t>(i) * 97 + 1);
        std::free(foreign);
    }
    char* copied = strdup("a text of the C library's own allocation, freed here");
    rozude_test::keep(copied);
    std::free(copied);
    auto* made = new std::vector<int>(1000);
    rozude_test::keep(made->data());
    CHECK(rozude::held_bytes() >= before + 4000);
    delete made;
    void* grown = std::malloc(100);
    rozude_test::keep(grown);
    grown = std::realloc(grown, 10 * MiB);
    rozude_test::keep(grown);
    CHECK(grown != nullptr && rozude::held_bytes() >= before + 10 * MiB);
    grown = std::realloc(grown, 10);
    rozude_test::keep(grown);
    CHECK(rozude::held_bytes() < before + MiB);
    std::free(grown);
    CHECK(rozude::held_bytes() == before);
}

// Room reserved and not yet touched is counted once, at its full size, from its allocation on:
// touching it changes nothing, since a reading subtracts what of the module's blocks is resident.
void reserved_room_is_counted_once() {
    const std::uint64_t block = 256 * MiB;
    std::uint64_t empty_room = 0;
    {
        const CallBudget call;
        empty_room = rozude_test::room_left();
    }
    std::vector<char> reserved;
    reserved.reserve(block);
    rozude_test::keep(reserved.data());
    std::uint64_t untouched_room = 0;
    {
        const CallBudget call;
        untouched_room = rozude_test::room_left();
    }
    CHECK(untouched_room + block <= empty_room + 8 * MiB &&
          untouched_room + block + 8 * MiB >= empty_room);
    reserved.resize(block, 1);  // every page touched
    {
        const CallBudget call;
        const std::uint64_t touched_room = rozude_test::room_left();
        CHECK(touched_room + 8 * MiB >= untouched_room && touched_room <= untouched_room + 8 * MiB);
    }
}

// Memory the process holds outside the account (touched by code that is not the module's) is kept
// out of the room; clean pages of a mapped file, which the kernel drops before it kills, are not.
void what_the_process_holds_is_kept_out() {
    const std::uint64_t block = 256 * MiB;
    std::uint64_t before = 0;
    {
        const CallBudget call;
        before = rozude_test::room_left();
    }
    void* outside =
        mmap(nullptr, block, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(outside != MAP_FAILED);
    std::memset(outside, 1, block);
    {
        const CallBudget call;
        const std::uint64_t after = rozude_test::room_left();
        CHECK(after + block <= before + 16 * MiB && after + block + 16 * MiB >= before);
    }
    munmap(outside, block);

    // A file's pages read through a mapping: resident, but clean.
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/rozude-account-XXXXXX";
    const int fd = mkstemp(path.data());
    CHECK(fd >= 0);
    if (fd < 0) return;
    unlink(path.c_str());
    CHECK(ftruncate(fd, static_cast<off_t>(block)) == 0);
    void* mapped = mmap(nullptr, block, PROT_READ, MAP_PRIVATE, fd, 0);
    CHECK(mapped != MAP_FAILED);
    unsigned sum = 0;
    for (std::uint64_t at = 0; at < block; at += 4096)
        sum += static_cast<const unsigned char*>(mapped)[at];
    CHECK(sum == 0 && rozude::unevictable_bytes() + block / 2 < rozude::resident_bytes());
    {
        const CallBudget call;
        const std::uint64_t after = rozude_test::room_left();
        CHECK(after + 16 * MiB >= before);
    }
    munmap(mapped, block);
    close(fd);
}

// A check's reading stands for the peak it checked: what the call then charges up to it is not
// refused by a later reading, though the process has grown meanwhile; past it, the next reading
// sees the growth. (The account reads again once it has grown by a step: a 128th of the bound.)
void a_checked_peak_meets_no_later_reading() {
    const std::uint64_t step = std::max<std::uint64_t>(rozude::memory_bound_bytes() / 128, 8 * MiB);
    const CallBudget outer;
    CHECK(rozude_test::leave_only(3 * step));
    // The outer call's probes of its room have checked all of it: the call inside starts afresh.
    const CallBudget call;
    CHECK(rozude::available(2 * step));
    void* outside =
        mmap(nullptr, 2 * step, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    CHECK(outside != MAP_FAILED);
    if (outside == MAP_FAILED) return;
    std::memset(outside, 1, 2 * step);  // the process grows by two steps, outside the account
    bool all = true;
    for (int piece = 0; piece < 8; ++piece) all = rozude::try_charge(step / 4) && all;
    CHECK(all);
    CHECK(!rozude::try_charge(step / 2));
    munmap(outside, 2 * step);
}

// Large blocks held by the thousand (a model's work arrays, many models): each is watched for the
// pages it holds, and the registry grows past any count, to the same account.
void many_large_blocks_are_watched() {
    const std::uint64_t before = rozude::held_bytes();
    std::vector<std::unique_ptr<char[]>> blocks;
    blocks.reserve(3000);
    for (int i = 0; i < 3000; ++i) {
        blocks.push_back(std::make_unique<char[]>(64 * 1024));
        rozude_test::keep(blocks.back().get());
    }
    CHECK(rozude::held_bytes() >= before + 3000 * 64 * 1024);
    {
        const CallBudget call;
        CHECK(rozude::try_charge(MiB));  // a call that reads the process, every block asked about
    }
    blocks.clear();
    blocks.shrink_to_fit();
    CHECK(rozude::held_bytes() == before);
}

}  // namespace

int main() {
    charges_add_up_and_are_refused_together();
    charges_are_taken_by_the_allocations_that_follow();
    a_plain_container_is_counted_and_refused();
    library_arrays_are_counted();
    outside_a_call_nothing_is_refused();
    a_thread_settles_what_it_took_when_it_ends();
    a_thread_passes_on_its_instances_when_it_ends();
    blocks_of_a_page_are_resident_when_allocated();
    reallocating_to_nothing_frees();
    nested_calls_end_their_own_charges();
    calls_share_a_young_reading();
    interpreter_objects_are_not_filled_by_blocks();
    foreign_blocks_neither_underflow_nor_count();
    reserved_room_is_counted_once();
    what_the_process_holds_is_kept_out();
    a_checked_peak_meets_no_later_reading();
    many_large_blocks_are_watched();
    return rozude_test::finish("test_memory_budget");
}
