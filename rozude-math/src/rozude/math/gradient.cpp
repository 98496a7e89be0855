// The two-axis gradient of a grid field: central differences inside, one-sided at the edges.
#include "rozude/math/gradient.hpp"

#include "rozude/math/lanes.hpp"

namespace rozude::math {

ROZUDE_LANE_KERNEL Gradient2D gradient_2d(ConstField field, double dr, double dz) {
    const std::size_t p = field.rows;
    const std::size_t q = field.cols;
    Gradient2D out{std::vector<double>(p * q), std::vector<double>(p * q)};
    const double two_dz = dz + dz;
    const double two_dr = dr + dr;
    for (std::size_t i = 0; i < p; ++i) {
        // Along Z: one-sided on the first and last row, central in between.
        const double* hi = field.row(i + 1 < p ? i + 1 : i);
        const double* lo = field.row(i > 0 ? i - 1 : i);
        const double step = (i == 0 || i + 1 == p) ? dz : two_dz;
        double* gz = out.d_dz.data() + i * q;
        std::size_t j = 0;
        for (; j + kLanes <= q; j += kLanes) {
            store_lanes(gz + j, (load_lanes(hi + j) - load_lanes(lo + j)) / step);
        }
        for (; j < q; ++j) gz[j] = (hi[j] - lo[j]) / step;

        // Along R: the same over the columns of the row.
        const double* f = field.row(i);
        double* gr = out.d_dr.data() + i * q;
        gr[0] = (f[1] - f[0]) / dr;
        j = 1;
        for (; j + kLanes < q; j += kLanes) {
            store_lanes(gr + j, (load_lanes(f + j + 1) - load_lanes(f + j - 1)) / two_dr);
        }
        for (; j + 1 < q; ++j) gr[j] = (f[j + 1] - f[j - 1]) / two_dr;
        gr[q - 1] = (f[q - 1] - f[q - 2]) / dr;
    }
    return out;
}

}  // namespace rozude::math
