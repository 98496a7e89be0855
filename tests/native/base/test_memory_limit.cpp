// The control groups' memory limits read from small trees laid out as /proc and the cgroup mounts
// are (cgroup v1, v2, both at once, nested groups, containers' mount roots, missing and odd files),
// and the memory bound that the size checks use.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/memory_limit.hpp"

namespace fs = std::filesystem;
using rozude::cgroup_memory_limit;
using rozude::parse_memory_limit;

namespace {

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
// What cgroup v1 writes for "no limit" with 4 KiB pages.
const std::string v1_unlimited = "9223372036854771712\n";

const std::string v1_memory_mount =
    "36 32 0:33 / /sys/fs/cgroup/memory rw,relatime shared:15 - cgroup cgroup rw,memory\n";
const std::string v2_mount = "42 32 0:39 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw\n";

// A fresh tree under TMPDIR, removed at the end of its scope.
class Tree {
public:
    Tree() {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/cgroup-tree-XXXXXX";
        root_ = ::mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~Tree() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    Tree(const Tree&) = delete;
    Tree& operator=(const Tree&) = delete;

    // Writes `text` to `path` inside the tree, making its folders.
    Tree& file(const std::string& path, const std::string& text) {
        const fs::path full = root_ + path;
        fs::create_directories(full.parent_path());
        std::ofstream(full) << text;
        return *this;
    }
    Tree& folder(const std::string& path) {
        fs::create_directories(root_ + path);
        return *this;
    }
    Tree& process(const std::string& cgroup, const std::string& mountinfo) {
        return file("/proc/self/cgroup", cgroup).file("/proc/self/mountinfo", mountinfo);
    }
    std::optional<std::uint64_t> limit() const { return cgroup_memory_limit(root_); }
    bool made() const { return !root_.empty(); }

private:
    std::string root_;
};

void limit_texts() {
    CHECK(parse_memory_limit("2147483648\n") == 2 * GiB);
    CHECK(parse_memory_limit("0\n") == std::uint64_t{0});
    CHECK(!parse_memory_limit("max\n"));
    CHECK(!parse_memory_limit(v1_unlimited));
    CHECK(!parse_memory_limit("9223372036854710272\n"));  // the same with 64 KiB pages
    CHECK(parse_memory_limit("1125899906842624\n") == std::uint64_t{1} << 50);  // 1 PiB is a limit
    for (const char* odd : {"", "\n", "-1\n", "12 MB\n", "1e9\n", "18446744073709551616\n", "0x10"})
        CHECK(!parse_memory_limit(odd));
}

// A v2 job group under a unit that sets the limit: the ancestors' limits hold too, "max" is none,
// and the least of them all is the one the process meets.
void v2_nested_groups() {
    Tree tree;
    tree.process("0::/system.slice/batch.service/job_7\n", v2_mount)
        .file("/sys/fs/cgroup/memory.max",
              "max\n")  // no root group has one; a stray one is harmless
        .file("/sys/fs/cgroup/system.slice/memory.max", "max\n")
        .file("/sys/fs/cgroup/system.slice/batch.service/memory.max", "8589934592\n")
        .file("/sys/fs/cgroup/system.slice/batch.service/job_7/memory.max", "max\n");
    CHECK(tree.limit() == 8 * GiB);
    tree.file("/sys/fs/cgroup/system.slice/batch.service/job_7/memory.max", "2147483648\n");
    CHECK(tree.limit() == 2 * GiB);
    tree.file("/sys/fs/cgroup/system.slice/memory.max", "1073741824\n");
    CHECK(tree.limit() == GiB);

    Tree unlimited;
    unlimited.process("0::/user.slice/session-1.scope\n", v2_mount)
        .file("/sys/fs/cgroup/user.slice/memory.max", "max\n")
        .file("/sys/fs/cgroup/user.slice/session-1.scope/memory.max", "max\n");
    CHECK(unlimited.made() && !unlimited.limit());
}

// v1: the memory controller alone or mounted with others, its unlimited value, and a host that
// also mounts a v2 hierarchy without the memory controller (hybrid), as many batch nodes do.
void v1_groups() {
    Tree slurm;
    slurm
        .process("11:pids:/slurm/uid_0/job_7\n4:memory:/slurm/uid_0/job_7\n0::/\n",
                 v1_memory_mount + v2_mount)
        .file("/sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited)
        .file("/sys/fs/cgroup/memory/slurm/memory.limit_in_bytes", v1_unlimited)
        .file("/sys/fs/cgroup/memory/slurm/uid_0/memory.limit_in_bytes", v1_unlimited)
        .file("/sys/fs/cgroup/memory/slurm/uid_0/job_7/memory.limit_in_bytes", "4294967296\n");
    CHECK(slurm.limit() == 4 * GiB);
    slurm.file("/sys/fs/cgroup/memory/slurm/uid_0/job_7/memory.limit_in_bytes", v1_unlimited);
    CHECK(slurm.made() && !slurm.limit());

    Tree shared;
    shared
        .process("5:cpu,memory:/grp\n",
                 "40 32 0:40 / /sys/fs/cgroup/cpu,memory rw - cgroup cgroup rw,cpu,memory\n")
        .file("/sys/fs/cgroup/cpu,memory/grp/memory.limit_in_bytes", "3221225472\n");
    CHECK(shared.limit() == 3 * GiB);

    // A hierarchy of other controllers does not count, though its files say "memory".
    Tree other;
    other.process("3:cpu:/grp\n", "40 32 0:40 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n")
        .file("/sys/fs/cgroup/cpu/grp/memory.limit_in_bytes", "1073741824\n");
    CHECK(other.made() && !other.limit());

    // Both versions set a limit: the least holds.
    Tree both;
    both.process("4:memory:/a\n0::/b\n",
                 v1_memory_mount + "43 32 0:41 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n")
        .file("/sys/fs/cgroup/memory/a/memory.limit_in_bytes", "4294967296\n")
        .file("/sys/fs/cgroup/unified/b/memory.max", "3221225472\n");
    CHECK(both.limit() == 3 * GiB);
}

// A container sees its own group at the mount point: the mount's root is the group's path (no
// cgroup namespace) or "/" with a path of "/" (with one). A path outside the mount's view
// ("/../..") cannot be followed, and a mount point with a space comes escaped.
void container_views() {
    Tree docker;
    docker
        .process("4:memory:/docker/3f2a\n",
                 "36 32 0:33 /docker/3f2a /sys/fs/cgroup/memory ro - cgroup cgroup rw,memory\n")
        .file("/sys/fs/cgroup/memory/memory.limit_in_bytes", "2147483648\n");
    CHECK(docker.limit() == 2 * GiB);

    Tree namespaced;
    namespaced.process("0::/\n", v2_mount).file("/sys/fs/cgroup/memory.max", "1073741824\n");
    CHECK(namespaced.limit() == GiB);

    Tree outside;
    outside.process("0::/../../sibling\n", v2_mount)
        .file("/sys/fs/cgroup/memory.max", "1073741824\n")
        .file("/sibling/memory.max", "1\n");
    CHECK(outside.made() && !outside.limit());

    Tree elsewhere;  // the root of the mount is another group than the process's
    elsewhere
        .process("4:memory:/job_1\n",
                 "36 32 0:33 /job_2 /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n")
        .file("/sys/fs/cgroup/memory/memory.limit_in_bytes", "1073741824\n");
    CHECK(elsewhere.made() && !elsewhere.limit());

    Tree spaced;
    spaced.process("0::/g\n", "42 32 0:39 / /mnt/cg\\040v2 rw - cgroup2 none rw\n")
        .file("/mnt/cg v2/g/memory.max", "1073741824\n");
    CHECK(spaced.limit() == GiB);
}

// Whatever cannot be read sets no limit: no /proc files, no mount, no limit files, a folder where
// the file should be, text that is not a number.
void missing_and_odd_files() {
    Tree empty;
    CHECK(empty.made() && !empty.limit());

    Tree no_mountinfo;
    no_mountinfo.file("/proc/self/cgroup", "0::/g\n").file("/sys/fs/cgroup/g/memory.max", "1\n");
    CHECK(!no_mountinfo.limit());

    Tree no_mount;
    no_mount.process("0::/g\n", v1_memory_mount).file("/sys/fs/cgroup/g/memory.max", "1\n");
    CHECK(!no_mount.limit());

    Tree no_files;
    no_files.process("0::/g\n", v2_mount).folder("/sys/fs/cgroup/g");
    CHECK(!no_files.limit());

    Tree odd;
    odd.process("0::/g/h\n", v2_mount)
        .folder("/sys/fs/cgroup/g/memory.max")
        .file("/sys/fs/cgroup/g/h/memory.max", "lots\n");
    CHECK(!odd.limit());

    Tree garbled;
    garbled.process("garbage\n::\n4:memory\n\n", "garbage\n- cgroup2\n\n1 2 3\n");
    CHECK(garbled.made() && !garbled.limit());
}

// The bound of this process: physical memory or below, never above, and the live limit if any.
void live_bound() {
    const std::uint64_t bound = rozude::memory_bound_bytes();
    CHECK(bound > 0 && bound <= rozude::physical_memory_bytes());
    if (const auto limit = cgroup_memory_limit())
        CHECK(bound == std::min(*limit, rozude::physical_memory_bytes()));
    else
        CHECK(bound == rozude::physical_memory_bytes());
}

}  // namespace

int main() {
    limit_texts();
    v2_nested_groups();
    v1_groups();
    container_views();
    missing_and_odd_files();
    live_bound();
    return rozude_test::finish("test_memory_limit");
}
