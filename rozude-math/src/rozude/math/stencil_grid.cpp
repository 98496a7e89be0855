// Row-major 2-D views of grid fields and the geometry that the Grad-Shafranov stencil reads.
// Plain data only: the kernels of this library take these views, never a configuration.
#include "rozude/math/stencil_grid.hpp"

#include <algorithm>

namespace rozude::math {

RadialWeights::RadialWeights(const StencilGrid& grid, double a, double r_floor)
    : grid_(grid), a_(a), r_floor_(r_floor), outer_(grid.nr), inner_(grid.nr) {
    // With a row stride of 0 every row of the radius mesh is the same axis, so the weights are
    // filled once here and row() only hands out the pointers; otherwise each row() call refills
    // them for its row.
    if (grid.rr_row_stride == 0) fill(0);
}

void RadialWeights::row(std::size_t i, const double*& outer, const double*& inner) {
    // The pointers point into this object's own vectors, so with a nonzero stride the next call
    // overwrites what an earlier caller still holds.
    if (grid_.rr_row_stride != 0) fill(i);
    outer = outer_.data();
    inner = inner_.data();
}

void RadialWeights::fill(std::size_t i) {
    for (std::size_t j = 1; j + 1 < grid_.nr; ++j) {
        // Example: r = 2, dr = 0.5 and a = 4 give k = 1/(4 · 0.5) = 0.5, so outer = 3.5 and inner
        // = 4.5. Columns 0 and nr - 1 are never filled and keep the zeros the vectors were built
        // with.
        const double r = std::max(grid_.radius(i, j), r_floor_);
        const double k = 1.0 / ((r + r) * grid_.dr);
        outer_[j] = a_ - k;
        inner_[j] = a_ + k;
    }
}

SplitWeights::SplitWeights(const StencilGrid& grid, const SplitLayout& layout, double a,
                           double r_floor)
    : natural_(grid, a, r_floor), layout_(layout), by_row_(grid.rr_row_stride != 0),
      outer_(layout.stride + SplitLayout::slack, 0.0),
      inner_(layout.stride + SplitLayout::slack, 0.0) {
    // Same choice as in RadialWeights: with one shared radius axis the split row is formed once,
    // and row() refills it per row otherwise.
    if (!by_row_) fill(0);
}

void SplitWeights::fill(std::size_t i) {
    const double* outer = nullptr;
    const double* inner = nullptr;
    natural_.row(i, outer, inner);
    for (std::size_t j = 1; j + 1 < layout_.nr; ++j) {
        // column(j) sends even j to even_start + j/2 and odd j to odd_start + j/2, so j = 3 lands
        // at odd_start + 1.
        outer_[layout_.column(j)] = outer[j];
        inner_[layout_.column(j)] = inner[j];
    }
}

void split_rows(const double* natural, const SplitLayout& layout, double* split) {
    for (std::size_t i = 0; i < layout.nz; ++i) {
        double* row = split + i * layout.stride;
        // The row is zeroed first so the gaps between the parts and after them hold 0 rather than
        // leftover values.
        std::fill(row, row + layout.stride, 0.0);
        const double* from = natural + i * layout.nr;
        for (std::size_t j = 0; j < layout.nr; ++j) row[layout.column(j)] = from[j];
    }
}

void join_rows(const double* split, const SplitLayout& layout, double* natural) {
    for (std::size_t i = 0; i < layout.nz; ++i) {
        const double* row = split + i * layout.stride;
        double* to = natural + i * layout.nr;
        for (std::size_t j = 0; j < layout.nr; ++j) to[j] = row[layout.column(j)];
    }
}

UniformAxis uniform_axis(std::size_t n, double lo, double hi) {
    UniformAxis axis;
    const double step = n >= 2 ? (hi - lo) / static_cast<double>(n - 1) : 0.0;
    axis.values.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Each value is computed from its index rather than by adding step repeatedly, so rounding
        // does not build up along the axis; n = 1 gives just lo.
        axis.values[k] = static_cast<double>(k) * step + lo;
    }
    axis.spacing = n >= 2 ? axis.values[1] - axis.values[0] : hi - lo;
    return axis;
}

StencilGrid grid_on_axes(const UniformAxis& r, const UniformAxis& z) {
    StencilGrid grid;
    grid.nz = z.values.size();
    grid.nr = r.values.size();
    grid.dr = r.spacing;
    grid.dz = z.spacing;
    grid.rr = r.values.data();
    // A stride of 0 makes every row of the R mesh read the single R axis.
    grid.rr_row_stride = 0;
    // front() and back() need at least one value on the Z axis.
    grid.z_first = z.values.front();
    grid.z_last = z.values.back();
    return grid;
}

}  // namespace rozude::math
