// Row-major 2-D views of grid fields and the geometry that the Grad-Shafranov stencil reads.
// Plain data only: the kernels of this library take these views, never a configuration.
#pragma once

#include <cstddef>
#include <limits>
#include <new>
#include <vector>

namespace rozude::math {

// A row-major 2-D array view: element (i, j) at data[i * cols + j]. Holds no ownership.
template <class T>
struct View2D {
    T* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;

    T& operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    T* row(std::size_t i) const { return data + i * cols; }
    std::size_t size() const { return rows * cols; }
    operator View2D<const T>() const { return {data, rows, cols}; }
};

using Field = View2D<double>;
using ConstField = View2D<const double>;

inline Field field_of(std::vector<double>& values, std::size_t rows, std::size_t cols) {
    return {values.data(), rows, cols};
}
inline ConstField field_of(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
    return {values.data(), rows, cols};
}

// What the toroidal stencil needs of an R-Z grid: counts, spacings and the major radius per node.
// The radius of node (i, j) is rr[i * rr_row_stride + j]; a row stride of 0 lets one R axis
// stand for the whole mesh (every row of the mesh equals the axis).
struct StencilGrid {
    std::size_t nz = 0;
    std::size_t nr = 0;
    double dr = 0.0;
    double dz = 0.0;
    const double* rr = nullptr;
    std::size_t rr_row_stride = 0;
    double z_first = 0.0;  // first and last value of the Z axis (coarse levels span the same)
    double z_last = 0.0;

    double radius(std::size_t i, std::size_t j) const { return rr[i * rr_row_stride + j]; }
};

// The radial weights a - K (outer neighbour, column j + 1) and a + K (inner neighbour, column
// j - 1) of the interior columns of one row, with K = 1/((R + R) dr), a = 1/dr^2 and R the
// node's radius raised to r_floor (no floor by default). When every row of the radius mesh is
// the same axis (row stride 0) they are computed once per object instead of once per row; the
// values are the same either way.
class RadialWeights {
public:
    RadialWeights(const StencilGrid& grid, double a,
                  double r_floor = -std::numeric_limits<double>::infinity());

    // Weights of row i; the pointers stay valid until the next call.
    void row(std::size_t i, const double*& outer, const double*& inner);

private:
    void fill(std::size_t i);

    const StencilGrid& grid_;
    double a_;
    double r_floor_;
    std::vector<double> outer_;
    std::vector<double> inner_;
};

// An allocator whose blocks start on a 64-byte boundary (std::allocator gives 16 bytes), so that
// eight values from a multiple of eight lie in one cache line.
template <class T>
struct CacheLineAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{64};

    CacheLineAllocator() = default;
    template <class U>
    CacheLineAllocator(const CacheLineAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), kAlignment));
    }
    // The unsized form: clang offers the sized aligned one only with -fsized-deallocation.
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlignment); }
    template <class U>
    bool operator==(const CacheLineAllocator<U>&) const noexcept {
        return true;
    }
};

// Values of a field in an aligned block.
using AlignedValues = std::vector<double, CacheLineAllocator<double>>;

// The colour-split layout of an (nz, nr) field, in which the nodes of one colour of a red-black
// sweep are consecutive: each row holds its even columns (0, 2, 4, ...) at `even_start`, then its
// odd columns (1, 3, 5, ...) at `odd_start`. A node of one colour reads only nodes of the other, so
// the neighbours of consecutive nodes of a colour are consecutive values, read without shuffling.
// In a block from CacheLineAllocator every row starts on a cache line, and so do the interior
// columns of each colour (even column 2 at even_start + 1, odd column 1 at odd_start); the gaps
// between and after the parts hold whatever was put there (split_rows writes zeros).
struct SplitLayout {
    static constexpr std::size_t even_start = 7;
    // Values after the last row, so that a group of lanes that starts at a node of a part may
    // read past the end of its row (lanes whose results are dropped).
    static constexpr std::size_t slack = 8;

    std::size_t nz = 0;
    std::size_t nr = 0;
    std::size_t even_count = 0;  // (nr + 1) / 2
    std::size_t odd_count = 0;   // nr / 2
    std::size_t odd_start = 0;
    std::size_t stride = 0;  // values per row, a multiple of eight

    SplitLayout() = default;
    SplitLayout(std::size_t rows, std::size_t cols)
        : nz(rows), nr(cols), even_count((cols + 1) / 2), odd_count(cols / 2),
          odd_start(round_up(even_start + even_count)), stride(odd_start + round_up(odd_count)) {}

    // Offset of column j within a row, and of node (i, j).
    std::size_t column(std::size_t j) const {
        return (j & 1) != 0 ? odd_start + j / 2 : even_start + j / 2;
    }
    std::size_t index(std::size_t i, std::size_t j) const { return i * stride + column(j); }
    std::size_t size() const { return nz * stride + slack; }

private:
    static std::size_t round_up(std::size_t n) { return (n + 7) / 8 * 8; }
};

// The radial weights of RadialWeights in the positions of a split row (the interior columns; the
// others, and `slack` values after the row, hold 0), formed once when every row of the radius mesh
// is the same axis and row by row otherwise. The grid must outlive the object.
class SplitWeights {
public:
    SplitWeights(const StencilGrid& grid, const SplitLayout& layout, double a,
                 double r_floor = -std::numeric_limits<double>::infinity());

    // Weights of row i; the pointers stay valid until the next call.
    void row(std::size_t i, const double*& outer, const double*& inner) {
        if (by_row_) fill(i);
        outer = outer_.data();
        inner = inner_.data();
    }

private:
    void fill(std::size_t i);

    RadialWeights natural_;
    SplitLayout layout_;
    bool by_row_;
    AlignedValues outer_;
    AlignedValues inner_;
};

// Values waiting to be added, in row-major order, to a running sum: the next `left` values of a
// row stored in a split layout, from an even column on, so that they alternate between its even
// and its odd part. The additions wait on one another; a loop that takes a few of them with each
// group of its own work overlaps that wait.
struct PendingSum {
    const double* even = nullptr;
    const double* odd = nullptr;
    std::size_t left = 0;
    double sum = 0.0;

    // The next `count` (even) of them.
    [[gnu::always_inline]] void add(std::size_t count) {
        for (std::size_t q = 0; q < count / 2; ++q) {
            sum = sum + even[q];
            sum = sum + odd[q];
        }
        even += count / 2;
        odd += count / 2;
        left -= count;
    }
    // All that are left.
    [[gnu::always_inline]] void settle() {
        for (; left >= 2; left -= 2) {
            sum = sum + *even++;
            sum = sum + *odd++;
        }
        if (left == 1) {
            sum = sum + *even++;
            left = 0;
        }
    }
    // A row's changes, stored in the positions of a row of `layout`, after the last ones.
    [[gnu::always_inline]] void hand_over(const double* row, const SplitLayout& layout) {
        even = row + layout.even_start;
        odd = row + layout.odd_start;
        left = layout.nr;
    }
};

// Row-major values into the split layout (padding set to zero) and back.
void split_rows(const double* natural, const SplitLayout& layout, double* split);
void join_rows(const double* split, const SplitLayout& layout, double* natural);

// An evenly spaced axis of n points from lo towards hi: value k is k * step + lo with
// step = (hi - lo) / (n - 1), each computed from its index; the spacing is axis[1] - axis[0]
// (the whole span hi - lo when n < 2).
struct UniformAxis {
    std::vector<double> values;
    double spacing = 0.0;
};
UniformAxis uniform_axis(std::size_t n, double lo, double hi);

// The grid spanned by two uniform axes (each at least one point): every row of its R mesh is
// the R axis. The view points into `r`, which must outlive it.
StencilGrid grid_on_axes(const UniformAxis& r, const UniformAxis& z);
// The view would point into a temporary: refused at compile time.
StencilGrid grid_on_axes(UniformAxis&& r, const UniformAxis& z) = delete;
StencilGrid grid_on_axes(const UniformAxis& r, UniformAxis&& z) = delete;
StencilGrid grid_on_axes(UniformAxis&& r, UniformAxis&& z) = delete;

}  // namespace rozude::math
