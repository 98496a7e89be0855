// Native checks of the Jacobi pseudo-inverse: small matrices with known pseudo-inverses,
// rank deficiency, singular values under the cut-off and the stable order of equal eigenvalues.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "check.hpp"
#include "rozude/math/pinv.hpp"

using rozude::math::argsort_descending_diagonal;
using rozude::math::RowMatrix;
using rozude::math::svd_pseudo_inverse;
using rozude::math::svd_pseudo_inverse_into;

namespace {

RowMatrix matrix(std::size_t rows, std::size_t cols, std::vector<double> values) {
    RowMatrix m(rows, cols);
    m.values = std::move(values);
    return m;
}

bool near(const RowMatrix& got, const std::vector<double>& want, double tol) {
    if (got.values.size() != want.size()) {
        return false;
    }
    for (std::size_t i = 0; i < want.size(); ++i) {
        if (!(std::fabs(got.values[i] - want[i]) <= tol)) {
            return false;
        }
    }
    return true;
}

// A·P·A = A and P·A·P = P for a general full-rank tall matrix.
void check_penrose_conditions() {
    const RowMatrix a = matrix(4, 3, {2, -1, 0, 1, 3, 1, 0, 1, 4, 1, 0, -2});
    const RowMatrix p = svd_pseudo_inverse(a);
    CHECK(p.rows == 3 && p.cols == 4);
    // P·A should be the 3x3 identity for a matrix of full column rank.
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            double s = 0.0;
            for (std::size_t r = 0; r < 4; ++r) {
                s += p(i, r) * a(r, j);
            }
            CHECK(std::fabs(s - (i == j ? 1.0 : 0.0)) < 1e-12);
        }
    }
}

bool same_bits(const RowMatrix& a, const RowMatrix& b) {
    // An empty matrix may hold no buffer at all, which memcmp must not be given.
    return a.rows == b.rows && a.cols == b.cols && a.values.size() == b.values.size() &&
           (a.values.empty() ||
            std::memcmp(a.values.data(), b.values.data(), a.values.size() * sizeof(double)) == 0);
}

// Reproducible values in [-1, 1) without a library generator.
struct Lcg {
    std::uint64_t state;
    double next() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-52 - 1.0;
    }
};

// The lane path for eight columns against the plain routine, bit for bit: row counts around the
// lane width and the fit's sizes, and contents that reach every branch (rank loss, singular
// values between the two cut-offs, overflow to infinity, NaN, signed zeros, m < 8 where k < 8).
void check_into_matches_plain() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    enum class Fill { Random, Augmented, EqualColumns, TinyColumn, Huge, WithNan, WithInf, Zeros };
    const Fill fills[] = {Fill::Random, Fill::Augmented, Fill::EqualColumns, Fill::TinyColumn,
                          Fill::Huge,   Fill::WithNan,   Fill::WithInf,      Fill::Zeros};
    RowMatrix reused;  // one output across all cases, as the fit reuses it
    Lcg lcg{7};
    for (const std::size_t m : {0u, 1u, 3u, 7u, 8u, 9u, 12u, 17u, 208u}) {
        for (const Fill fill : fills) {
            RowMatrix a(m, 8);
            for (double& v : a.values) {
                v = lcg.next();
            }
            for (std::size_t r = 0; r < m; ++r) {
                switch (fill) {
                case Fill::Augmented:  // J over √λ·I, the fit's shape
                    if (m >= 8 && r >= m - 8) {
                        std::fill_n(&a(r, 0), 8, 0.0);
                        a(r, r - (m - 8)) = 1e-2;
                    }
                    break;
                case Fill::EqualColumns:  // rank loss: columns 2 and 5 equal, column 7 -0
                    a(r, 5) = a(r, 2);
                    a(r, 7) = -0.0;
                    break;
                case Fill::TinyColumn:  // a singular value between 1e-14 and 1e-12
                    a(r, 3) = 3e-13 * (r % 2 == 0 ? 1.0 : -1.0) / std::sqrt(double(m));
                    break;
                case Fill::Huge:
                    a(r, 1) *= 1e300;
                    break;
                case Fill::WithNan:
                    a(r / 2, 4) = nan;
                    break;
                case Fill::WithInf:
                    a(m - 1, 6) = -inf;
                    break;
                case Fill::Zeros:
                    std::fill_n(&a(r, 0), 8, r % 3 == 0 ? -0.0 : 0.0);
                    break;
                case Fill::Random:
                    break;
                }
            }
            svd_pseudo_inverse_into(a, reused);
            const bool same = same_bits(reused, svd_pseudo_inverse(a));
            CHECK(same);
            if (!same) {
                std::fprintf(stderr, "  m=%zu fill=%d\n", m, static_cast<int>(fill));
            }
        }
    }
    // Other widths go through the plain routine.
    const RowMatrix three = matrix(4, 3, {2, -1, 0, 1, 3, 1, 0, 1, 4, 1, 0, -2});
    svd_pseudo_inverse_into(three, reused);
    CHECK(same_bits(reused, svd_pseudo_inverse(three)));
}

}  // namespace

int main() {
    // Identity: no sweep runs and the result is the identity exactly.
    const RowMatrix id = matrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    CHECK(svd_pseudo_inverse(id).values == id.values);

    // One row [3, 4]: σ = 5 and the column [0.12, 0.16].
    const RowMatrix row = svd_pseudo_inverse(matrix(1, 2, {3, 4}));
    CHECK(row.rows == 2 && row.cols == 1);
    CHECK(near(row, {0.12, 0.16}, 1e-15));

    // Rank-deficient rows [1, 1], [2, 2]: the minimum-norm pseudo-inverse.
    CHECK(near(svd_pseudo_inverse(matrix(2, 2, {1, 1, 2, 2})), {0.1, 0.2, 0.1, 0.2}, 1e-15));

    // All-zero input and no rows give all-zero results of the transposed shape.
    const RowMatrix zero = svd_pseudo_inverse(RowMatrix(2, 3));
    CHECK(zero.rows == 3 && zero.cols == 2 && near(zero, std::vector<double>(6, 0.0), 0.0));
    const RowMatrix empty = svd_pseudo_inverse(RowMatrix(0, 4));
    CHECK(empty.rows == 4 && empty.cols == 0);

    // Singular values between 1e-14 and 1e-12 are dropped as if they were zero.
    const RowMatrix tiny = svd_pseudo_inverse(matrix(2, 2, {1, 0, 0, 5e-13}));
    CHECK(near(tiny, {1, 0, 0, 0}, 0.0));
    const RowMatrix kept = svd_pseudo_inverse(matrix(2, 2, {1, 0, 0, 2e-12}));
    CHECK(std::fabs(kept(1, 1) - 5e11) < 1.0);

    // Equal diagonal values keep ascending index order; larger ones move to the front.
    const RowMatrix diag = matrix(4, 4, {1, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 3});
    CHECK((argsort_descending_diagonal(diag) == std::vector<std::size_t>{1, 3, 0, 2}));
    const RowMatrix with_nan = matrix(3, 3, {1, 0, 0, 0, NAN, 0, 0, 0, 2});
    CHECK(argsort_descending_diagonal(with_nan).size() == 3);

    check_penrose_conditions();
    check_into_matches_plain();
    return rozude_test::finish("test_pinv");
}
