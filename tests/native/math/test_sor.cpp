// Native checks of the red-black SOR sweep, the residual maximum and the gradient against
// manufactured solutions of the discrete toroidal operator.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "check.hpp"
#include "rozude/math/gradient.hpp"
#include "rozude/math/sor.hpp"

namespace m = rozude::math;

namespace {

// An evenly spaced R-Z grid whose R mesh is one axis repeated row by row.
struct TestGrid {
    // Radii of the grid, one per column j: apply_operator and sample read r.values[j] directly,
    // and view.rr points into this vector's buffer.
    m::UniformAxis r;
    m::UniformAxis z;
    // A non-owning description passed to the solver routines; view.rr borrows r.values, so the
    // view is valid only while this TestGrid lives and r is left unchanged.
    m::StencilGrid view;

    TestGrid(std::size_t nr, std::size_t nz, double r0, double r1, double z0, double z1)
        : r(m::uniform_axis(nr, r0, r1)), z(m::uniform_axis(nz, z0, z1)) {
        view.nz = nz;
        view.nr = nr;
        view.dr = r.spacing;
        view.dz = z.spacing;
        view.rr = r.values.data();
        // Stride 0 makes every row read the same radii. split_residual_matches_row_major instead
        // sets a stride of nr over its own mesh, so that each row has different radii.
        view.rr_row_stride = 0;
        view.z_first = z.values.front();
        view.z_last = z.values.back();
    }
};

// Any smooth field would do here. The right-hand side is made from its samples by the discrete
// operator, so those samples solve the discrete system exactly, not only to truncation error.
double known_flux(double r, double z) { return r * r * std::sin(z) + r; }

// Discrete L applied to a field, interior only (border of the result stays 0).
std::vector<double> apply_operator(const std::vector<double>& psi, const TestGrid& g) {
    const std::size_t nz = g.view.nz;
    const std::size_t nr = g.view.nr;
    std::vector<double> out(nz * nr, 0.0);
    // This is the five-point stencil of ∂²/∂r² − (1/r)∂/∂r + ∂²/∂z². The inner neighbour j − 1
    // gets a + k and the outer one a − k, where k is the central first difference scaled by 1/r.
    const double a = 1.0 / (g.view.dr * g.view.dr);
    const double b = 1.0 / (g.view.dz * g.view.dz);
    // Rows 0 and nz − 1 and columns 0 and nr − 1 are skipped, so the border of out stays 0.
    for (std::size_t i = 1; i + 1 < nz; ++i) {
        for (std::size_t j = 1; j + 1 < nr; ++j) {
            const double rad = g.r.values[j];
            const double k = 1.0 / (2.0 * rad * g.view.dr);
            out[i * nr + j] = (a + k) * psi[i * nr + j - 1] + (a - k) * psi[i * nr + j + 1] +
                              b * (psi[(i - 1) * nr + j] + psi[(i + 1) * nr + j]) -
                              (2.0 * a + 2.0 * b) * psi[i * nr + j];
        }
    }
    return out;
}

std::vector<double> sample(const TestGrid& g) {
    std::vector<double> psi(g.view.nz * g.view.nr);
    for (std::size_t i = 0; i < g.view.nz; ++i) {
        for (std::size_t j = 0; j < g.view.nr; ++j) {
            psi[i * g.view.nr + j] = known_flux(g.r.values[j], g.z.values[i]);
        }
    }
    return psi;
}

// Known flux on the border, zeros inside.
std::vector<double> border_only(const std::vector<double>& exact, std::size_t nz, std::size_t nr) {
    std::vector<double> psi(nz * nr, 0.0);
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            if (i == 0 || j == 0 || i + 1 == nz || j + 1 == nr) psi[i * nr + j] = exact[i * nr + j];
        }
    }
    return psi;
}

bool border_identical(const std::vector<double>& a, const std::vector<double>& b, std::size_t nz,
                      std::size_t nr) {
    for (std::size_t i = 0; i < nz; ++i) {
        for (std::size_t j = 0; j < nr; ++j) {
            const bool border = i == 0 || j == 0 || i + 1 == nz || j + 1 == nr;
            // memcmp compares bits, so a border value rewritten as an equal number, such as -0 for
            // 0, still counts as a change.
            if (border && std::memcmp(&a[i * nr + j], &b[i * nr + j], sizeof(double)) != 0) {
                return false;
            }
        }
    }
    return true;
}

void sweeps_converge_to_manufactured_solution() {
    // 17 nodes over [1, 3] in r and [-1, 1] in z give dr = dz = 0.125.
    const TestGrid g(17, 17, 1.0, 3.0, -1.0, 1.0);
    const std::vector<double> exact = sample(g);
    const std::vector<double> rhs = apply_operator(exact, g);
    std::vector<double> psi = border_only(exact, 17, 17);
    const std::vector<double> start = psi;
    const m::ConstField rhs_view{rhs.data(), 17, 17};

    const double r0 = m::gs_residual_max(m::ConstField{psi.data(), 17, 17}, rhs_view, g.view);
    for (int k = 0; k < 400; ++k) {
        // These are 400 over-relaxed sweeps with ω = 1.7. The checks below ask that the residual
        // fall nine orders below r0 and that every node match exact within 1e-10.
        m::sor_red_black_sweep(m::Field{psi.data(), 17, 17}, rhs_view, g.view, 1.7);
    }
    const double r1 = m::gs_residual_max(m::ConstField{psi.data(), 17, 17}, rhs_view, g.view);
    double err = 0.0;
    for (std::size_t k = 0; k < psi.size(); ++k) err = std::max(err, std::fabs(psi[k] - exact[k]));
    CHECK(r0 > 1.0);
    CHECK(r1 < 1e-9 * r0);
    CHECK(err < 1e-10);
    CHECK(border_identical(psi, start, 17, 17));

    // The exact discrete solution is a fixed point up to rounding.
    std::vector<double> fixed = exact;
    // One plain Gauss-Seidel sweep (ω = 1) on the exact discrete solution may move nodes only by
    // rounding, under 1e-12.
    m::sor_red_black_sweep(m::Field{fixed.data(), 17, 17}, rhs_view, g.view, 1.0);
    double moved = 0.0;
    for (std::size_t k = 0; k < fixed.size(); ++k)
        moved = std::max(moved, std::fabs(fixed[k] - exact[k]));
    CHECK(moved < 1e-12);
    CHECK(m::gs_residual_max(m::ConstField{exact.data(), 17, 17}, rhs_view, g.view) < 1e-9);
}

void one_interior_node_is_red() {
    // 3 x 3: only node (1, 1) is interior; i + j even, so the red pass alone writes it.
    const TestGrid g(3, 3, 1.0, 2.0, 0.0, 1.0);
    std::vector<double> psi{1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<double> rhs(9, 0.5);
    m::sor_red_black_sweep(m::Field{psi.data(), 3, 3}, m::ConstField{rhs.data(), 3, 3}, g.view,
                           1.0);
    // Here dr = dz = 0.5, so a = b = 4 and k = 1/(2·1.5·0.5) ≈ 0.667. The neighbours are 2 above,
    // 8 below, 4 inside and 6 outside. So s = 40 + 6·(a − k) + 4·(a + k) − 0.5 ≈ 78.17, and over
    // gg = 16 the node becomes about 4.885.
    const double a = 1.0 / (g.view.dr * g.view.dr);
    const double b = 1.0 / (g.view.dz * g.view.dz);
    const double gg = 2.0 / (g.view.dz * g.view.dz) + 2.0 / (g.view.dr * g.view.dr);
    const double rad = g.r.values[1];
    const double k = 1.0 / ((rad + rad) * g.view.dr);
    double s = ((2.0 + 8.0) * b + 6.0 * (a - k)) + 4.0 * (a + k);
    s = s - 0.5;
    // The checked update is ω·(s/gg) + old·(1 − ω); with ω = 1 the old value 5 drops out. The
    // comparison below is exact, so this grouping must round as the sweep does.
    const double want = (s / gg) * 1.0 + 5.0 * (1.0 - 1.0);
    CHECK(psi[4] == want);
    for (std::size_t q = 0; q < 9; ++q) {
        if (q != 4) CHECK(psi[q] == static_cast<double>(q + 1));
    }
}

void thin_grids_and_omega_contract() {
    // Field{…, 2, 5} is 2 rows of 5 radii. With no interior row, the sweep must change nothing,
    // and the residual maximum over no nodes is 0.
    const TestGrid g(5, 2, 1.0, 2.0, 0.0, 1.0);
    std::vector<double> psi{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const std::vector<double> before = psi;
    const std::vector<double> rhs(10, 3.0);
    m::sor_red_black_sweep(m::Field{psi.data(), 2, 5}, m::ConstField{rhs.data(), 2, 5}, g.view,
                           1.5);
    CHECK(psi == before);
    CHECK(m::gs_residual_max(m::ConstField{psi.data(), 2, 5}, m::ConstField{rhs.data(), 2, 5},
                             g.view) == 0.0);

    const TestGrid g3(3, 3, 1.0, 2.0, 0.0, 1.0);
    std::vector<double> p3(9, 1.0);
    const std::vector<double> r3(9, 0.0);
    // These are values just outside [1, 2), plus NaN and infinity. p3 is checked unchanged after
    // each, so the refusal must come before any node is written.
    const double bad[] = {0.999, 2.0, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()};
    for (const double omega : bad) {
        bool thrown = false;
        try {
            m::sor_red_black_sweep(m::Field{p3.data(), 3, 3}, m::ConstField{r3.data(), 3, 3},
                                   g3.view, omega);
        } catch (const std::logic_error& e) {
            thrown = std::string(e.what()) == "omega must be finite and satisfy 1.0 <= omega < 2.0";
        }
        CHECK(thrown);
        CHECK(p3 == std::vector<double>(9, 1.0));
    }
}

void residual_passes_over_nan() {
    const TestGrid g(5, 5, 1.0, 2.0, 0.0, 1.0);
    std::vector<double> psi(25, 0.0);
    std::vector<double> rhs(25, 0.0);
    // With psi all zero, the expected 3 is the magnitude of the rhs at (2, 2). The NaN at (1, 1)
    // is passed over, and the 2 at (3, 3) is smaller.
    rhs[1 * 5 + 1] = std::numeric_limits<double>::quiet_NaN();
    rhs[2 * 5 + 2] = -3.0;
    rhs[3 * 5 + 3] = 2.0;
    CHECK(m::gs_residual_max(m::ConstField{psi.data(), 5, 5}, m::ConstField{rhs.data(), 5, 5},
                             g.view) == 3.0);
    // An infinite rhs is not passed over as NaN is; it makes the maximum infinite.
    rhs[3 * 5 + 2] = std::numeric_limits<double>::infinity();
    CHECK(std::isinf(m::gs_residual_max(m::ConstField{psi.data(), 5, 5},
                                        m::ConstField{rhs.data(), 5, 5}, g.view)));
}

// The residual maximum of a field stored by colour is that of the row-major field, NaN nodes
// passed over and an infinite one kept, on odd and even shapes and rows of differing radii.
void split_residual_matches_row_major() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::size_t nr;
        std::size_t nz;
        std::size_t poisoned;  // node given `poison` in rhs, or none
        double poison;
    };
    // Node 40 is row 2, column 6 of 17, and 3·16 + 7 and 2·30 + 11 are interior too. The 3 × 3
    // case poisons its only interior node. Node 0 given 1.0 is a border corner, meaning no poison,
    // and nr = 2 leaves no interior column.
    const Case cases[] = {{17, 9, 40, nan}, {16, 5, 3 * 16 + 7, inf}, {9, 12, 0, 1.0},
                          {3, 3, 4, nan},   {2, 6, 0, 1.0},           {30, 4, 2 * 30 + 11, -inf}};
    for (const Case& c : cases) {
        for (const bool uneven_rows : {false, true}) {
            TestGrid g(c.nr, c.nz, 1.0, 2.0, -1.0, 1.0);
            std::vector<double> mesh;
            if (uneven_rows) {
                for (std::size_t i = 0; i < c.nz; ++i) {
                    for (std::size_t j = 0; j < c.nr; ++j) {
                        // Radii shift by 0.001 per row, and a stride of nr makes row i read its
                        // own slice.
                        mesh.push_back(g.r.values[j] + 0.001 * static_cast<double>(i));
                    }
                }
                g.view.rr = mesh.data();
                g.view.rr_row_stride = c.nr;
            }
            std::vector<double> psi(c.nz * c.nr);
            std::vector<double> rhs(c.nz * c.nr);
            for (std::size_t n = 0; n < psi.size(); ++n) {
                psi[n] = std::sin(0.9 * static_cast<double>(n));
                rhs[n] = std::cos(0.4 * static_cast<double>(n)) * 50.0;
            }
            rhs[c.poisoned] = c.poison;
            const m::SplitLayout layout(c.nz, c.nr);
            m::AlignedValues split_psi(layout.size());
            m::AlignedValues split_rhs(layout.size());
            m::split_rows(psi.data(), layout, split_psi.data());
            m::split_rows(rhs.data(), layout, split_rhs.data());
            m::SplitWeights weights(g.view, layout, 1.0 / (g.view.dr * g.view.dr));
            const double row_major =
                m::gs_residual_max(m::ConstField{psi.data(), c.nz, c.nr},
                                   m::ConstField{rhs.data(), c.nz, c.nr}, g.view);
            const double by_colour =
                m::gs_residual_max(split_psi.data(), split_rhs.data(), layout, weights, g.view);
            // memcmp rather than ==, so two NaN results pass and any difference in the last bit
            // fails.
            CHECK(std::memcmp(&row_major, &by_colour, sizeof(double)) == 0);
        }
    }
}

void gradient_of_linear_and_small_fields() {
    // Field rows are z (p = 4, spacing dz) and columns are r (q = 5, spacing dr).
    const std::size_t p = 4;
    const std::size_t q = 5;
    const double dr = 0.25;
    const double dz = 0.5;
    std::vector<double> f(p * q);
    for (std::size_t i = 0; i < p; ++i) {
        for (std::size_t j = 0; j < q; ++j)
            f[i * q + j] =
                3.0 * (static_cast<double>(i) * dz) - 2.0 * (static_cast<double>(j) * dr);
    }
    const m::Gradient2D grad = m::gradient_2d(m::ConstField{f.data(), p, q}, dr, dz);
    bool exact = true;
    // f = 3z − 2r is linear, so central differences inside and one-sided ones at the edges both
    // give 3 and −2 at every node, up to rounding.
    for (std::size_t k = 0; k < p * q; ++k) {
        exact =
            exact && std::fabs(grad.d_dz[k] - 3.0) < 1e-14 && std::fabs(grad.d_dr[k] + 2.0) < 1e-14;
    }
    CHECK(exact);

    // Interior: central difference over twice the spacing (NumPy's gradient).
    std::vector<double> sq(p * q);
    for (std::size_t k = 0; k < p * q; ++k) sq[k] = static_cast<double>(k * k);
    const m::Gradient2D g2 = m::gradient_2d(m::ConstField{sq.data(), p, q}, dr, dz);
    // Node (1, 2) is interior in z: (sq[12] − sq[2]) / (0.5 + 0.5) = (144 − 4) / 1 = 140.
    CHECK(g2.d_dz[1 * q + 2] == (sq[2 * q + 2] - sq[0 * q + 2]) / (dz + dz));
    // Column 4 is the last, so the r derivative there is the backward difference (81 − 64) / 0.25
    // = 68.
    CHECK(g2.d_dr[1 * q + 4] == (sq[1 * q + 4] - sq[1 * q + 3]) / dr);

    // In a 2 × 2 field every node is an edge both ways, so both derivatives are one-sided. d_dz is
    // 2 − 1 and 10 − 4 per column; d_dr is 4 − 1 and 10 − 2 per row.
    const std::vector<double> two{1.0, 4.0, 2.0, 10.0};
    const m::Gradient2D g22 = m::gradient_2d(m::ConstField{two.data(), 2, 2}, 1.0, 1.0);
    CHECK(g22.d_dz == (std::vector<double>{1.0, 6.0, 1.0, 6.0}));
    CHECK(g22.d_dr == (std::vector<double>{3.0, 3.0, 8.0, 8.0}));
}

}  // namespace

int main() {
    sweeps_converge_to_manufactured_solution();
    one_interior_node_is_red();
    thin_grids_and_omega_contract();
    residual_passes_over_nan();
    split_residual_matches_row_major();
    gradient_of_linear_and_small_fields();
    return rozude_test::finish("test_sor");
}
