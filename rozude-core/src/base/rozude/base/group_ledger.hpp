// A ledger shared by the module's processes in one memory group: what each has been granted that
// the group may not show yet, so that siblings admitting at once do not each spend the same room.
//
// Each process reads its memory group now and then and admits allocations against the room that
// reading left. A grant that a sibling process (a forked pool worker, another worker of the same
// container) has admitted and not yet filled is invisible in the group's usage, so four workers
// started together could each admit most of the group and the kernel would kill one of them. The
// ledger is one small POSIX shared-memory segment per group and user: a slot per process holding
// what it has published, and a lock held across the few microseconds of a large admission (read
// the group, add what the others published, publish the grant). Only the module's own processes
// take part; the rest of the group is seen through its usage, as before.
//
// No segment outlives its group's processes for long: the last process to leave removes it (at a
// normal exit, and when a multiprocessing worker's interpreter shuts down before its _exit), and
// a process's first join of a group's ledger removes this user's segments whose processes have
// all ended otherwise (killed, or ended by a bare _exit).
//
// Nothing here allocates through the counted allocation functions or throws: it runs inside the
// account's own work. Any failure (no /dev/shm, a full one, a segment made by another user or of
// another layout, every slot taken) leaves the process out of the ledger, and the account then
// works on its own readings alone.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rozude {

class GroupLedger;  // one per memory group folder, made once and kept for the process

// Processes one ledger can hold; a process that finds every slot taken by a live process does not
// publish.
inline constexpr int kGroupLedgerSlots = 256;

// The ledger of the group whose folder is `folder` (as limited_memory_groups gives it), joined
// (made if need be) on first use; nullptr when it cannot be shared here. Safe from any thread.
GroupLedger* group_ledger(const char* folder) noexcept;

// The same with an explicit segment name ("/name", as shm_open takes it): for the tests.
GroupLedger* group_ledger_named(const char* name) noexcept;

// The segment name of the group whose folder is `folder`, written to `out`; false when it does not
// fit. The tests remove the segments they make by it.
bool group_ledger_name(const char* folder, char* out, std::size_t size) noexcept;

// What this process has been granted that the group may not show yet; replaces the last value.
// The first publish, even of 0, takes a slot (a free one, else one of a process that has ended),
// which marks the process as one of the group's live ones while it lives; so does a forked child's
// first, in a slot of its own. An atomic store after that.
void publish(GroupLedger& ledger, std::uint64_t bytes) noexcept;

// What the other live processes of the group have published. A slot of a process that has ended
// (no such process, a zombie, or another process under its reused id) is freed on the way.
std::uint64_t others(GroupLedger& ledger) noexcept;

// Frees this process's slots in the ledgers it has joined, and removes a segment that no live
// process holds a slot in any more: of processes leaving at once, the last finds itself last.
// Runs at a normal exit (an exit handler) and, through the binding layer, when an interpreter
// shuts its threads down, which a multiprocessing worker does before it ends by _exit. Safe to
// call again; a process that publishes after it takes a slot again (in a segment made anew if
// this one was removed).
void leave_group_ledgers() noexcept;

// Segments a sweep looks at, at most: the work a join adds stays small however many are there.
inline constexpr int kGroupLedgerSweep = 32;

// Removes the segments in /dev/shm whose names begin with `prefix` (no leading '/') and in which
// no live process holds a slot, and returns how many it removed. Only segments that a join would
// trust (a regular file of this user, mode 0600, the size and header of a ledger) and that were
// made in this process's pid namespace are touched, and a segment is marked retired before it is
// removed, so that processes mapping it follow to a new one. Every join of a group's ledger
// sweeps this user's segments first; the tests sweep names of their own.
int sweep_group_ledgers(const char* prefix) noexcept;

// Held while a process reads its group and publishes a grant, so that of processes admitting at
// once each sees the grants of those before it. A lock held by a process that has ended is taken
// over; after 50 ms of waiting the guard goes on without it (held() is false) rather than hang.
// Not reentrant: a thread holding it waits out the 50 ms if it asks again.
class GroupLedgerLock {
public:
    explicit GroupLedgerLock(GroupLedger& ledger) noexcept;
    ~GroupLedgerLock();
    GroupLedgerLock(const GroupLedgerLock&) = delete;
    GroupLedgerLock& operator=(const GroupLedgerLock&) = delete;

    bool held() const noexcept { return owner_ != 0; }

private:
    std::uint64_t* lock_ = nullptr;  // the lock's word in the segment
    std::uint64_t owner_ = 0;        // the process identity that holds the lock, 0 when not held
};

}  // namespace rozude
