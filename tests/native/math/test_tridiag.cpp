// Native tests of the Thomas solver: the closed forms for n = 1 and 2, the textbook system, and
// agreement with dense Gaussian elimination on diagonally dominant systems.
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/math/tridiag.hpp"

using rozude::math::solve_tridiagonal;

namespace {

// Dense Gaussian elimination with partial pivoting: an oracle independent of the band structure.
std::vector<double> dense_solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < n; ++r) {
            // Rows are swapped whole, so b follows its row, and f divides by the pivot just
            // brought up to row c.
            const double f = a[r][c] / a[c][c];
            for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    // i-- > 0 runs i from n − 1 down to 0 without the unsigned index wrapping past zero into the
    // loop.
    for (std::size_t i = n; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < n; ++k) s -= a[i][k] * x[k];
        x[i] = s / a[i][i];
    }
    return x;
}

void test_small_systems() {
    // n = 1: rhs / diag whatever the off-diagonals hold.
    CHECK(solve_tridiagonal(std::vector<double>{9.0}, std::vector<double>{4.0},
                            std::vector<double>{-3.0},
                            std::vector<double>{3.0}) == std::vector<double>{0.75});
    // n = 2: the closed form in the same operation order, bit for bit.
    const double s1 = 0.3, d0 = 2.0, d1 = 3.0, u0 = 0.7, f0 = 1.1, f1 = -0.4;
    // After dividing the first row by d0, x1 = (f1 − s1·f0/d0) / (d1 − s1·u0/d0) and x0 = f0/d0 −
    // (u0/d0)·x1. The values 123 and −55 sit outside the 2 × 2 matrix.
    const double x1 = (f1 - s1 * (f0 / d0)) / (d1 - (u0 / d0) * s1);
    const double x0 = f0 / d0 - (u0 / d0) * x1;
    const auto x = solve_tridiagonal(std::vector<double>{123.0, s1}, std::vector<double>{d0, d1},
                                     std::vector<double>{u0, -55.0}, std::vector<double>{f0, f1});
    CHECK(x[0] == x0 && x[1] == x1);
    // diag 2, off-diagonals -1, rhs 1.
    const auto t = solve_tridiagonal(std::vector<double>{-1, -1, -1}, std::vector<double>{2, 2, 2},
                                     std::vector<double>{-1, -1, -1}, std::vector<double>{1, 1, 1});
    CHECK(std::fabs(t[0] - 1.5) < 1e-15 && std::fabs(t[1] - 2.0) < 1e-15 &&
          std::fabs(t[2] - 1.5) < 1e-15);
    // A zero leading pivot spreads non-finite values, without error.
    const auto z = solve_tridiagonal(std::vector<double>{0, 1}, std::vector<double>{0, 1},
                                     std::vector<double>{1, 0}, std::vector<double>{1, 1});
    CHECK(!std::isfinite(z[0]) || !std::isfinite(z[1]));
}

void test_against_dense() {
    // Each system's off-diagonals come from sin and cos of the row index, so no two rows are
    // alike.
    for (std::size_t n : {3u, 10u, 50u, 98u}) {
        std::vector<double> sub(n), diag(n), sup(n), rhs(n);
        std::vector<std::vector<double>> dense(n, std::vector<double>(n, 0.0));
        for (std::size_t j = 0; j < n; ++j) {
            const double t = static_cast<double>(j);
            sub[j] = -0.5 - 0.3 * std::sin(t);
            sup[j] = -0.4 + 0.2 * std::cos(1.7 * t);
            // The diagonal exceeds the sum of the off-diagonal magnitudes by at least 2, so
            // elimination without pivoting stays stable and agrees with the pivoted oracle to
            // 1e-13.
            diag[j] = 2.0 + std::fabs(sub[j]) + std::fabs(sup[j]) + 0.1 * t;
            rhs[j] = std::sin(0.3 * t) + 1.0;
            dense[j][j] = diag[j];
            if (j > 0) dense[j][j - 1] = sub[j];
            if (j + 1 < n) dense[j][j + 1] = sup[j];
        }
        const auto x = solve_tridiagonal(sub, diag, sup, rhs);
        const auto oracle = dense_solve(dense, rhs);
        double worst = 0.0;
        for (std::size_t j = 0; j < n; ++j) worst = std::fmax(worst, std::fabs(x[j] - oracle[j]));
        CHECK(worst < 1e-13);
        // The unread corners do not matter.
        sub[0] = 1e300;
        sup[n - 1] = std::nan("");
        CHECK(solve_tridiagonal(sub, diag, sup, rhs) == x);
    }
}

void test_preconditions() {
    std::string what;
    try {
        (void)solve_tridiagonal({}, {}, {}, {});
    } catch (const std::logic_error& e) {
        what = e.what();
    }
    CHECK_TEXT(what, "System size must be > 0");
    what.clear();
    try {
        (void)solve_tridiagonal(std::vector<double>(2), std::vector<double>(3),
                                std::vector<double>(3), std::vector<double>(3));
    } catch (const std::logic_error& e) {
        what = e.what();
    }
    // Lengths are 2, 3, 3, 3, and the length of sub (2) is the one reported against 3.
    CHECK_TEXT(what, "assertion `left == right` failed\n  left: 2\n right: 3");
}

}  // namespace

int main() {
    test_small_systems();
    test_against_dense();
    test_preconditions();
    return rozude_test::finish("test_tridiag");
}
