// The memory limits of the control groups a process runs in: a container, a Slurm or PBS job, a
// systemd unit. The kernel kills a process whose group fills pages beyond the group's limit,
// however much physical memory the machine has, so sizes are bounded by these limits too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rozude {

// The least memory limit of the control groups that `<root>/proc/self/cgroup` names and of their
// ancestors, found under the cgroup mounts that `<root>/proc/self/mountinfo` lists: cgroup v2's
// memory.max ("max" is none) and cgroup v1's memory.limit_in_bytes (its unlimited value is none).
// A file that is missing, unreadable or not a number sets no limit; nullopt when nothing does.
// `root` is empty for this process; the tests point it at trees of their own.
std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root = {});

// One limit file's text as the kernel writes it: a byte count, "max" (v2) or v1's unlimited
// value (the largest signed long rounded down to a page). nullopt for no limit or no number.
std::optional<std::uint64_t> parse_memory_limit(std::string_view text);

}  // namespace rozude
