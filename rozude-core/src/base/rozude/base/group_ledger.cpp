// The shared ledger of the module's processes in one memory group: the segment and its checks,
// the slots of the processes, the liveness of their owners, and the lock across processes.
#include "rozude/base/group_ledger.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "rozude/base/file.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/base/spin.hpp"

namespace rozude {

namespace {

// ---- the segment -------------------------------------------------------------------------------
//
// A header of one cache line and a slot per process. A slot's owner names a process as one word:
// its id in the low half and the low half of its start time (clock ticks since boot) in the high
// half, so that a process that reuses the id of an ended one is told apart; 0 is a free slot. The
// lock holds its owner's word the same way. Every field is read and written through atomic_ref:
// 64-bit atomics are lock-free, hence address-free, and work across the processes that map it.
//
// The last process of a group to leave removes the segment (each group would otherwise leave one
// in /dev/shm): it marks the header retired, then looks for a live owner of a slot, and removes
// the name only if there is none. A process that takes a slot looks at the header after, so of
// the two one sees the other (both sequentially consistent). A process that finds the header
// retired waits for the look to end: it keeps the segment, and its slot, when the look found a slot
// in use and made it live again, and follows the name to the segment made after when it was
// removed. A sweep of segments left behind by processes that all ended without leaving removes
// them the same way.
//
// The segment's pages are reserved (fallocate) before it is mapped: tmpfs gives a page at the
// first store into it, and a full one answers that store with SIGBUS.

constexpr std::uint64_t kMagic = 0x3147'4c5a'524f'5600;    // "\0VORZLG1" read little-endian
constexpr std::uint64_t kRetired = 0x5844'4552'4954'4552;  // "RETIREDX"
constexpr std::uint32_t kVersion = 1;

struct Slot {
    std::uint64_t owner;
    std::uint64_t bytes;  // what the owner has published
};

struct Segment {
    std::uint64_t magic;  // written last by the process that makes the segment
    std::uint32_t version;
    std::uint32_t slots;
    std::uint64_t lock;  // the word of the process holding the lock, 0 when free
    // The maker's pid namespace (device and inode of /proc/self/ns/pid), which its slots' process
    // ids belong to; zeros from a maker of an older build. Only a sweep reads it.
    std::uint64_t pid_space[2];
    std::uint64_t unused[3];
    Slot slot[kGroupLedgerSlots];
};
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(Segment) == 64 + 16 * kGroupLedgerSlots);

std::atomic_ref<std::uint64_t> at(std::uint64_t& field) {
    return std::atomic_ref<std::uint64_t>(field);
}

std::uint64_t owner_word(std::uint32_t pid, std::uint64_t start) { return start << 32 | pid; }
std::uint32_t pid_of(std::uint64_t owner) { return static_cast<std::uint32_t>(owner); }

// Frees `slot` if `owner` still holds it: a process that has taken it since keeps it.
void free_slot(Slot& slot, std::uint64_t owner) {
    at(slot.owner).compare_exchange_strong(owner, 0);
}

std::int64_t now_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

void nap(long ns) {
    const timespec pause{0, ns};
    nanosleep(&pause, nullptr);
}

// ---- processes -----------------------------------------------------------------------------

enum class Seen { alive, ended, unknown };

// Reads the state (field 3) and the start time (field 22) of /proc/<pid>/stat, about ten
// microseconds. The command name (field 2) is in parentheses and may itself hold spaces and
// parentheses: the fields after it follow the last ')'. A zombie has ended: its memory is gone.
Seen look_up(const char* path, std::uint64_t& start) {
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT || errno == ESRCH ? Seen::ended : Seen::unknown;
    char text[1024];
    ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    while (got < 0 && errno == EINTR) got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) return got < 0 && errno == ESRCH ? Seen::ended : Seen::unknown;
    text[got] = '\0';
    const char* field = std::strrchr(text, ')');
    if (field == nullptr || field[1] != ' ') return Seen::unknown;
    field += 2;
    if (*field == 'Z' || *field == 'X' || *field == 'x') return Seen::ended;
    for (int n = 3; n < 22 && field != nullptr; ++n) {
        field = std::strchr(field, ' ');
        if (field != nullptr) ++field;
    }
    if (field == nullptr || *field < '0' || *field > '9') return Seen::unknown;
    start = std::strtoull(field, nullptr, 10);
    return Seen::alive;
}

// This process's word, read once and again in a forked child (0 when /proc cannot say).
std::atomic<std::uint64_t> g_self{0};

// Asked of the kernel once: a forked child forgets it (after_fork_in_child), which the ledger's
// fork handler, registered before the first question, sees to; a system call on every publish and
// every reading would cost more than the rest of them.
std::uint64_t self() {
    const std::uint64_t known = g_self.load(std::memory_order_relaxed);
    if (known != 0) return known;
    const auto pid = static_cast<std::uint32_t>(getpid());
    std::uint64_t start = 0;
    if (look_up("/proc/self/stat", start) != Seen::alive) return 0;
    const std::uint64_t me = owner_word(pid, start);
    g_self.store(me, std::memory_order_relaxed);
    return me;
}

// This process's pid namespace as the two words a segment records; zeros when /proc cannot say.
struct PidSpace {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

PidSpace pid_space() {
    struct stat space {};
    if (stat("/proc/self/ns/pid", &space) != 0) return {};
    return {space.st_dev, space.st_ino};
}

// Process ids stay below 2^22 on Linux; a larger one is a damaged slot.
constexpr std::uint32_t kPidLimit = std::uint32_t{1} << 22;

// Whether the process a word names has ended. When /proc cannot tell, it has not: its bytes count.
bool ended(std::uint64_t owner) {
    const std::uint32_t pid = pid_of(owner);
    if (pid == 0 || pid > kPidLimit) return true;
    const std::uint64_t me = self();
    if (me != 0 && pid == pid_of(me)) return owner != me;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%u/stat", static_cast<unsigned>(pid));
    std::uint64_t start = 0;
    const Seen seen = look_up(path, start);
    return seen == Seen::ended || (seen == Seen::alive && owner_word(pid, start) != owner);
}

}  // namespace

// ---- a process's view of one ledger ------------------------------------------------------------

// A process that found a slot's owner alive trusts it for this long before it reads /proc again:
// a reading then costs a few loads per sibling, and an ended sibling counts for 20 ms at most.
constexpr std::int64_t kTrustNs = 20'000'000;

constexpr std::size_t kNameBytes = 64;

class GroupLedger {
public:
    std::atomic<Segment*> segment{nullptr};  // nullptr: the group cannot be shared here
    std::uint64_t folder_key = 0;            // a hash of the folder (0 for a ledger joined by name)
    char name[kNameBytes] = {};
    struct stat file {};              // the file `segment` was mapped from (with g_mutex held)
    std::atomic<int> slot{-1};        // this process's slot in `segment`, or -1
    std::atomic<bool> sought{false};  // a slot was sought in `segment` by this process
    std::atomic<std::int64_t> refused_at{0};  // when every slot was last found taken
    // The owner of each slot last found alive, and when. The two are written apart: a thread may
    // pair an owner with a time of the slot's previous owner, which only trusts a process that has
    // just taken a slot a little longer.
    struct Trusted {
        std::atomic<std::uint64_t> owner{0};
        std::atomic<std::int64_t> at{0};
    };
    Trusted trusted[kGroupLedgerSlots];
};

namespace {

// ---- the ledgers this process has joined ---------------------------------------------------

constexpr int kLedgers = 16;
constinit GroupLedger g_ledgers[kLedgers];
std::atomic<int> g_joined{0};  // entries of g_ledgers filled, published after each is made
constinit std::mutex g_mutex;  // joins and slot claims; held across fork by the handlers below

// ---- the lock ------------------------------------------------------------------------------
//
// Spin a little (it is held for microseconds), then nap; look at the holder every millisecond,
// take the lock over from one that has ended, and give up after 50 ms.
constexpr int kSpins = 200;
constexpr long kLockNapNs = 20'000;
constexpr std::int64_t kHolderCheckNs = 1'000'000;
constexpr std::int64_t kLockWaitNs = 50'000'000;

bool take_lock(std::uint64_t& word, std::uint64_t me) {
    const std::atomic_ref<std::uint64_t> lock = at(word);
    const std::int64_t start = now_ns();
    std::int64_t next_check = start + kHolderCheckNs;
    for (int round = 0;; ++round) {
        std::uint64_t holder = 0;
        if (lock.compare_exchange_weak(holder, me, std::memory_order_acquire,
                                       std::memory_order_relaxed))
            return true;
        if (holder == 0) continue;
        if (round < kSpins) {
            spin_hint();
            continue;
        }
        const std::int64_t now = now_ns();
        if (now >= next_check) {
            if (ended(holder) && lock.compare_exchange_strong(holder, me, std::memory_order_acquire,
                                                              std::memory_order_relaxed))
                return true;
            next_check = now + kHolderCheckNs;
        }
        if (now - start >= kLockWaitNs) return false;
        nap(kLockNapNs);
    }
}

void release_lock(std::uint64_t& word, std::uint64_t me) {
    std::uint64_t held = me;
    at(word).compare_exchange_strong(held, 0, std::memory_order_release, std::memory_order_relaxed);
}

// ---- leaving -------------------------------------------------------------------------------

// Whether a live process holds a slot in the segment.
bool used(Segment& segment) {
    for (Slot& slot : segment.slot) {
        const std::uint64_t owner = at(slot.owner).load();
        if (owner != 0 && !ended(owner)) return true;
    }
    return false;
}

// Whether the shared-memory name `name` ("/name") still names the file `file` was read from.
bool names_file(const char* name, const struct stat& file) {
    char path[kNameBytes + 16];
    struct stat now {};
    const int n = std::snprintf(path, sizeof path, "/dev/shm%s", name);
    return n > 0 && static_cast<std::size_t>(n) < sizeof path && lstat(path, &now) == 0 &&
           now.st_dev == file.st_dev && now.st_ino == file.st_ino;
}

// Removes the segment `name` unless a live process holds a slot in it; true when removed. A
// segment in use is first seen so without being marked, and left untouched: its processes never
// find it retired. Otherwise the mark, the second look and the removal are made under the
// segment's lock, so that of processes leaving at once (each clears its slot before it gets
// here) the last to take the lock finds the slots of all the others cleared; without the lock
// the mark of one could make another give up while the first still saw it alive. A leaver that
// cannot have the lock within 50 ms goes on without it; a sweep (`swept`: the file it opened)
// leaves the segment alone then. A sweep that finds the header retired under the lock, with the
// name still on this file, finishes the work of a retirer that ended before it removed the name
// or made the segment live again (the lock it held was taken over).
bool retire_unless_used(Segment& segment, const char* name, const struct stat* swept) {
    if (used(segment)) return false;
    const std::uint64_t me = self();
    const bool locked = me != 0 && take_lock(segment.lock, me);
    if (!locked && swept != nullptr) return false;
    bool removed = false;
    std::uint64_t header = kMagic;
    if (at(segment.magic).compare_exchange_strong(header, kRetired) ||
        (header == kRetired && swept != nullptr && names_file(name, *swept))) {
        if (used(segment))
            at(segment.magic).store(kMagic);
        else
            removed = shm_unlink(name) == 0;
    }
    if (locked) release_lock(segment.lock, me);
    return removed;
}

void before_fork() { g_mutex.lock(); }
void after_fork_in_parent() { g_mutex.unlock(); }
// A forked child is a process of its own: it never publishes into its parent's slots, and takes
// slots of its own on its first publish.
void after_fork_in_child() {
    g_self.store(0, std::memory_order_relaxed);
    const int joined = g_joined.load(std::memory_order_relaxed);
    for (int i = 0; i < joined; ++i) {
        g_ledgers[i].slot.store(-1, std::memory_order_relaxed);
        g_ledgers[i].sought.store(false, std::memory_order_relaxed);
    }
    g_mutex.unlock();
}

// FNV-1a of a text, and the same over the bytes of a word added to a hash.
std::uint64_t hash_text(const char* text) {
    std::uint64_t hash = 0xcbf2'9ce4'8422'2325;
    for (; *text != '\0'; ++text)
        hash = (hash ^ static_cast<unsigned char>(*text)) * 0x0000'0100'0000'01b3;
    return hash;
}

std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    for (int byte = 0; byte < 8; ++byte, word >>= 8)
        hash = (hash ^ (word & 0xff)) * 0x0000'0100'0000'01b3;
    return hash;
}

// The segment's size and owner are checked before it is mapped, and its header after: a segment
// of another user, another mode or size, or another layout is not used. Its maker sizes it right
// after making it and writes the magic last, so a process that opens it half-made waits a little.
// So does one that finds it retired: another process is looking at it to remove it, and either
// finds a slot in use and makes it live again, or removes the name within microseconds.
constexpr int kHeaderWaits = 200;  // of 100 µs: 20 ms
constexpr long kHeaderWaitNs = 100'000;
constexpr int kOpenAttempts = 4;  // names removed under a process that opens them

bool trusted_kind(const struct stat& file) {
    return S_ISREG(file.st_mode) && file.st_uid == geteuid() && (file.st_mode & 07777) == 0600 &&
           file.st_size == static_cast<off_t>(sizeof(Segment));
}

bool trusted_file(int fd, struct stat& file) {
    for (int wait = 0; wait < kHeaderWaits; ++wait) {
        if (fstat(fd, &file) != 0) return false;
        if (file.st_size != 0) break;
        nap(kHeaderWaitNs);
    }
    return trusted_kind(file);
}

bool trusted_layout(const Segment& segment) {
    return segment.version == kVersion && segment.slots == kGroupLedgerSlots;
}

// A header found live (`live`: its layout checked), or the name found on another file or none
// (`removed`: the segment was removed, and the name may be made anew), or neither within 20 ms.
enum class Header { live, removed, untrusted };

Header header_of(Segment& segment, const char* name, const struct stat& file) {
    for (int wait = 0; wait < kHeaderWaits; ++wait) {
        if (at(segment.magic).load(std::memory_order_acquire) == kMagic)
            return trusted_layout(segment) ? Header::live : Header::untrusted;
        if (!names_file(name, file)) return Header::removed;
        nap(kHeaderWaitNs);
    }
    return Header::untrusted;
}

// Gives the file the segment's size, and reserves its pages: a no-op where they all are.
bool sized(int fd) {
    int failed = ftruncate(fd, sizeof(Segment));
    while (failed != 0 && errno == EINTR) failed = ftruncate(fd, sizeof(Segment));
    return failed == 0;
}

bool reserved(int fd) {
    int error = posix_fallocate(fd, 0, sizeof(Segment));
    while (error == EINTR) error = posix_fallocate(fd, 0, sizeof(Segment));
    return error == 0;
}

// Makes the segment `name` or opens the one there, and gives the file it was mapped from in
// `file`: nullptr when it cannot be used. A segment opened is reserved too: its maker may be of an
// older build that did not. One removed while it was opened (the last of its processes left, or a
// sweep found none) is made again.
Segment* map_segment(const char* name, struct stat& file) {
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        bool made = true;
        FileDescriptor fd(shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600));
        if (fd.get() < 0) {
            if (errno != EEXIST) return nullptr;
            made = false;
            fd = FileDescriptor(shm_open(name, O_RDWR, 0));
            if (fd.get() < 0 && errno == ENOENT) continue;
            if (fd.get() < 0 || !trusted_file(fd.get(), file) || !reserved(fd.get()))
                return nullptr;
        } else if (fchmod(fd.get(), 0600) != 0 || !sized(fd.get()) || !reserved(fd.get()) ||
                   fstat(fd.get(), &file) != 0) {
            shm_unlink(name);  // the mode is the umask's until here
            return nullptr;
        }
        void* mapped =
            mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (mapped == MAP_FAILED) {
            if (made) shm_unlink(name);
            return nullptr;
        }
        auto* segment = static_cast<Segment*>(mapped);
        if (made) {
            const PidSpace space = pid_space();
            segment->version = kVersion;
            segment->slots = kGroupLedgerSlots;
            segment->pid_space[0] = space.device;
            segment->pid_space[1] = space.inode;
            at(segment->magic).store(kMagic, std::memory_order_release);
            return segment;
        }
        const Header header = header_of(*segment, name, file);
        if (header == Header::live) return segment;
        munmap(mapped, sizeof(Segment));
        if (header == Header::untrusted) return nullptr;
    }
    return nullptr;
}

// The fork and exit handlers, registered before this process's identity is first asked.
void install_handlers() {
    static std::once_flag handlers;
    std::call_once(handlers, [] {
        static_cast<void>(pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child));
        static_cast<void>(std::atexit(leave_group_ledgers));
    });
}

// The ledger of `name` (or of the folder of `folder_key`), joined on its first use. A ledger that
// could not be joined is remembered too, so that later readings do not try again.
GroupLedger* join(const char* name, std::uint64_t folder_key) {
    const std::size_t length = std::strlen(name);
    if (length >= kNameBytes) return nullptr;
    install_handlers();
    if (self() == 0) return nullptr;
    const std::lock_guard<std::mutex> lock(g_mutex);
    const int joined = g_joined.load(std::memory_order_relaxed);
    for (int i = 0; i < joined; ++i) {
        GroupLedger& ledger = g_ledgers[i];
        if (ledger.folder_key == folder_key && std::strcmp(ledger.name, name) == 0)
            return ledger.segment.load(std::memory_order_relaxed) != nullptr ? &ledger : nullptr;
    }
    if (joined == kLedgers) return nullptr;
    GroupLedger& ledger = g_ledgers[joined];
    std::memcpy(ledger.name, name, length + 1);
    ledger.folder_key = folder_key;
    Segment* segment = map_segment(name, ledger.file);
    ledger.segment.store(segment, std::memory_order_release);
    g_joined.store(joined + 1, std::memory_order_release);
    return segment != nullptr ? &ledger : nullptr;
}

// Whether a ledger has been joined (or tried) for a folder, found without making its name again.
bool joined_for(std::uint64_t folder_key, GroupLedger*& found) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    const int joined = g_joined.load(std::memory_order_relaxed);
    for (int i = 0; i < joined; ++i) {
        if (g_ledgers[i].folder_key != folder_key) continue;
        found = g_ledgers[i].segment.load(std::memory_order_relaxed) != nullptr ? &g_ledgers[i]
                                                                                : nullptr;
        return true;
    }
    return false;
}

// ---- slots ---------------------------------------------------------------------------------

// Takes a free slot, or else one whose owner has ended without freeing it; -1 when every slot is
// held by a live process.
int claim(Segment& segment, std::uint64_t me) {
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kGroupLedgerSlots; ++i) {
            std::uint64_t owner = at(segment.slot[i].owner).load(std::memory_order_relaxed);
            if (pass == 0 ? owner != 0 : (owner == 0 || !ended(owner))) continue;
            if (at(segment.slot[i].owner).compare_exchange_strong(owner, me)) return i;
        }
    }
    return -1;
}

// A process that found every slot taken looks again after a second, not at every publish.
constexpr std::int64_t kClaimRetryNs = 1'000'000'000;

// The segment now named by the ledger's name, once the one `seen` was found retired: the same one
// when the look that marked it found it in use (the process keeps its slot there), else the one
// made after, mapped (the old mapping stays, for threads still reading it). With g_mutex held.
Segment* follow_locked(GroupLedger& ledger, Segment* seen) {
    Segment* segment = ledger.segment.load(std::memory_order_acquire);
    if (segment != seen || header_of(*segment, ledger.name, ledger.file) == Header::live)
        return segment;
    struct stat file {};
    Segment* fresh = map_segment(ledger.name, file);
    if (fresh == nullptr) return segment;  // not shared: published to a segment no one reads
    ledger.file = file;
    ledger.slot.store(-1, std::memory_order_relaxed);
    ledger.sought.store(false, std::memory_order_relaxed);
    ledger.refused_at.store(0, std::memory_order_relaxed);
    ledger.segment.store(fresh, std::memory_order_release);
    return fresh;
}

// The ledger's segment, followed to a new one when it was retired.
Segment* current(GroupLedger& ledger) {
    Segment* segment = ledger.segment.load(std::memory_order_acquire);
    if (at(segment->magic).load() == kMagic) return segment;
    const std::lock_guard<std::mutex> lock(g_mutex);
    return follow_locked(ledger, segment);
}

// This process's slot in the ledger's segment (`segment` is set to it), taken if need be.
int own_slot(GroupLedger& ledger, std::uint64_t me, Segment*& segment) {
    const std::lock_guard<std::mutex> lock(g_mutex);
    segment = follow_locked(ledger, ledger.segment.load(std::memory_order_acquire));
    int index = ledger.slot.load(std::memory_order_relaxed);
    if (index >= 0 && at(segment->slot[index].owner).load(std::memory_order_acquire) == me)
        return index;
    const std::int64_t refused = ledger.refused_at.load(std::memory_order_relaxed);
    if (refused != 0 && now_ns() - refused < kClaimRetryNs) return -1;
    index = claim(*segment, me);
    // Retired while the slot was taken: kept when the look that marked it saw the slot, else left
    // for the segment made after.
    if (index >= 0 && at(segment->magic).load() != kMagic) {
        Segment* const seen = segment;
        segment = follow_locked(ledger, seen);
        if (segment != seen) {
            free_slot(seen->slot[index], me);
            index = claim(*segment, me);
        }
        if (index >= 0 && at(segment->magic).load() != kMagic) {
            free_slot(segment->slot[index], me);
            index = -1;
        }
    }
    ledger.refused_at.store(index < 0 ? now_ns() : 0, std::memory_order_relaxed);
    ledger.sought.store(true, std::memory_order_relaxed);
    ledger.slot.store(index, std::memory_order_relaxed);
    return index;
}

// A slot's owner and bytes as one pair: read again while the owner changes under the read. A
// slot still changing after a few reads is counted as last read, on the safe side.
void read_slot(Slot& slot, std::uint64_t& owner, std::uint64_t& bytes) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        owner = at(slot.owner).load(std::memory_order_acquire);
        bytes = at(slot.bytes).load(std::memory_order_acquire);
        if (at(slot.owner).load(std::memory_order_acquire) == owner) return;
    }
}

bool alive_lately(GroupLedger& ledger, int index, std::uint64_t owner) {
    GroupLedger::Trusted& trusted = ledger.trusted[index];
    const std::int64_t now = now_ns();
    if (trusted.owner.load(std::memory_order_relaxed) == owner &&
        now - trusted.at.load(std::memory_order_relaxed) < kTrustNs)
        return true;
    if (ended(owner)) return false;
    trusted.at.store(now, std::memory_order_relaxed);
    trusted.owner.store(owner, std::memory_order_relaxed);
    return true;
}

// The names of this user's segments: "/vorn_rozude_native-<euid>-" and a hash of the group.
constexpr const char* kNameStem = "vorn_rozude_native";

bool user_prefix(char* out, std::size_t size) {
    const int n = std::snprintf(out, size, "%s-%u-", kNameStem, static_cast<unsigned>(geteuid()));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

// Whether the header read from `fd` is a ledger's, made in the pid namespace `space`. Read, not
// mapped: a segment that is not one of ours is left as it is, its pages never reserved.
bool ledger_of(int fd, const PidSpace& space) {
    Segment header{};
    constexpr std::size_t kHeader = offsetof(Segment, slot);
    ssize_t got = pread(fd, &header, kHeader, 0);
    while (got < 0 && errno == EINTR) got = pread(fd, &header, kHeader, 0);
    return got == static_cast<ssize_t>(kHeader) &&
           (header.magic == kMagic || header.magic == kRetired) && trusted_layout(header) &&
           header.pid_space[0] == space.device && header.pid_space[1] == space.inode;
}

// A sweep's look at one entry of the folder: removed when it is a ledger of this pid namespace
// that a join would trust and no live process holds.
bool sweep_entry(int folder, const char* entry, const PidSpace& space) {
    char name[kNameBytes];
    const int n = std::snprintf(name, sizeof name, "/%s", entry);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof name) return false;
    const FileDescriptor fd(openat(folder, entry, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat file {};
    if (fd.get() < 0 || fstat(fd.get(), &file) != 0 || !trusted_kind(file) ||
        !ledger_of(fd.get(), space) || !reserved(fd.get()))
        return false;
    void* mapped = mmap(nullptr, sizeof(Segment), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    if (mapped == MAP_FAILED) return false;
    const bool removed = retire_unless_used(*static_cast<Segment*>(mapped), name, &file);
    munmap(mapped, sizeof(Segment));
    return removed;
}

}  // namespace

bool group_ledger_name(const char* folder, char* out, std::size_t size) noexcept {
    // The folder's path names the group as this process's mounts show it. The pid namespace keeps
    // apart containers that share /dev/shm but not their process ids, whose slots would otherwise
    // name other processes (and be freed as ended while their owners publish into them).
    std::uint64_t hash = hash_text(folder);
    const PidSpace space = pid_space();
    if (space.inode != 0) hash = mix(mix(hash, space.device), space.inode);
    const int n =
        std::snprintf(out, size, "/%s-%u-%016llx", kNameStem, static_cast<unsigned>(geteuid()),
                      static_cast<unsigned long long>(hash));
    return n > 0 && static_cast<std::size_t>(n) < size;
}

GroupLedger* group_ledger(const char* folder) noexcept {
    if (folder == nullptr) return nullptr;
    const std::uint64_t key = hash_text(folder) | 1;  // never 0, the key of a ledger joined by name
    GroupLedger* known = nullptr;
    if (joined_for(key, known)) return known;
    char name[kNameBytes];
    if (!group_ledger_name(folder, name, sizeof name)) return nullptr;
    // Segments of groups whose processes all ended without leaving (killed, or ended by a bare
    // _exit) go first, once per process, before it has a segment of its own that a sweep for its
    // second group could find without a slot yet: otherwise each such group would leave one.
    static std::atomic<bool> swept{false};
    char prefix[kNameBytes];
    if (!swept.exchange(true) && user_prefix(prefix, sizeof prefix))
        static_cast<void>(sweep_group_ledgers(prefix));
    return join(name, key);
}

GroupLedger* group_ledger_named(const char* name) noexcept {
    return name == nullptr ? nullptr : join(name, 0);
}

void publish(GroupLedger& ledger, std::uint64_t bytes) noexcept {
    const std::uint64_t me = self();
    if (me == 0) return;
    Segment* segment = current(ledger);
    int index = ledger.slot.load(std::memory_order_acquire);
    // The first publish takes a slot even with nothing to publish: a slot marks its owner as one
    // of the group's live processes, and the segment stays while one of them lives (else the
    // process would find it removed by a sibling that left, and map a new one). Later, a process
    // with nothing to publish takes no slot: one found taken by another process (its owner judged
    // this one ended) is left to it.
    if (index < 0 || at(segment->slot[index].owner).load(std::memory_order_relaxed) != me) {
        if (bytes == 0 && ledger.sought.load(std::memory_order_relaxed)) return;
        index = own_slot(ledger, me, segment);
    }
    if (index >= 0) at(segment->slot[index].bytes).store(bytes, std::memory_order_release);
}

std::uint64_t others(GroupLedger& ledger) noexcept {
    const std::uint64_t me = self();
    Segment* segment = current(ledger);
    std::uint64_t sum = 0;
    for (int i = 0; i < kGroupLedgerSlots; ++i) {
        Slot& slot = segment->slot[i];
        if (at(slot.owner).load(std::memory_order_relaxed) == 0) continue;  // most slots: free
        std::uint64_t owner = 0;
        std::uint64_t bytes = 0;
        read_slot(slot, owner, bytes);
        if (owner == 0 || bytes == 0 || owner == me) continue;
        if (alive_lately(ledger, i, owner)) {
            sum = add_bytes(sum, bytes);
        } else {
            // Freed once, whoever finds it first; a process that takes it writes its own bytes.
            free_slot(slot, owner);
        }
    }
    return sum;
}

void leave_group_ledgers() noexcept {
    const std::uint64_t me = self();
    if (me == 0) return;
    // The slots are freed under the process's mutex (a thread may be taking one); the segments are
    // looked at after, without it: the look may wait for a sibling's lock.
    struct Left {
        Segment* segment;
        const char* name;
    };
    Left left[kLedgers];
    int count = 0;
    {
        const std::lock_guard<std::mutex> lock(g_mutex);
        const int joined = g_joined.load(std::memory_order_acquire);
        for (int i = 0; i < joined; ++i) {
            GroupLedger& ledger = g_ledgers[i];
            Segment* segment = ledger.segment.load(std::memory_order_acquire);
            if (segment == nullptr) continue;
            // A slot found taken by another process (its owner judged this one ended) is its own.
            const int index = ledger.slot.exchange(-1, std::memory_order_relaxed);
            if (index >= 0 && at(segment->slot[index].owner).load() == me) {
                Slot& slot = segment->slot[index];
                at(slot.bytes).store(0, std::memory_order_release);
                free_slot(slot, me);
            }
            left[count++] = {segment, ledger.name};
        }
    }
    for (int i = 0; i < count; ++i)
        static_cast<void>(retire_unless_used(*left[i].segment, left[i].name, nullptr));
}

int sweep_group_ledgers(const char* prefix) noexcept {
    if (prefix == nullptr || *prefix == '\0') return 0;
    install_handlers();
    const PidSpace space = pid_space();
    if (self() == 0 || space.inode == 0) return 0;
    DIR* folder = opendir("/dev/shm");
    if (folder == nullptr) return 0;
    const std::size_t length = std::strlen(prefix);
    int looked = 0;
    int removed = 0;
    while (looked < kGroupLedgerSweep) {
        const dirent* entry = readdir(folder);
        if (entry == nullptr) break;
        if (std::strncmp(entry->d_name, prefix, length) != 0) continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        ++looked;
        if (sweep_entry(dirfd(folder), entry->d_name, space)) ++removed;
    }
    closedir(folder);
    return removed;
}

GroupLedgerLock::GroupLedgerLock(GroupLedger& ledger) noexcept {
    const std::uint64_t me = self();
    if (me == 0) return;
    lock_ = &current(ledger)->lock;
    if (take_lock(*lock_, me)) owner_ = me;
}

GroupLedgerLock::~GroupLedgerLock() {
    // A forked child that inherited the guard leaves its parent's lock alone.
    if (owner_ == 0 || owner_ != self()) return;
    release_lock(*lock_, owner_);
}

}  // namespace rozude
