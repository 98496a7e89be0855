// Reading the control groups' memory limits from /proc/self/cgroup, /proc/self/mountinfo and the
// limit files of cgroup v1 and v2, each hierarchy walked from the process's group to the mount.
#include "rozude/base/memory_limit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

#include "rozude/base/file.hpp"

namespace rozude {

namespace {

// /proc/self/mountinfo runs to a few hundred kilobytes on a busy container host; a limit file
// holds one number.
constexpr std::size_t listing_cap = std::size_t{16} << 20;
constexpr std::size_t limit_file_cap = 64;

// The whole text of a small file, at most `cap` bytes (a longer one ends at its last complete
// line); nullopt when it cannot be opened or read. Files under /proc and the cgroup file systems
// report no size, so this reads to the end rather than by the size.
std::optional<std::string> read_small_file(const std::string& path, std::size_t cap) {
    const FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    while (text.size() < cap) {
        const std::size_t want = std::min(sizeof buffer, cap - text.size());
        const ssize_t got = ::read(fd.get(), buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t last_line_end = text.rfind('\n');
    text.resize(last_line_end == std::string::npos ? 0 : last_line_end + 1);
    return text;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Whether a comma-separated list of controllers or mount options names the memory controller.
bool names_memory(std::string_view list) {
    const std::vector<std::string_view> items = split(list, ',');
    return std::find(items.begin(), items.end(), "memory") != items.end();
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// mountinfo writes a space, tab, newline or backslash in a path as a three-digit octal escape.
std::string unescape_octal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i >= 4 && field[i + 1] <= '3' &&
            is_octal(field[i + 1]) && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            const int code =
                (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out.push_back(static_cast<char>(code));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// A cgroup file system mounted somewhere: the group of the hierarchy that appears at the mount
// point (`root`), and for v1 whether it carries the memory controller.
struct CgroupMount {
    std::string root;
    std::string point;
    bool v2 = false;
    bool memory_controller = false;
};

// Lines "id parent major:minor root point options [optional fields] - type source super-options".
std::vector<CgroupMount> cgroup_mounts(std::string_view mountinfo) {
    std::vector<CgroupMount> mounts;
    for (const std::string_view line : split(mountinfo, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        if (fields.size() < 5 || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
        const std::string_view type = dash[1];
        if (type != "cgroup" && type != "cgroup2") continue;
        mounts.push_back({unescape_octal(fields[3]), unescape_octal(fields[4]), type == "cgroup2",
                          names_memory(dash[3])});
    }
    return mounts;
}

// The components of `path` below `root` when `root` is `path` or one of its ancestors and every
// component names a real child (a path outside the mount's view, as a cgroup namespace can show
// one, cannot be followed).
std::optional<std::vector<std::string_view>> components_below(std::string_view path,
                                                              std::string_view root) {
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    if (root != "/") {
        if (path.substr(0, root.size()) != root) return std::nullopt;
        path.remove_prefix(root.size());
        if (!path.empty() && path.front() != '/') return std::nullopt;
    }
    std::vector<std::string_view> components;
    for (const std::string_view part : split(path, '/')) {
        if (part.empty()) continue;
        if (part == "." || part == "..") return std::nullopt;
        components.push_back(part);
    }
    return components;
}

// A group as one mount shows it: the mount and the group's folders below the mount point.
struct GroupView {
    const CgroupMount* mount = nullptr;
    std::vector<std::string_view> components;
};

// The group `path` of a hierarchy as the mount whose view holds it shows it; of several such
// mounts, the one that shows the group most directly (the longest root).
std::optional<GroupView> view_of(const std::vector<CgroupMount>& mounts, bool v2,
                                 std::string_view path) {
    std::optional<GroupView> best;
    for (const CgroupMount& mount : mounts) {
        if (mount.v2 != v2 || (!v2 && !mount.memory_controller)) continue;
        if (best && mount.root.size() <= best->mount->root.size()) continue;
        if (auto components = components_below(path, mount.root))
            best = GroupView{&mount, std::move(*components)};
    }
    return best;
}

std::optional<std::uint64_t> least(std::optional<std::uint64_t> a, std::optional<std::uint64_t> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// The groups of the viewed group's walk up to the mount point whose `file` sets a limit, nearest
// the process first.
void limited_in_hierarchy(const std::string& root, const GroupView& group, bool v2,
                          std::vector<LimitedGroup>& out) {
    const char* file = v2 ? "memory.max" : "memory.limit_in_bytes";
    std::string folder = root + group.mount->point;
    std::vector<LimitedGroup> walk;
    for (std::size_t depth = 0;; ++depth) {
        if (const auto text = read_small_file(folder + "/" + file, limit_file_cap))
            if (const std::optional<std::uint64_t> limit = parse_memory_limit(*text))
                walk.push_back({*limit, folder, v2});
        if (depth == group.components.size()) break;
        folder.append("/").append(group.components[depth]);
    }
    out.insert(out.end(), walk.rbegin(), walk.rend());
}

// The number after `key` at the start of a line of memory.stat ("key value").
std::optional<std::uint64_t> stat_field(std::string_view stat, std::string_view key) {
    while (!stat.empty()) {
        const std::size_t end_of_line = stat.find('\n');
        const std::string_view line = stat.substr(0, end_of_line);
        stat.remove_prefix(end_of_line == std::string_view::npos ? stat.size() : end_of_line + 1);
        if (line.size() <= key.size() || line.substr(0, key.size()) != key ||
            line[key.size()] != ' ')
            continue;
        std::uint64_t value = 0;
        const char* first = line.data() + key.size() + 1;
        const auto [end, error] = std::from_chars(first, line.data() + line.size(), value);
        if (error != std::errc()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// A usage file's one number.
std::optional<std::uint64_t> parse_usage(std::string_view usage) {
    while (!usage.empty() && (usage.back() == '\n' || usage.back() == ' ')) usage.remove_suffix(1);
    std::uint64_t used = 0;
    const auto [end, error] = std::from_chars(usage.data(), usage.data() + usage.size(), used);
    if (error != std::errc() || end != usage.data() + usage.size()) return std::nullopt;
    return used;
}

// The file of a group that gives its usage.
const char* usage_file(bool v2) { return v2 ? "memory.current" : "memory.usage_in_bytes"; }

// The file `name` of the group folder `folder`, read into `buffer`.
std::optional<std::string_view> read_group_file(const char* folder, const char* name, char* buffer,
                                                std::size_t size) {
    char path[4096];
    const int n = std::snprintf(path, sizeof path, "%s/%s", folder, name);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof path) return std::nullopt;
    return read_into(path, buffer, size);
}

}  // namespace

std::optional<std::string_view> read_into(const char* path, char* buffer, std::size_t size) {
    const FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    std::size_t filled = 0;
    while (filled + 1 < size) {
        const ssize_t got = ::read(fd.get(), buffer + filled, size - 1 - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return std::string_view(buffer, filled);
}

std::optional<std::uint64_t> parse_memory_limit(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text == "max") return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    // v1 writes "no limit" as the largest page counter in bytes: the largest signed long rounded
    // down to a page, whatever the page size (up to 1 MiB here).
    constexpr std::uint64_t v1_unlimited =
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - (1u << 20);
    if (value >= v1_unlimited) return std::nullopt;
    return value;
}

std::vector<LimitedGroup> limited_memory_groups(const std::string& root) {
    std::vector<LimitedGroup> groups_found;
    const auto groups = read_small_file(root + "/proc/self/cgroup", listing_cap);
    const auto mountinfo = read_small_file(root + "/proc/self/mountinfo", listing_cap);
    if (!groups || !mountinfo) return groups_found;
    const std::vector<CgroupMount> mounts = cgroup_mounts(*mountinfo);

    // Lines "hierarchy-id:controllers:path"; v2's is "0::path". The path may hold colons.
    for (const std::string_view line : split(*groups, '\n')) {
        const std::size_t first = line.find(':');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const std::string_view controllers = line.substr(first + 1, second - first - 1);
        const std::string_view path = line.substr(second + 1);
        const bool v2 = line.substr(0, first) == "0" && controllers.empty();
        if (!v2 && !names_memory(controllers)) continue;
        if (const std::optional<GroupView> group = view_of(mounts, v2, path))
            limited_in_hierarchy(root, *group, v2, groups_found);
    }
    return groups_found;
}

std::optional<std::uint64_t> cgroup_memory_limit(const std::string& root) {
    std::optional<std::uint64_t> limit;
    for (const LimitedGroup& group : limited_memory_groups(root)) limit = least(limit, group.limit);
    return limit;
}

std::optional<std::uint64_t> parse_group_unevictable(std::string_view usage, std::string_view stat,
                                                     bool v2) {
    const std::optional<std::uint64_t> parsed = parse_usage(usage);
    if (!parsed) return std::nullopt;
    const std::uint64_t used = *parsed;
    // v2's statistics count the group's children too; v1 gives them as the total_ lines.
    const std::optional<std::uint64_t> active =
        stat_field(stat, v2 ? "active_file" : "total_active_file");
    const std::optional<std::uint64_t> inactive =
        stat_field(stat, v2 ? "inactive_file" : "total_inactive_file");
    if (!active || !inactive) return std::nullopt;
    const std::uint64_t file = *active + *inactive;
    return used > file ? used - file : 0;
}

std::optional<std::uint64_t> group_usage_bytes(const char* folder, bool v2) {
    char usage[64];
    const std::optional<std::string_view> used =
        read_group_file(folder, usage_file(v2), usage, sizeof usage);
    if (!used) return std::nullopt;
    return parse_usage(*used);
}

std::optional<std::uint64_t> group_unevictable_bytes(const char* folder, bool v2) {
    // memory.stat runs to about 1.5 KB in v1 and 3 KB in v2; the fields read come early.
    char usage[64];
    char stat[8192];
    const std::optional<std::string_view> used =
        read_group_file(folder, usage_file(v2), usage, sizeof usage);
    if (!used) return std::nullopt;
    const std::optional<std::string_view> stats =
        read_group_file(folder, "memory.stat", stat, sizeof stat);
    if (!stats) return std::nullopt;
    return parse_group_unevictable(*used, *stats, v2);
}

}  // namespace rozude
