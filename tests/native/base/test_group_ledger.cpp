// The ledger shared by the module's processes in one memory group, between forked processes: each
// sees what the others publish and never writes into another's slot, ended processes are dropped
// and their slots and locks taken over, the lock serialises admissions, foreign segments are left
// alone, and the last process to leave removes the segment.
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
#include <thread>

#include "check.hpp"
#include "rozude/base/group_ledger.hpp"
#include "rozude/base/memory.hpp"
#include "timing.hpp"

namespace {

using rozude::group_ledger_named;
using rozude::GroupLedger;
using rozude::GroupLedgerLock;
using rozude::others;
using rozude::publish;
using namespace std::chrono_literals;

// A segment name of this test run, removed before and after use.
class TestName {
public:
    explicit TestName(const char* what) {
        std::snprintf(text_, sizeof text_, "/vorn_rozude_native-test-%d-%s",
                      static_cast<int>(getpid()), what);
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

// Kills a child and waits until it has ended, leaving it a zombie (not reaped).
void kill_and_leave_zombie(pid_t pid) {
    kill(pid, SIGKILL);
    siginfo_t info{};
    CHECK(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0);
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
    void* shared =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    CHECK(shared != MAP_FAILED);
    if (shared == MAP_FAILED) return;
    auto* board = new (shared) Board{};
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
    munmap(shared, sizeof(Board));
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

// A segment made by another process of this user, with its mode, owner or header changed
// afterwards (or made as a plain file of another size), is not used; the same segment untouched
// is.
void foreign_segments_are_not_used() {
    // Made and published to by a child, so that this process joins it as a stranger.
    auto made_by_child = [](const char* name) {
        const pid_t child = fork_child([name] {
            GroupLedger* ledger = group_ledger_named(name);
            if (ledger == nullptr) return 1;
            publish(*ledger, 42);
            return 0;
        });
        return exit_status(child) == 0;
    };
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
            CHECK(made_by_child(name.get()));
        }
        const int fd = shm_open(name.get(), O_RDWR, 0);
        CHECK(fd >= 0);
        if (c.change == Change::mode) CHECK(fchmod(fd, 0644) == 0);
        if (c.change == Change::owner && fchown(fd, 65534, 65534) != 0) {
            ::close(fd);
            std::printf("skipped: a segment of another owner needs root\n");
            continue;
        }
        if (c.change == Change::magic) {
            void* header = mmap(nullptr, 8, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            CHECK(header != MAP_FAILED);
            if (header != MAP_FAILED) {
                std::memset(header, 0x5a, 8);
                munmap(header, 8);
            }
        }
        ::close(fd);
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
    const Channel up;
    const pid_t reader = fork_child([&] {
        up.send(others(*ledger));
        return 0;
    });
    CHECK(up.receive() == 777);
    CHECK(exit_status(reader) == 0);
}

// The last process of a group to end normally removes the segment, unless a live process holds a
// slot in it; processes that had joined it follow the name to the segment made after.
void last_to_leave_removes_the_segment() {
    const TestLedger test("leave");
    GroupLedger* ledger = test.ledger();
    if (ledger == nullptr) return;
    auto exists = [&] {
        const int fd = shm_open(test.get(), O_RDONLY, 0);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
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
    CHECK(!exists());
    publish(*ledger, 5);  // follows to a new segment
    CHECK(exists());
    CHECK(reader_sees() == 5);
    ends_normally_after_publishing(9);  // this process holds a slot: kept
    CHECK(exists());
    CHECK(reader_sees() == 5);
    ask.send(0);
    CHECK(exit_status(reader) == 0);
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
    processes_see_each_other();
    killed_process_is_dropped();
    lock_serialises_admissions();
    lock_of_ended_or_stuck_holder();
    foreign_segments_are_not_used();
    dead_slots_are_taken_over();
    last_to_leave_removes_the_segment();
    folder_ledgers();
    return rozude_test::finish("test_group_ledger");
}
