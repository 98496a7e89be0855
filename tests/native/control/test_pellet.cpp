// Native checks of the shattered-pellet model: the interpolation table at its ends, inside and on
// NaN, the refused cloud sizes, and a step that ablates into no bin (an empty radial grid).
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "check.hpp"
#include "rozude/control/pellet_ablation.hpp"

namespace {

using namespace rozude;
using namespace rozude::control;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void interpolation() {
    const std::vector<double> xs = {0.0, 0.25, 0.5, 1.0};
    const std::vector<double> ys = {4.0, 3.0, 1.0, -1.0};
    CHECK(interp_linear_sorted(0.3, {}, {}) == 0.0);
    CHECK(interp_linear_sorted(-1.0, xs, ys) == 4.0);
    CHECK(interp_linear_sorted(0.0, xs, ys) == 4.0);
    CHECK(interp_linear_sorted(7.0, xs, ys) == -1.0);
    CHECK(interp_linear_sorted(0.25, xs, ys) == 3.0);  // a knot: the upper interval from lo
    CHECK(interp_linear_sorted(0.375, xs, ys) == 2.0);
    CHECK(interp_linear_sorted(0.75, xs, ys) == 0.0);
    CHECK(std::isnan(interp_linear_sorted(kNaN, xs, ys)));
    // Equal abscissae: the spacing floor of 1e-30 keeps the quotient finite.
    const std::vector<double> flat = {0.0, 0.5, 0.5, 1.0};
    CHECK(std::isfinite(interp_linear_sorted(0.5, flat, ys)));
    const std::vector<double> one = {0.0};
    const std::vector<double> value = {2.5};
    CHECK(interp_linear_sorted(0.7, one, value) == 2.5);
}

void cloud_sizes() {
    for (const std::uint64_t n : {std::uint64_t{1} << 40, ~std::uint64_t{0}}) {
        CHECK(rozude_test::throws_bad_alloc(
            [&] { (void)SpiFragmentCloud::create(n, 0.01, 200.0, 0.1); }));
    }
    const auto c = SpiFragmentCloud::create(3, 0.01, 200.0, 0.1);
    CHECK(c.has_value() && c->x.size() == 3 && c->active.size() == 3);
    // The fragments start near (10, 0, 0) m and fly toward -x.
    for (std::size_t j = 0; j < 3; ++j)
        CHECK(std::fabs(c->x[j] - 10.0) < 1.0 && c->vx[j] < 0.0 && c->radius[j] > 0.0);
}

void empty_grid_ablates_into_no_bin() {
    auto c = SpiFragmentCloud::create(4, 0.01, 100.0, 0.1);
    const std::vector<double> ne = {1.0};
    const std::vector<double> cold = {0.0};
    const std::vector<double> hot = {500.0};
    CHECK(c->step(0.03, ne, cold, {}).has_value());  // into the plasma, no ablation
    const double before = c->total_mass();
    const auto dep = c->step(1e-3, ne, hot, {});
    CHECK(dep.has_value() && dep->empty() && c->total_mass() < before);
}

}  // namespace

int main() {
    interpolation();
    cloud_sizes();
    empty_grid_ablates_into_no_bin();
    return rozude_test::finish("test_pellet");
}
