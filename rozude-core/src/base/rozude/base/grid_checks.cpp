// Consistency tests of a Grid (counts, axis lengths, mesh shapes, finiteness, spacings) and the
// shape, finiteness and repeated-row tests of grid arrays, shared by the equilibrium and heating.
#include "rozude/base/grid_checks.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "rozude/base/format.hpp"

namespace rozude {

bool all_finite(std::span<const double> values) {
    // v * 0 is zero for every finite v and NaN for infinities and NaN, so the sum of these
    // products is zero exactly when all values are finite. Four independent sums and no early
    // exit keep the loop fast on the large grid arrays tested in every iteration.
    double sums[4] = {0.0, 0.0, 0.0, 0.0};
    const std::size_t n = values.size();
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        for (std::size_t u = 0; u < 4; ++u) sums[u] += values[k + u] * 0.0;
    }
    for (; k < n; ++k) sums[0] += values[k] * 0.0;
    return (sums[0] + sums[1]) + (sums[2] + sums[3]) == 0.0;
}

bool has_shape(const std::vector<double>& values, std::uint64_t rows, std::uint64_t cols) {
    unsigned long long cells = 0;
    if (__builtin_mul_overflow(rows, cols, &cells)) return false;
    return values.size() == cells;
}

std::string shape_text(const std::vector<double>& values, std::uint64_t rows, std::uint64_t cols) {
    if (has_shape(values, rows, cols)) return format_shape(rows, cols);
    const std::uint64_t count = values.size();
    if (cols != 0 && count % cols == 0) return format_shape(count / cols, cols);
    return format_shape(1, count);
}

bool rows_repeat_first(const std::vector<double>& mesh, std::uint64_t rows, std::uint64_t cols) {
    if (!has_shape(mesh, rows, cols)) return false;
    // Bitwise: a row that holds -0.0 where the first holds 0.0 does not repeat it.
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * sizeof(double);
    if (row_bytes == 0) return true;
    for (std::size_t i = 1; i < rows; ++i) {
        if (std::memcmp(mesh.data() + i * cols, mesh.data(), row_bytes) != 0) return false;
    }
    return true;
}

Result<void> validate_grid(const Grid& grid, std::string_view label_view) {
    const std::string label(label_view);
    if (grid.nr < 1 || grid.nz < 1) {
        return physics_error(label + " requires non-empty grid dimensions");
    }
    if (grid.r.size() != grid.nr || grid.z.size() != grid.nz) {
        return physics_error(
            label + " grid axis length mismatch: r_len=" + std::to_string(grid.r.size()) +
            ", nr=" + std::to_string(grid.nr) + ", z_len=" + std::to_string(grid.z.size()) +
            ", nz=" + std::to_string(grid.nz));
    }
    if (!has_shape(grid.rr, grid.nz, grid.nr) || !has_shape(grid.zz, grid.nz, grid.nr)) {
        return physics_error(
            label + " grid mesh shape mismatch: rr=" + shape_text(grid.rr, grid.nz, grid.nr) +
            ", zz=" + shape_text(grid.zz, grid.nz, grid.nr) +
            ", expected=" + format_shape(grid.nz, grid.nr));
    }
    if (!all_finite(grid.rr) || !all_finite(grid.zz)) {
        return physics_error(label + " grid mesh coordinates must be finite");
    }
    if (!std::isfinite(grid.dr) || grid.dr == 0.0 || !std::isfinite(grid.dz) || grid.dz == 0.0) {
        return physics_error(label + " grid spacing must be finite and non-zero, got dr=" +
                             format_float(grid.dr) + ", dz=" + format_float(grid.dz));
    }
    if (!all_finite(grid.r) || !all_finite(grid.z)) {
        return physics_error(label + " grid axes must be finite");
    }
    return {};
}

}  // namespace rozude
