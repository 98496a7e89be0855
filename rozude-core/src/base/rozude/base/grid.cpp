// Construction of the R-Z grid: axes computed per index, spacings from the first two points,
// meshes filled one row per Z point.
#include "rozude/base/grid.hpp"

#include <cstddef>
#include <limits>
#include <new>
#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude {

namespace {

// Byte counts above the largest ptrdiff_t are refused, so every array's size in bytes stays a
// valid pointer difference.
constexpr std::size_t kMaxBytes =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// The first test keeps n * sizeof(double) from wrapping before the second compares it; failure
// throws std::bad_alloc, as a failed allocation would.
std::size_t checked_count(std::uint64_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(double) ||
        n * sizeof(double) > kMaxBytes) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(n);
}

std::vector<double> axis(std::uint64_t n, double min, double max) {
    const std::size_t count = checked_count(n);
    // For n = 5, min 0 and max 2, the step is 0.5 and the values are 0, 0.5, 1, 1.5, 2; with n of
    // 0 or 1 the step is 0, so one point is min.
    const double step = n >= 2 ? (max - min) / static_cast<double>(n - 1) : 0.0;
    std::vector<double> values(count);
    for (std::size_t j = 0; j < count; ++j) values[j] = static_cast<double>(j) * step + min;
    return values;
}

}  // namespace

std::string grid_refusal(std::uint64_t nr, std::uint64_t nz, std::uint64_t bytes) {
    return "an R-Z grid of " + std::to_string(nr) + " x " + std::to_string(nz) + " points (" +
           std::to_string(bytes) + " bytes) cannot be held in memory";
}

std::size_t mesh_size(std::uint64_t nr, std::uint64_t nz) {
    // Each count is checked alone, then their product, then the product's bytes.
    const auto cells = checked_mul(checked_count(nr), checked_count(nz));
    if (!cells) throw std::bad_alloc();
    return checked_count(*cells);
}

std::uint64_t grid_bytes(std::uint64_t nr, std::uint64_t nz, std::uint64_t meshes) {
    constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
    // Any overflow saturates to the largest value, which the memory bound then refuses. For nr=3,
    // nz=2 and meshes=2 this gives (6*2 + 5) * 8 = 136 bytes.
    const std::uint64_t points = checked_mul(nr, nz).value_or(kMost);
    const std::uint64_t values = checked_add(checked_mul(points, meshes).value_or(kMost),
                                             checked_add(nr, nz).value_or(kMost))
                                     .value_or(kMost);
    return checked_mul(values, sizeof(double)).value_or(kMost);
}

void refuse_unless_grid_held(std::uint64_t nr, std::uint64_t nz, std::uint64_t meshes) {
    const std::uint64_t bytes = grid_bytes(nr, nz, meshes);
    charge_or_refuse<std::byte>(bytes, [&] { return grid_refusal(nr, nz, bytes); });
}

void charge_meshes_beside_grid(std::uint64_t nr, std::uint64_t nz, std::uint64_t meshes) {
    const std::uint64_t whole = grid_bytes(nr, nz, 2 + meshes);
    const auto refusal = [&] { return grid_refusal(nr, nz, whole); };
    refuse_unless_available(whole, refusal);
    // With nr=3, nz=2 and meshes=1, the whole is 184 bytes and 136 were charged by build_grid, so
    // 48 are charged: one mesh of 6 doubles.
    charge_or_refuse(whole - grid_bytes(nr, nz, 2), refusal);
}

Grid build_grid(std::uint64_t nr, std::uint64_t nz, double r_min, double r_max, double z_min,
                double z_max) {
    refuse_unless_grid_held(nr, nz, 2);  // rr and zz
    const std::size_t cells = mesh_size(nr, nz);
    Grid grid;
    grid.nr = nr;
    grid.nz = nz;
    grid.r = axis(nr, r_min, r_max);
    grid.z = axis(nz, z_min, z_max);
    // A single-point axis takes the whole extent as its spacing, which is zero when min equals
    // max.
    grid.dr = nr >= 2 ? grid.r[1] - grid.r[0] : r_max - r_min;
    grid.dz = nz >= 2 ? grid.z[1] - grid.z[0] : z_max - z_min;

    grid.rr.resize(cells);
    grid.zz.resize(cells);
    // mesh_size has checked that both counts fit size_t, so these casts lose nothing.
    const auto n_r = static_cast<std::size_t>(nr);
    const auto n_z = static_cast<std::size_t>(nz);
    for (std::size_t i = 0; i < n_z; ++i) {
        for (std::size_t j = 0; j < n_r; ++j) {
            grid.rr[i * n_r + j] = grid.r[j];
            grid.zz[i * n_r + j] = grid.z[i];
        }
    }
    return grid;
}

}  // namespace rozude
