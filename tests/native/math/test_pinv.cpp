// Native checks of the Jacobi pseudo-inverse: small matrices with known pseudo-inverses,
// rank deficiency, singular values under the cut-off and the stable order of equal eigenvalues.
#include <cmath>
#include <vector>

#include "check.hpp"
#include "rozude/math/pinv.hpp"

using rozude::math::argsort_descending_diagonal;
using rozude::math::RowMatrix;
using rozude::math::svd_pseudo_inverse;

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
    return rozude_test::finish("test_pinv");
}
