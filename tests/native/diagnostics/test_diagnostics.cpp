// Native checks of the flux-loop sensors and the chord tomography: loop positions, linear-field
// readings, edge rules, refusals, and the sparse tomography products against a dense reference.
#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/diagnostics/sensors.hpp"
#include "rozude/diagnostics/tomography.hpp"

using namespace rozude::diagnostics;
using rozude::StridedMatrix;

namespace {

void check_sat_i64() {
    CHECK(rozude::sat_i64(NAN) == 0);
    CHECK(rozude::sat_i64(-2.9) == -2 && rozude::sat_i64(2.9) == 2);
    CHECK(rozude::sat_i64(1e300) == std::numeric_limits<std::int64_t>::max());
    CHECK(rozude::sat_i64(-INFINITY) == std::numeric_limits<std::int64_t>::min());
    CHECK(rozude::sat_i64(9223372036854774784.0) == 9223372036854774784);
}

StridedMatrix view_of(const std::vector<double>& values, std::size_t rows, std::size_t cols) {
    return {reinterpret_cast<const unsigned char*>(values.data()), rows, cols,
            static_cast<std::ptrdiff_t>(cols * sizeof(double)), sizeof(double)};
}

void check_sensors() {
    CHECK(std::fabs(flux_loop_position(0).r_m - 9.5) == 0.0);
    CHECK(std::fabs(flux_loop_position(5).r_m - 5.7110) < 5e-5);
    CHECK(std::fabs(flux_loop_position(9).z_m - 1.0369) < 5e-5);
    CHECK(flux_loop_position(19).z_m < 0.0 && flux_loop_position(19).z_m > -1e-14);

    // psi = 2R - 3Z + 1 on R 2..10 (nr 9), Z -7..7 (nz 15): readings reproduce the field.
    const std::size_t nr = 9;
    const std::size_t nz = 15;
    std::vector<double> psi(nr * nz);
    for (std::size_t iz = 0; iz < nz; ++iz) {
        for (std::size_t ir = 0; ir < nr; ++ir) {
            psi[iz * nr + ir] = 2.0 * (2.0 + static_cast<double>(ir)) -
                                3.0 * (-7.0 + static_cast<double>(iz)) + 1.0;
        }
    }
    auto readings = measure_magnetics(view_of(psi, nz, nr), nr, nz, 2.0, 10.0, -7.0, 7.0);
    CHECK(readings.has_value());
    for (std::size_t i = 0; i < FLUX_LOOP_COUNT; ++i) {
        const LoopPosition at = flux_loop_position(i);
        CHECK(std::fabs((*readings)[i] - (2.0 * at.r_m - 3.0 * at.z_m + 1.0)) < 1e-12);
    }

    // A transposed (column-major) view reads the same values through its strides.
    std::vector<double> transposed(nr * nz);
    for (std::size_t iz = 0; iz < nz; ++iz) {
        for (std::size_t ir = 0; ir < nr; ++ir) {
            transposed[ir * nz + iz] = psi[iz * nr + ir];
        }
    }
    const StridedMatrix strided{reinterpret_cast<const unsigned char*>(transposed.data()), nz, nr,
                                sizeof(double), static_cast<std::ptrdiff_t>(nz * sizeof(double))};
    auto same = measure_magnetics(strided, nr, nz, 2.0, 10.0, -7.0, 7.0);
    CHECK(*same == *readings);

    // nr = 1: every loop reads column 0 at its truncated row.
    std::vector<double> column(nz);
    for (std::size_t iz = 0; iz < nz; ++iz) {
        column[iz] = static_cast<double>(iz);
    }
    auto single = measure_magnetics(view_of(column, nz, 1), 1, nz, 2.0, 10.0, -7.0, 7.0);
    CHECK(single.has_value());
    for (std::size_t i = 0; i < FLUX_LOOP_COUNT; ++i) {
        const double fz = (flux_loop_position(i).z_m + 7.0) / 1.0;
        const auto iz = std::clamp<std::int64_t>(rozude::sat_i64(fz), 0, 14);
        CHECK((*single)[i] == static_cast<double>(iz));
    }

    auto zero = measure_magnetics(view_of(psi, nz, nr), 0, nz, 2.0, 10.0, -7.0, 7.0);
    CHECK(!zero && zero.error().is<rozude::ArgumentRefused>());
    CHECK_TEXT(zero.error().message(),
               "measure_magnetics requires nr >= 1 and nz >= 1, got nr=0, nz=15");
    auto shape = measure_magnetics(view_of(psi, nz, nr), nr, nz + 1, 2.0, 10.0, -7.0, 7.0);
    CHECK_TEXT(shape.error().message(),
               "measure_magnetics psi shape mismatch: expected (16, 9), got (15, 9)");
}

// Dense reference of the reconstruction: A as a dense matrix, G = AᵀA formed explicitly.
std::vector<double> dense_reconstruct(const Tomography& tomo, const std::vector<double>& b) {
    const auto n = static_cast<Eigen::Index>(tomo.pixel_count());
    const auto m = static_cast<Eigen::Index>(tomo.chord_count());
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(m, n);
    double s = 0.0;
    for (Eigen::Index j = 0; j < m; ++j) {
        for (const PixelWeight& e : tomo.geometry_row(static_cast<std::size_t>(j))) {
            a(j, static_cast<Eigen::Index>(e.pixel)) = e.length_m;
        }
        for (Eigen::Index p = 0; p < n; ++p) {
            s += a(j, p) * a(j, p);
        }
    }
    const Eigen::MatrixXd g = a.transpose() * a;
    const Eigen::VectorXd h = a.transpose() * Eigen::Map<const Eigen::VectorXd>(b.data(), m);
    const double lambda = tomo.lambda_reg();
    const double step = 1.0 / ((s + lambda) + 1e-10);
    Eigen::VectorXd x = Eigen::VectorXd::Zero(n);
    Eigen::VectorXd x_prev = x;
    for (int k = 0; k < 1000; ++k) {
        const double beta = k / (k + 3.0);
        const Eigen::VectorXd y = x + beta * (x - x_prev);
        const Eigen::VectorXd grad = (g * y + lambda * y) - h;
        x_prev = x;
        x = (y - step * grad).unaryExpr([](double v) { return v > 0.0 ? v : 0.0; });
    }
    return {x.data(), x.data() + n};
}

// The reconstruction as written, on a dense A: z = A·y summed over every pixel in ascending order,
// Aᵀz over every chord in ascending order, so non-finite values spread as a dense product spreads
// them. The kernel's sparse sums skip only zero elements, whose products leave a sum unchanged.
std::vector<double> plain_reconstruct(const Tomography& tomo, const std::vector<double>& b) {
    const std::size_t n = tomo.pixel_count();
    const std::size_t m = tomo.chord_count();
    std::vector<double> a(m * n, 0.0);
    double s = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        for (const PixelWeight& e : tomo.geometry_row(j)) a[j * n + e.pixel] = e.length_m;
        for (std::size_t p = 0; p < n; ++p) s += a[j * n + p] * a[j * n + p];
    }
    const auto transposed_times = [&](const std::vector<double>& z) {
        std::vector<double> out(n);
        for (std::size_t p = 0; p < n; ++p) {
            double sum = 0.0;
            for (std::size_t j = 0; j < m; ++j) sum += a[j * n + p] * z[j];
            out[p] = sum;
        }
        return out;
    };
    const std::vector<double> h = transposed_times(b);
    const double lambda = tomo.lambda_reg();
    const double step = 1.0 / ((s + lambda) + 1e-10);
    std::vector<double> x(n, 0.0), x_prev(n, 0.0), y(n), z(m);
    for (int k = 0; k < 1000; ++k) {
        const double beta = k / (k + 3.0);
        for (std::size_t p = 0; p < n; ++p) y[p] = x[p] + beta * (x[p] - x_prev[p]);
        for (std::size_t j = 0; j < m; ++j) {
            double sum = 0.0;
            for (std::size_t p = 0; p < n; ++p) sum += a[j * n + p] * y[p];
            z[j] = sum;
        }
        const std::vector<double> gy = transposed_times(z);
        x_prev = x;
        for (std::size_t p = 0; p < n; ++p) {
            const double v = y[p] - step * ((gy[p] + lambda * y[p]) - h[p]);
            x[p] = v > 0.0 ? v : 0.0;
        }
    }
    return x;
}

// The kernel's reconstruction (the iteration on the crossed pixels, and the whole-image one it
// hands over to once a value is not finite) against the plain one, bit for bit: grids around the
// lane width, pixels crossed by one to many chords, signals that keep every value finite or make
// some non-finite from the start, and a negative weight under which the iteration grows until,
// partway through, an extrapolated y overflows (at res 21 with huge signals first a chord sum of
// finite values).
void check_tomography_matches_plain() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<Chord> fan;  // a fan from an outboard port and one from the top
    for (int i = 0; i < 9; ++i) {
        const double angle = -0.6 + 0.15 * i;
        fan.push_back({9.0, 0.3, 9.0 - 6.0 * std::cos(angle), 0.3 + 6.0 * std::sin(angle)});
        fan.push_back({6.0, 5.0, 6.0 + 10.0 * std::sin(angle), 5.0 - 10.0 * std::cos(angle)});
    }
    fan.push_back({5.0, 0.0, 5.0, 0.0});    // a chord of length 0
    fan.push_back({20.0, 9.0, 21.0, 9.5});  // wholly outside
    struct Signals {
        const char* what;
        double scale;
        double special;  // put on chord 3 unless 0
    };
    const Signals signal_table[] = {
        {"ordinary", 1.0, 0.0}, {"negative", -1.0, 0.0},
        {"huge", 1e306, 0.0},   {"at the largest double", 1.7e308, 0.0},
        {"one NaN", 1.0, nan},  {"one infinity", 1.0, inf},
    };
    for (const std::uint64_t res : {4u, 5u, 7u, 8u, 9u, 16u, 21u}) {
        for (const double lambda : {0.1, 0.0, -0.5, inf}) {
            auto tomo = Tomography::create(fan, 4.0, 8.5, -4.5, 4.5, res, lambda);
            std::size_t non_zero = 0;
            for (std::size_t j = 0; j < tomo->chord_count(); ++j) {
                non_zero += tomo->geometry_row(j).size();
            }
            // The normal-matrix path (tiny grids) sums in Eigen's order and is checked above.
            CHECK(tomo->pixel_count() * tomo->pixel_count() > 2 * non_zero);
            for (const Signals& sig : signal_table) {
                std::vector<double> b(fan.size());
                for (std::size_t j = 0; j < b.size(); ++j) {
                    b[j] = sig.scale * (0.3 + 0.1 * static_cast<double>((j * 7) % 5));
                }
                if (sig.special != 0.0) b[3] = sig.special;
                const std::vector<double> got = *tomo->reconstruct(b);
                const std::vector<double> want = plain_reconstruct(*tomo, b);
                const bool same =
                    got.size() == want.size() &&
                    std::memcmp(got.data(), want.data(), got.size() * sizeof(double)) == 0;
                CHECK(same);
                if (!same) {
                    std::fprintf(stderr, "  res %llu, lambda %g, signals %s\n",
                                 static_cast<unsigned long long>(res), lambda, sig.what);
                }
            }
        }
    }
}

void check_tomography() {
    // A chord inside pixel (iz 1, ir 2) of a 4 x 4 grid over R 1..2, Z -1..1.
    const std::vector<Chord> inside{{1.70, -0.30, 1.72, -0.25}};
    auto one = Tomography::create(inside, 1.0, 2.0, -1.0, 1.0, 4, 0.1);
    CHECK(one.has_value());
    const auto row = one->geometry_row(0);
    CHECK(row.size() == 1 && row[0].pixel == 2 + 4 * 1);
    const double length = std::sqrt(0.05 * 0.05 + 0.02 * 0.02);
    CHECK(std::fabs(row[0].length_m - length) < 1e-15);

    const std::vector<Chord> chords{{1.0, -1.0, 2.0, 1.0},  {1.0, 0.3, 2.0, 0.3},
                                    {1.5, -1.0, 1.5, 1.0},  {1.0, 1.0, 2.0, -0.4},
                                    {1.2, -0.9, 1.9, -0.2}, {5.0, 5.0, 6.0, 6.0}};
    auto tomo = Tomography::create(chords, 1.0, 2.0, -1.0, 1.0, 6, 0.1);
    CHECK(tomo->geometry_row(5).empty());  // wholly outside the grid
    const std::vector<double> b{1.0, 0.5, -0.2, 2.0, 0.7, 9.0};
    const std::vector<double> x = *tomo->reconstruct(b);
    const std::vector<double> want = dense_reconstruct(*tomo, b);
    for (std::size_t p = 0; p < x.size(); ++p) {
        CHECK(x[p] >= 0.0);
        CHECK(std::fabs(x[p] - want[p]) <= 1e-12 * (1.0 + std::fabs(want[p])));
    }

    // A NaN signal reaches every pixel through the dense products and projects to zero.
    std::vector<double> with_nan = b;
    with_nan[1] = NAN;
    const std::vector<double> x_nan = *tomo->reconstruct(with_nan);
    for (double v : x_nan) {
        CHECK(v == 0.0);
    }
    for (double v : dense_reconstruct(*tomo, with_nan)) {
        CHECK(v == 0.0);
    }

    // Many chords on a tiny grid take the path that forms G; the result is the same.
    std::vector<Chord> many;
    std::vector<double> signals;
    for (int j = 0; j < 40; ++j) {
        many.push_back({1.0 + 0.02 * j, -1.0, 2.0 - 0.01 * j, 1.0});
        signals.push_back(0.1 * (j % 7));
    }
    auto small = Tomography::create(many, 1.0, 2.0, -1.0, 1.0, 2, 0.05);
    const std::vector<double> xs = *small->reconstruct(signals);
    const std::vector<double> ws = dense_reconstruct(*small, signals);
    for (std::size_t p = 0; p < xs.size(); ++p) {
        CHECK(std::fabs(xs[p] - ws[p]) <= 1e-12 * (1.0 + std::fabs(ws[p])));
    }

    auto bad_res = Tomography::create(chords, 1.0, 2.0, -1.0, 1.0, 1, 0.1);
    CHECK(!bad_res && bad_res.error().is<rozude::ArgumentRefused>());
    CHECK_TEXT(bad_res.error().message(), "Tomography res must be >= 2, got 1");
    std::string huge;
    try {
        (void)Tomography::create(chords, 1.0, 2.0, -1.0, 1.0, std::uint64_t{1} << 32, 0.1);
    } catch (const rozude::AllocationFailure& refused) {
        huge = refused.what();
    }
    CHECK_TEXT(huge, "Tomography with res 4294967296 and 6 chords does not fit in memory");
    CHECK_TEXT(tomo->reconstruct({}).error().message(), "Signal length 0 != chord count 6");
}

}  // namespace

// The tomography charges what its calls allocate (heap_peak.hpp): the geometry that the object
// keeps and the work of building it, and a reconstruction's work on the slots, or on the whole
// image from a non-finite signal on.
void tomography_charges_its_work() {
    std::vector<Chord> chords;
    for (int j = 0; j < 300; ++j) {
        const double t = static_cast<double>(j) / 300.0;
        chords.push_back({1.0 + t, -1.2, 3.0 - 0.5 * t, 1.1 - t});
    }
    std::optional<Tomography> tomography;
    {
        const rozude::CallBudget call;
        rozude_test::mark_heap();
        rozude::Result<Tomography> made = Tomography::create(chords, 1.0, 3.0, -1.0, 1.0, 40, 0.1);
        CHECK(made.has_value() && rozude_test::charges_match());
        if (!made) return;
        tomography.emplace(std::move(made).value());
    }
    std::vector<double> signals(chords.size(), 1.0);
    for (const double first : {1.0, std::numeric_limits<double>::infinity()}) {
        signals[0] = first;
        const rozude::CallBudget call;
        rozude_test::mark_heap();
        CHECK(tomography->reconstruct(signals).has_value() && rozude_test::charges_match());
    }
}

int main() {
    check_sat_i64();
    check_sensors();
    check_tomography();
    check_tomography_matches_plain();
    tomography_charges_its_work();
    return rozude_test::finish("test_diagnostics");
}
