"""What the machine holds: the memory bound that the module compares sizes from arguments with (sizes
that fit it one array at a time but not all together must still be refused), and the control groups
that set it where it is lower than physical memory: a container, a batch job, a systemd unit.

The limits are read here on their own, from the same files the module reads, as the tests' oracle."""
import os
import re

PHYSICAL_MEMORY = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
# cgroup v1 writes "no limit" as the largest signed long rounded down to a page.
V1_UNLIMITED = 2**63 - 1 - 2**20


def _text(path):
    try:
        with open(path) as handle:
            return handle.read()
    except OSError:
        return None


def _limit(text):
    text = (text or "").strip()
    if not text.isdigit():
        return None  # "max", missing or unreadable: no limit
    value = int(text)
    return None if value >= V1_UNLIMITED else value


def _unescape(field):
    """mountinfo writes a space in a path as \\040, and so on."""
    return re.sub(r"\\([0-3][0-7]{2})", lambda match: chr(int(match[1], 8)), field)


def cgroup_mounts():
    """(root, mount point, is v2, carries the memory controller) of each cgroup mount of this process."""
    mounts = []
    for line in (_text("/proc/self/mountinfo") or "").splitlines():
        fields = line.split(" ")
        if "-" not in fields:
            continue
        dash = fields.index("-")
        kind, options = fields[dash + 1], fields[dash + 3].split(",") if len(fields) > dash + 3 else []
        if kind in ("cgroup", "cgroup2"):
            mounts.append((_unescape(fields[3]), _unescape(fields[4]), kind == "cgroup2", "memory" in options))
    return mounts


def memory_groups():
    """(folder of this process's group, folder of the mount, limit file name) of each memory hierarchy."""
    found = []
    mounts = cgroup_mounts()
    for line in (_text("/proc/self/cgroup") or "").splitlines():
        number, controllers, path = line.split(":", 2)
        v2 = number == "0" and controllers == ""
        if not v2 and "memory" not in controllers.split(","):
            continue
        for root, point, mount_v2, memory in mounts:
            inside = root == "/" or path == root or path.startswith(root.rstrip("/") + "/")
            if mount_v2 == v2 and (v2 or memory) and inside and ".." not in path.split("/"):
                below = path[len(root):] if root != "/" else path
                found.append((point + below.rstrip("/"), point, "memory.max" if v2 else "memory.limit_in_bytes"))
                break
    return found


def cgroup_limit():
    """The least memory limit of this process's groups and their ancestors, or None."""
    limits = []
    for folder, top, name in memory_groups():
        while True:
            limit = _limit(_text(os.path.join(folder, name)))
            if limit is not None:
                limits.append(limit)
            if folder == top or len(folder) <= len(top):
                break
            folder = os.path.dirname(folder)
    return min(limits, default=None)


_GROUP_LIMIT = cgroup_limit()
MEMORY_BOUND = PHYSICAL_MEMORY if _GROUP_LIMIT is None else min(PHYSICAL_MEMORY, _GROUP_LIMIT)


def side_of(fraction):
    """The side n of an n x n grid of doubles that takes `fraction` of the memory bound."""
    return int((fraction * MEMORY_BOUND / 8) ** 0.5)


def grid_text(nr, nz, meshes):
    """The refusal of an R-Z grid that holds `meshes` (nz, nr) arrays besides its two axes."""
    size = (meshes * nr * nz + nr + nz) * 8
    return f"an R-Z grid of {nr} x {nz} points ({size} bytes) cannot be held in memory"
