// The memory limits of the control groups a process runs in: a container, a Slurm or PBS job, a
// systemd unit. The kernel kills a process whose group fills pages beyond the group's limit,
// however much physical memory the machine has, so sizes are bounded by these limits too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rozude {

// The least memory limit of the control groups that `<root>/proc/self/cgroup` names and of their
// ancestors, found under the cgroup mounts that `<root>/proc/self/mountinfo` lists: cgroup v2's
// memory.max ("max" is none) and cgroup v1's memory.limit_in_bytes (its unlimited value is none).
// A file that is missing, unreadable or not a number sets no limit; nullopt when nothing does.
// `root` is empty for this process; the tests point it at trees of their own.
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root = {});

// A control group of the process's hierarchy (its own or an ancestor) that sets a memory limit:
// the limit and the folder whose files tell what the group holds now.
struct LimitedGroup {
    std::uint64_t limit = 0;
    std::string folder;
    bool v2 = false;
};

// Every group of `cgroup_memory_limit`'s walk that sets a limit, nearest the process first.
std::vector<LimitedGroup> limited_memory_groups(const std::string& root = {});

// What a group holds that the kernel cannot drop to make room: its usage (cgroup v2
// memory.current, v1 memory.usage_in_bytes, the processes of the group and its children, memory
// files of memory-backed file systems, kernel memory charged to it) less its file pages (the
// active and inactive file lists of memory.stat, which reclaim empties before the group's
// processes are killed; shared memory and tmpfs pages are on the anonymous lists). nullopt when
// the files cannot be read. Reads two small files into a stack buffer; allocates nothing.
std::optional<std::uint64_t> group_unevictable_bytes(const char* folder, bool v2);

// What a group holds in all, file pages included: its usage file alone (cgroup v2 memory.current,
// v1 memory.usage_in_bytes), the cheap figure that readings take first. nullopt when it cannot be
// read. Allocates nothing.
std::optional<std::uint64_t> group_usage_bytes(const char* folder, bool v2);

// A small file (one under /proc or a group's folder) read into `buffer`, at most its size less
// one; the text, or nullopt when it cannot be opened or read. Allocates nothing.
std::optional<std::string_view> read_into(const char* path, char* buffer, std::size_t size);

// The same from the two files' texts: the usage file and memory.stat.
std::optional<std::uint64_t> parse_group_unevictable(std::string_view usage, std::string_view stat,
                                                     bool v2);

// One limit file's text as the kernel writes it: a byte count, "max" (v2) or v1's unlimited
// value (the largest signed long rounded down to a page). nullopt for no limit or no number.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

}  // namespace rozude
