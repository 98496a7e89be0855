// Consistency tests of a Grid (counts, axis lengths, mesh shapes, finiteness, spacings) and the
// shape, finiteness and repeated-row tests of grid arrays, shared by the equilibrium and heating.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/grid.hpp"

namespace rozude {

// PhysicsViolation whose message starts with `label` unless the grid is non-empty, its axes
// have nr and nz values, its meshes are (nz, nr), every coordinate is finite and both spacings
// are finite and non-zero (negative spacings pass).
Result<void> validate_grid(const Grid& grid, std::string_view label);

// True if no value is infinite or NaN.
bool all_finite(std::span<const double> values);

// True if a row-major array of `values.size()` elements has the shape (rows, cols).
bool has_shape(const std::vector<double>& values, std::uint64_t rows, std::uint64_t cols);

// Shape text "(rows, cols)" of a row-major array that should be (rows, cols): the expected shape
// when the element count fits, else the count laid out over `cols` columns (one row if it
// does not divide).
std::string shape_text(const std::vector<double>& values, std::uint64_t rows, std::uint64_t cols);

// True if a row-major mesh has the shape (rows, cols) and every row is bitwise the first one, as
// the radius mesh of an evenly spaced grid is: per-column values then stand for the whole mesh.
bool rows_repeat_first(const std::vector<double>& mesh, std::uint64_t rows, std::uint64_t cols);

}  // namespace rozude
