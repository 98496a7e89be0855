// The ledger shared by the module's processes in one memory group, between forked processes: each
// sees what the others publish and never writes into another's slot, ended processes are dropped
// and their slots and locks taken over, the lock serialises admissions, foreign segments are left
// alone, the last process to leave removes the segment (also when several leave at once), a
// sweep removes the segments of processes that all ended without leaving, and processes that join
// or publish while a sweep looks at their segment end up in one segment, each with one slot.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rozude/base/group_ledger.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/spin.hpp"
#include "timing.hpp"

namespace {

using rozude::group_ledger_named;
using rozude::GroupLedger;
using rozude::GroupLedgerLock;
using rozude::leave_group_ledgers;
using rozude::others;
using rozude::publish;
using rozude::sweep_group_ledgers;
using namespace std::chrono_literals;

// A segment name of this test run, removed before and after use.
class TestName {
public:
    explicit TestName(const char* what) {
        std::snprintf(text_, sizeof text_, "/vorn_rozude_native-test-%d-%s",
                      static_cast<int>(getpid()), what);
        shm_unlink(text_);
    }
    // The name of one of a test's numbered segments.
    TestName(const char* what, int round) {
        std::snprintf(text_, sizeof text_, "/vorn_rozude_native-test-%d-%s-%d",
                      static_cast<int>(getpid()), what, round);
        shm_unlink(text_);
    }
    ~TestName() { shm_unlink(text_); }
    TestName(const TestName&) = delete;
    TestName& operator=(const TestName&) = delete;
    const char* get() const { return text_; }

private:
    char text_[64] = {};
};

// A ledger of a test segment, joined by this process; nullptr (a failed check) when it cannot be.
class TestLedger : public TestName {
public:
    explicit TestLedger(const char* what)
        : TestName(what), ledger_(rozude::group_ledger_named(get())) {
        CHECK(ledger_ != nullptr);
    }
    GroupLedger* ledger() const { return ledger_; }

private:
    GroupLedger* ledger_;
};

// One-way messages of 64-bit values between a parent and its children.
class Channel {
public:
    Channel() {
        if (pipe(fd_) != 0) fd_[0] = fd_[1] = -1;
    }
    ~Channel() {
        ::close(fd_[0]);
        ::close(fd_[1]);
    }
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;
    void send(std::uint64_t value) const {
        CHECK(::write(fd_[1], &value, sizeof value) == static_cast<ssize_t>(sizeof value));
    }
    std::uint64_t receive() const {
        std::uint64_t value = ~std::uint64_t{0};
        CHECK(::read(fd_[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value));
        return value;
    }

private:
    int fd_[2] = {-1, -1};
};

// Figures shared with forked children: a `Board` in an anonymous shared mapping, or nullptr (a
// failed check).
template <class Board>
Board* shared_board() {
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(shared != MAP_FAILED);
    return shared == MAP_FAILED ? nullptr : new (shared) Board{};
}

template <class Board>
void drop_board(Board* board) {
    munmap(board, sizeof(Board));
}

// Runs `body` in a forked child that ends with _exit (as a pool's workers do: no exit handlers)
// and the status `body` returns.
template <class Body>
pid_t fork_child(Body&& body) {
    const pid_t pid = fork();
    if (pid == 0) _exit(body());
    CHECK(pid > 0);
    return pid;
}

int exit_status(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// What a forked child, a process of its own, finds the others of the ledger published (0 when the
// child fails).
std::uint64_t seen_by_a_child(GroupLedger& ledger) {
    const Channel up;
    const pid_t reader = fork_child([&] {
        up.send(others(ledger));
        return 0;
    });
    const std::uint64_t seen = up.receive();
    return exit_status(reader) == 0 ? seen : 0;
}

// Kills a child and waits until it has ended, leaving it a zombie (not reaped).
void kill_and_leave_zombie(pid_t pid) {
    kill(pid, SIGKILL);
    siginfo_t info{};
    CHECK(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0);
}

bool exists(const char* name) {
    const int fd = shm_open(name, O_RDONLY, 0);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
}

// A segment made by a child that joined it, published `bytes` (nothing: it only joined) and ended
// by _exit, as a pool's worker or a killed process leaves its segment.
bool left_by_child(const char* name, std::uint64_t bytes) {
    const pid_t child = fork_child([name, bytes] {
        GroupLedger* ledger = group_ledger_named(name);
        if (ledger == nullptr) return 1;
        if (bytes != 0) publish(*ledger, bytes);
        return 0;
    });
    return exit_status(child) == 0;
}

// Header words of a segment, by their place: the magic, the lock, and the two words of the
// maker's pid namespace.
enum class Word : std::size_t { magic = 0, lock = 16, space_device = 24, space_inode = 32 };

std::uint64_t header_word(const char* name, Word word) {
    std::uint64_t value = 0;
    const int fd = shm_open(name, O_RDONLY, 0);
    CHECK(fd >= 0 && pread(fd, &value, sizeof value, static_cast<off_t>(word)) == sizeof value);
    ::close(fd);
    return value;
}

void set_header_word(const char* name, Word word, std::uint64_t value) {
    const int fd = shm_open(name, O_RDWR, 0);
    CHECK(fd >= 0 && pwrite(fd, &value, sizeof value, static_cast<off_t>(word)) == sizeof value);
    ::close(fd);
}

// What others() gives once it settles on `want`, waiting up to a second (longer under a sanitizer;
// a live sibling is trusted for a few milliseconds before /proc is read again).
std::uint64_t others_settling_on(GroupLedger& ledger, std::uint64_t want) {
    std::uint64_t seen = others(ledger);
    for (int wait = 0; seen != want && wait < rozude_test::allowed(100); ++wait) {
        std::this_thread::sleep_for(10ms);
        seen = others(ledger);
    }
    return seen;
}

// Two processes see each other's bytes and not their own; a forked child takes a slot of its own,
// so the parent's value stays as the parent published it, before and after the child's publish.
void processes_see_each_other() {
    const TestLedger test("pair");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    publish(*ledger, 1000);
    CHECK(others(*ledger) == 0);
    const Channel up;
    const Channel down;
    const pid_t child = fork_child([&] {
        up.send(others(*ledger));  // the parent's, before this child publishes
        publish(*ledger, 2000);
        up.send(others(*ledger));
        static_cast<void>(down.receive());  // the parent has published again
        up.send(others(*ledger));
        publish(*ledger, 0);
        up.send(others(*ledger));
        return 0;
    });
    CHECK(up.receive() == 1000);
    CHECK(up.receive() == 1000);
    CHECK(others(*ledger) == 2000);
    publish(*ledger, 1500);
    down.send(1);
    CHECK(up.receive() == 1500);
    CHECK(up.receive() == 1500);
    CHECK(exit_status(child) == 0);
    CHECK(others(*ledger) == 0);  // the child published 0 last, then ended
}

// A child killed with SIGKILL (no exit handlers) is dropped once it has ended, even while it is a
// zombie its parent has not reaped; a live one's bytes stay counted.
void killed_process_is_dropped() {
    const TestLedger test("killed");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    const Channel up;
    auto stays = [&](std::uint64_t bytes) {
        return fork_child([&, bytes] {
            publish(*ledger, bytes);
            up.send(1);
            pause();
            return 0;
        });
    };
    const pid_t killed = stays(5000);
    const pid_t living = stays(300);
    static_cast<void>(up.receive());
    static_cast<void>(up.receive());
    CHECK(others(*ledger) == 5300);
    kill_and_leave_zombie(killed);
    CHECK(others_settling_on(*ledger, 300) == 300);
    CHECK(exit_status(killed) == 128 + SIGKILL);
    kill(living, SIGKILL);
    CHECK(exit_status(living) == 128 + SIGKILL);
    CHECK(others_settling_on(*ledger, 0) == 0);
}

// Four workers released at once each read what the others published, hold it for a moment (a
// reading of the group), and publish a grant, all under the lock: each sees the grants of all
// admitted before it. Without the lock all four would read before any publishes.
void lock_serialises_admissions() {
    const TestLedger test("lock");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    constexpr int kWorkers = 4;
    constexpr std::uint64_t kGrant = std::uint64_t{560} << 20;
    struct Board {
        std::atomic<int> turns;
        std::atomic<int> done;
        std::uint64_t seen[kWorkers];
    };
    Board* board = shared_board<Board>();
    if (board == nullptr) return;
    const Channel start;
    pid_t workers[kWorkers];
    for (pid_t& worker : workers)
        worker = fork_child([&] {
            static_cast<void>(start.receive());
            bool held = false;
            {
                const GroupLedgerLock lock(*ledger);
                held = lock.held();
                const std::uint64_t seen = others(*ledger);
                std::this_thread::sleep_for(1ms);
                publish(*ledger, kGrant);
                board->seen[board->turns.fetch_add(1)] = seen;
            }
            // Stay alive until every worker is admitted: an ended worker's grant is dropped.
            board->done.fetch_add(1);
            for (int wait = 0; board->done.load() < kWorkers && wait < rozude_test::allowed(5000);
                 ++wait)
                std::this_thread::sleep_for(1ms);
            return held ? 0 : 1;
        });
    for (int i = 0; i < kWorkers; ++i) start.send(1);
    for (const pid_t worker : workers) CHECK(exit_status(worker) == 0);
    CHECK(board->turns.load() == kWorkers);
    for (int turn = 0; turn < kWorkers; ++turn)
        CHECK(board->seen[turn] == static_cast<std::uint64_t>(turn) * kGrant);
    drop_board(board);
}

// A lock whose holder was killed is taken over at once; one whose holder lives and does not let
// go is waited for 50 ms and then gone on without.
void lock_of_ended_or_stuck_holder() {
    const TestLedger test("stuck");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    const Channel up;
    auto holder = [&] {
        return fork_child([&] {
            const GroupLedgerLock lock(*ledger);
            up.send(lock.held() ? 1 : 0);
            pause();
            return 0;
        });
    };
    const pid_t stuck = holder();
    CHECK(up.receive() == 1);
    auto begin = std::chrono::steady_clock::now();
    {
        const GroupLedgerLock lock(*ledger);
        CHECK(!lock.held());
    }
    const auto waited = std::chrono::steady_clock::now() - begin;
    CHECK(waited >= 50ms && waited < rozude_test::allowed(2s));
    kill_and_leave_zombie(stuck);
    begin = std::chrono::steady_clock::now();
    {
        const GroupLedgerLock lock(*ledger);
        CHECK(lock.held());
    }
    CHECK(std::chrono::steady_clock::now() - begin < 50ms);
    CHECK(exit_status(stuck) == 128 + SIGKILL);
    {
        const GroupLedgerLock lock(*ledger);  // released by the guard before
        CHECK(lock.held());
    }
}

// Gives a segment to another user, as if another user's process had left it: true when it could
// (only root can change a file's owner). The other user is never the one running the test, to whom
// the segment would still belong.
bool give_to_another_user(int fd) {
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    if (fd >= 0 && fchown(fd, other, other) == 0) return true;
    std::printf("skipped: needs root to give a segment another owner\n");
    std::fflush(stdout);  // else the children that end by exit() print it again
    return false;
}

// A segment made by another process of this user, with its mode, owner or header changed
// afterwards (or made as a plain file of another size), is not used; the same segment untouched
// is.
void foreign_segments_are_not_used() {
    enum class Change { none, mode, owner, magic, size };
    const struct {
        const char* what;
        Change change;
    } cases[] = {{"healthy", Change::none},
                 {"mode", Change::mode},
                 {"owner", Change::owner},
                 {"magic", Change::magic},
                 {"size", Change::size}};
    for (const auto& c : cases) {
        const TestName name(c.what);
        if (c.change == Change::size) {
            const int fd = shm_open(name.get(), O_RDWR | O_CREAT | O_EXCL, 0600);
            CHECK(fd >= 0 && ftruncate(fd, 4096) == 0);
            ::close(fd);
        } else {
            CHECK(left_by_child(name.get(), 42));  // this process joins it as a stranger
        }
        const int fd = shm_open(name.get(), O_RDWR, 0);
        CHECK(fd >= 0);
        if (c.change == Change::mode) CHECK(fchmod(fd, 0644) == 0);
        if (c.change == Change::owner && !give_to_another_user(fd)) {
            ::close(fd);
            continue;
        }
        ::close(fd);
        if (c.change == Change::magic)
            set_header_word(name.get(), Word::magic, 0x5a5a'5a5a'5a5a'5a5a);
        GroupLedger* ledger = group_ledger_named(name.get());
        if (c.change == Change::none) {
            CHECK(ledger != nullptr && others(*ledger) == 0);  // the child has ended
        } else if (ledger != nullptr) {
            std::fprintf(stderr, "a segment with a changed %s was used\n", c.what);
            CHECK(ledger == nullptr);
        }
    }
}

// Processes that ended without freeing their slots (_exit, as a pool's workers end) leave them
// taken; a new process takes one of them over when no slot is free, and its bytes are seen.
void dead_slots_are_taken_over() {
    const TestLedger test("reuse");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    for (int i = 0; i < rozude::kGroupLedgerSlots; ++i) {
        const pid_t child = fork_child([&] {
            publish(*ledger, 1);  // takes a slot
            publish(*ledger, 0);  // and keeps it with nothing published: no reader frees it
            return 0;
        });
        CHECK(exit_status(child) == 0);
    }
    publish(*ledger, 777);
    CHECK(seen_by_a_child(*ledger) == 777);
}

// The last process of a group to end normally removes the segment, unless a live process holds a
// slot in it; processes that had joined it follow the name to the segment made after.
void last_to_leave_removes_the_segment() {
    const TestLedger test("leave");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    auto ends_normally_after_publishing = [&](std::uint64_t bytes) {
        const pid_t child = fork_child([&] {
            publish(*ledger, bytes);
            std::exit(0);  // runs the exit handlers, as an interpreter that ends does
            return 1;
        });
        CHECK(exit_status(child) == 0);
    };
    // A process that joined when the test began and reads what the others published when asked.
    const Channel ask;
    const Channel answer;
    const pid_t reader = fork_child([&] {
        while (ask.receive() != 0) answer.send(others(*ledger));
        return 0;
    });
    auto reader_sees = [&] {
        ask.send(1);
        return answer.receive();
    };
    CHECK(reader_sees() == 0);
    ends_normally_after_publishing(7);  // no live process holds a slot: removed
    CHECK(!exists(test.get()));
    publish(*ledger, 5);  // follows to a new segment
    CHECK(exists(test.get()));
    CHECK(reader_sees() == 5);
    ends_normally_after_publishing(9);  // this process holds a slot: kept
    CHECK(exists(test.get()));
    CHECK(reader_sees() == 5);
    ask.send(0);
    CHECK(exit_status(reader) == 0);
}

// A process that publishes while another's look has the segment marked retired (a sweep or a
// leaver that will find this process's slot and make the segment live again) waits for the look to
// end and keeps its one slot: a sibling sees its bytes once.
void a_look_in_progress_keeps_the_slot() {
    const TestLedger test("look");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    publish(*ledger, 5);
    const std::uint64_t live = header_word(test.get(), Word::magic);
    set_header_word(test.get(), Word::magic, 0x5844'4552'4954'4552);
    std::thread look([&] {
        std::this_thread::sleep_for(1ms);
        set_header_word(test.get(), Word::magic, live);
    });
    publish(*ledger, 6);
    look.join();
    CHECK(seen_by_a_child(*ledger) == 6);
}

// Processes that leave at once leave no segment behind: the last of them finds itself last, round
// after round. They are released a few microseconds apart, a gap that changes from round to round,
// so that one leaves while another looks at the slots (a few microseconds per live one). A forked
// leaver leaves every ledger its parent had joined too, which would spoil the timing: the test runs
// before this process joins any. A process that has left can publish again (in a segment made
// anew) and leave again.
void leavers_at_once_remove_the_segment() {
    constexpr int kLeavers = 4;
    constexpr int kRounds = 120;
    struct Board {
        std::atomic<int> ready;
        std::atomic<std::int64_t> start;  // when the first leaves (steady clock, ns), 0 before
    };
    Board* board = shared_board<Board>();
    if (board == nullptr) return;
    auto now_ns = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    };
    int left_behind = 0;
    int joined = 0;
    for (int round = 0; round < kRounds; ++round) {
        const TestName name("race", round);
        const std::int64_t gap_ns = (round % 12) * 2'000;
        board->ready.store(0);
        board->start.store(0);
        pid_t leavers[kLeavers];
        for (int k = 0; k < kLeavers; ++k)
            leavers[k] = fork_child([&, k] {
                GroupLedger* ledger = group_ledger_named(name.get());
                if (ledger != nullptr) publish(*ledger, 1);
                board->ready.fetch_add(1);
                std::int64_t start = 0;
                while ((start = board->start.load()) == 0) rozude::spin_hint();
                while (now_ns() < start + k * gap_ns) rozude::spin_hint();
                leave_group_ledgers();
                return ledger != nullptr ? 0 : 1;
            });
        while (board->ready.load() < kLeavers) std::this_thread::sleep_for(100us);
        joined += exists(name.get()) ? 1 : 0;
        board->start.store(now_ns() + 1'000'000);
        for (const pid_t leaver : leavers) CHECK(exit_status(leaver) == 0);
        left_behind += exists(name.get()) ? 1 : 0;
    }
    drop_board(board);
    CHECK(joined == kRounds);
    if (left_behind != 0)
        std::fprintf(stderr, "%d of %d rounds left a segment\n", left_behind, kRounds);
    CHECK(left_behind == 0);

    const TestName again("rejoin");
    const pid_t child = fork_child([&] {
        GroupLedger* ledger = group_ledger_named(again.get());
        if (ledger == nullptr) return 1;
        publish(*ledger, 3);
        leave_group_ledgers();
        const bool removed = !exists(again.get());
        leave_group_ledgers();  // nothing more to do
        publish(*ledger, 4);
        const bool made_anew = exists(again.get());
        const std::uint64_t seen_by_another = seen_by_a_child(*ledger);
        leave_group_ledgers();
        return removed && made_anew && seen_by_another == 4 && !exists(again.get()) ? 0 : 2;
    });
    CHECK(exit_status(child) == 0);
}

// Workers that join a group's ledger at once, each sweeping this user's segments first as a
// process's first join does, end up in one segment. A sweep that looks at a segment a sibling made
// a moment ago (no slot taken yet) marks it retired for the span of its look, then removes it or,
// finding a slot taken meanwhile, makes it live again; a sibling that opens it or publishes in it
// during the look waits for the outcome, so that none is left out of the ledger (its grants unseen)
// or holds a second slot (its grants counted twice). Each publishes 1, again and again until all
// have, and sees exactly the three others, round after round; the sweeps' removals show that the
// race was met.
void joiners_at_once_share_one_segment() {
    constexpr int kWorkers = 4;
    constexpr int kRounds = 200;
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "vorn_rozude_native-test-%d-join-",
                  static_cast<int>(getpid()));
    struct Board {
        std::atomic<int> go;
        std::atomic<int> published;
        std::atomic<int> read;
        std::atomic<int> removed;
        std::uint64_t seen[kWorkers];
    };
    Board* board = shared_board<Board>();
    if (board == nullptr) return;
    auto wait_for = [](const std::atomic<int>& count) {
        for (int wait = 0; count.load() < kWorkers && wait < rozude_test::allowed(5000); ++wait)
            std::this_thread::sleep_for(1ms);
    };
    int shared_rounds = 0;
    int rounds_with_removals = 0;
    for (int round = 0; round < kRounds; ++round) {
        const TestName name("join", round);
        board->go.store(0);
        board->published.store(0);
        board->read.store(0);
        board->removed.store(0);
        pid_t workers[kWorkers];
        for (int k = 0; k < kWorkers; ++k)
            workers[k] = fork_child([&, k] {
                while (board->go.load() == 0) rozude::spin_hint();
                board->removed.fetch_add(sweep_group_ledgers(prefix));
                GroupLedger* ledger = group_ledger_named(name.get());
                // The module reads its group between its join and its first publish.
                std::this_thread::sleep_for(std::chrono::microseconds(round % 10 * 40));
                if (ledger != nullptr) publish(*ledger, 1);
                board->published.fetch_add(1);
                // Published again while siblings still sweep, as a process publishes each grant.
                while (board->published.load() < kWorkers) {
                    if (ledger != nullptr) publish(*ledger, 1);
                    rozude::spin_hint();
                }
                board->seen[k] = ledger != nullptr ? others(*ledger) : 0;
                board->read.fetch_add(1);
                wait_for(board->read);  // none leaves before all have read
                leave_group_ledgers();
                return 0;
            });
        board->go.store(1);
        for (const pid_t worker : workers) CHECK(exit_status(worker) == 0);
        bool all_three = true;
        for (const std::uint64_t seen : board->seen) all_three = all_three && seen == 3;
        if (!all_three)
            std::fprintf(stderr, "round %d: the workers saw %llu %llu %llu %llu others\n", round,
                         static_cast<unsigned long long>(board->seen[0]),
                         static_cast<unsigned long long>(board->seen[1]),
                         static_cast<unsigned long long>(board->seen[2]),
                         static_cast<unsigned long long>(board->seen[3]));
        shared_rounds += all_three ? 1 : 0;
        rounds_with_removals += board->removed.load() != 0 ? 1 : 0;
    }
    drop_board(board);
    std::printf("joiners at once: %d of %d rounds shared, %d met a sweep's removal\n",
                shared_rounds, kRounds, rounds_with_removals);
    std::fflush(stdout);
    CHECK(shared_rounds == kRounds);
    CHECK(rounds_with_removals > 0);
}

// A process that has published nothing yet (it has read its group and been granted nothing) is one
// of the group's live processes: a sibling that leaves does not remove the segment under it, and
// the segment goes once the idle one leaves too.
void an_idle_process_keeps_the_segment() {
    const TestName name("idle-member");
    const Channel up;
    const Channel down;
    const pid_t idle = fork_child([&] {
        GroupLedger* ledger = group_ledger_named(name.get());
        if (ledger == nullptr) return 1;
        publish(*ledger, 0);
        up.send(1);
        static_cast<void>(down.receive());
        leave_group_ledgers();
        up.send(exists(name.get()) ? 1 : 0);
        return 0;
    });
    CHECK(up.receive() == 1);
    const pid_t leaver = fork_child([&] {
        GroupLedger* ledger = group_ledger_named(name.get());
        if (ledger == nullptr) return 1;
        publish(*ledger, 7);
        leave_group_ledgers();
        return 0;
    });
    CHECK(exit_status(leaver) == 0);
    CHECK(exists(name.get()));
    down.send(1);
    CHECK(up.receive() == 0);
    CHECK(exit_status(idle) == 0);
}

// A sweep removes the segments whose processes have all ended (with slots or without, or its
// retirer ended between its mark and the removal, holding the lock), and keeps those with a live
// process, of another pid namespace or of a maker that did not record it, and those a join would
// not trust. A process that mapped a removed segment follows to a new one.
void sweep_removes_what_no_live_process_holds() {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "vorn_rozude_native-test-%d-sweep-",
                  static_cast<int>(getpid()));
    const TestName ended("sweep-ended");
    const TestName idle("sweep-idle");
    const TestName retired("sweep-retired");
    const TestName live("sweep-live");
    const TestName other_space("sweep-space");
    const TestName no_space("sweep-nospace");
    const TestName mode("sweep-mode");
    const TestName size("sweep-size");
    const TestName owner("sweep-owner");
    CHECK(left_by_child(ended.get(), 5000));
    CHECK(left_by_child(idle.get(), 0));
    CHECK(left_by_child(retired.get(), 5000));
    set_header_word(retired.get(), Word::magic, 0x5844'4552'4954'4552);
    set_header_word(retired.get(), Word::lock, 0x7fff'ffff);  // a process id no process has
    const Channel up;
    const pid_t living = fork_child([&] {
        GroupLedger* ledger = group_ledger_named(live.get());
        if (ledger != nullptr) publish(*ledger, 300);
        up.send(ledger != nullptr ? 1 : 0);
        pause();
        return 0;
    });
    CHECK(up.receive() == 1);
    CHECK(left_by_child(other_space.get(), 1));
    CHECK(header_word(other_space.get(), Word::space_inode) != 0);
    set_header_word(other_space.get(), Word::space_inode,
                    header_word(other_space.get(), Word::space_inode) + 1);
    CHECK(left_by_child(no_space.get(), 1));
    set_header_word(no_space.get(), Word::space_device, 0);
    set_header_word(no_space.get(), Word::space_inode, 0);
    CHECK(left_by_child(mode.get(), 1));
    CHECK(left_by_child(owner.get(), 1));
    int fd = shm_open(mode.get(), O_RDWR, 0);
    CHECK(fd >= 0 && fchmod(fd, 0644) == 0);
    ::close(fd);
    fd = shm_open(owner.get(), O_RDWR, 0);
    // Without root the segment stays this user's, and the sweep removes it with the ended ones.
    const bool owner_changed = give_to_another_user(fd);
    ::close(fd);
    fd = shm_open(size.get(), O_RDWR | O_CREAT | O_EXCL, 0600);
    CHECK(fd >= 0 && ftruncate(fd, 4096) == 0);
    ::close(fd);

    GroupLedger* follower = group_ledger_named(ended.get());  // mapped, no slot taken
    CHECK(follower != nullptr);
    CHECK(sweep_group_ledgers(prefix) == (owner_changed ? 3 : 4));
    CHECK(!exists(ended.get()) && !exists(idle.get()) && !exists(retired.get()));
    for (const TestName* kept : {&live, &other_space, &no_space, &mode, &size})
        CHECK(exists(kept->get()));
    CHECK(exists(owner.get()) == owner_changed);
    if (follower != nullptr) {
        publish(*follower, 5);
        CHECK(exists(ended.get()));
        CHECK(seen_by_a_child(*follower) == 5);
    }
    kill(living, SIGKILL);
    CHECK(exit_status(living) == 128 + SIGKILL);
    CHECK(sweep_group_ledgers(prefix) == 1);  // the killed one; this process holds the new one
    CHECK(!exists(live.get()) && exists(ended.get()));
}

// A sweep looks at a bounded number of segments; the next sweep goes on with the rest.
void sweep_is_bounded() {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "vorn_rozude_native-test-%d-bound-",
                  static_cast<int>(getpid()));
    constexpr int kMore = 5;
    std::vector<std::unique_ptr<TestName>> names;
    for (int i = 0; i < rozude::kGroupLedgerSweep + kMore; ++i) {
        names.push_back(std::make_unique<TestName>("bound", i));
        CHECK(left_by_child(names.back()->get(), 1));
    }
    CHECK(sweep_group_ledgers(prefix) == rozude::kGroupLedgerSweep);
    CHECK(sweep_group_ledgers(prefix) == kMore);
    CHECK(sweep_group_ledgers(prefix) == 0);
}

// The ledger of a folder is named after the user and the folder; two processes that join it on
// their own share it. Nothing of it allocates through the account's counted functions.
void folder_ledgers() {
    char first[128];
    char again[128];
    char other[128];
    char folder[64];
    std::snprintf(folder, sizeof folder, "/sys/fs/cgroup/test-ledger-%d",
                  static_cast<int>(getpid()));
    CHECK(rozude::group_ledger_name(folder, first, sizeof first));
    CHECK(rozude::group_ledger_name(folder, again, sizeof again));
    CHECK(rozude::group_ledger_name("/sys/fs/cgroup/another", other, sizeof other));
    CHECK_TEXT(first, again);
    CHECK(std::strcmp(first, other) != 0);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "/vorn_rozude_native-%u-",
                  static_cast<unsigned>(geteuid()));
    CHECK(std::strncmp(first, prefix, std::strlen(prefix)) == 0 &&
          std::strlen(first) == std::strlen(prefix) + 16);
    char small[20];
    CHECK(!rozude::group_ledger_name(folder, small, sizeof small));

    const Channel up;
    const Channel down;
    const pid_t child = fork_child([&] {
        GroupLedger* ledger = rozude::group_ledger(folder);
        if (ledger == nullptr) return 1;
        publish(*ledger, 64);
        up.send(1);
        static_cast<void>(down.receive());
        return 0;
    });
    static_cast<void>(up.receive());
    const std::uint64_t net = rozude::thread_net_allocated_bytes();
    GroupLedger* ledger = rozude::group_ledger(folder);
    CHECK(ledger != nullptr && ledger == rozude::group_ledger(folder));
    if (ledger != nullptr) {
        CHECK(others(*ledger) == 64);
        const GroupLedgerLock lock(*ledger);
        publish(*ledger, 128);
    }
    CHECK(rozude::thread_net_allocated_bytes() == net);
    down.send(1);
    CHECK(exit_status(child) == 0);
    shm_unlink(first);
}

}  // namespace

int main() {
    leavers_at_once_remove_the_segment();  // first: its leavers have joined no other ledger
    joiners_at_once_share_one_segment();   // so are its joiners
    processes_see_each_other();
    killed_process_is_dropped();
    lock_serialises_admissions();
    lock_of_ended_or_stuck_holder();
    foreign_segments_are_not_used();
    dead_slots_are_taken_over();
    last_to_leave_removes_the_segment();
    a_look_in_progress_keeps_the_slot();
    an_idle_process_keeps_the_segment();
    sweep_removes_what_no_live_process_holds();
    sweep_is_bounded();
    folder_ledgers();
    return rozude_test::finish("test_group_ledger");
}
