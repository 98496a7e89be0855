// Native tests of the breeding blanket: the diffusion solve bit for bit against the Thomas
// recurrence written out on the slab's rows, the discrete equations it satisfies, the breeding
// integral's reading of the reference profile, and the refusal of bad incident fluxes.
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/nuclear/blanket.hpp"

using namespace rozude::nuclear;

namespace {

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

// The interior fluxes by u'_0 = u_0 / d_0, f'_0 = f_0 / d_0, m_j = d_j - u'_(j-1) s_j,
// u'_j = u_j / m_j, f'_j = (f_j - s_j f'_(j-1)) / m_j, x_i = f'_i - x_(i+1) u'_i, on rows built
// here from the slab's coefficients.
std::vector<double> thomas_on_slab(const BlanketSpec& spec, double incident) {
    const double sigma_a = 0.02 + 0.15 * spec.enrichment;
    const double d = 1.0 / (((sigma_a + 0.2) + 0.08) * 3.0);
    const double g = d / (spec.dx * spec.dx);
    const std::size_t n = 98;
    const double diag = (g + g) + (sigma_a - 0.064);
    std::vector<double> u(n), f(n), x(n);
    u[0] = -g / diag;
    f[0] = (g * incident) / diag;
    for (std::size_t j = 1; j < n; ++j) {
        const double m = diag - u[j - 1] * -g;
        if (j < n - 1) u[j] = -g / m;
        f[j] = (0.0 - -g * f[j - 1]) / m;
    }
    x[n - 1] = f[n - 1];
    for (std::size_t i = n - 1; i-- > 0;) x[i] = f[i] - x[i + 1] * u[i];
    return x;
}

void test_diffusion_is_the_thomas_recurrence() {
    for (const auto& [thickness, enrichment, incident] :
         {std::tuple{80.0, 0.6, 1e14}, std::tuple{80.0, 0.9, 1.0}, std::tuple{17.0, 0.1, 3.5},
          std::tuple{250.0, 1.0, 2e13}}) {
        const BlanketSpec spec = make_blanket(thickness, enrichment);
        const BlanketSolution sol = blanket_diffusion(spec, incident);
        const std::vector<double> interior = thomas_on_slab(spec, incident);
        CHECK(sol.flux.size() == 100 && sol.breeding_rate.size() == 100);
        CHECK(sol.flux[0] == incident && sol.flux[99] == 0.0);
        bool all_same = true;
        for (std::size_t i = 0; i < interior.size(); ++i)
            all_same = all_same && same_bits(sol.flux[i + 1], interior[i]);
        CHECK(all_same);
        for (std::size_t i = 0; i < 100; ++i)
            CHECK(sol.breeding_rate[i] == sol.flux[i] * (0.15 * spec.enrichment));
    }
}

// The profile satisfies -g phi_(i-1) + (2 g + Sigma_a - 0.064) phi_i - g phi_(i+1) = 0 at every
// interior point, and the breeding ratio is the trapezoid integral over the incoming current.
void test_diffusion_solves_the_slab() {
    const BlanketSpec spec = make_blanket(60.0, 0.7);
    const double incident = 5e13;
    const BlanketSolution sol = blanket_diffusion(spec, incident);
    const double sigma_b = 0.15 * 0.7;
    const double sigma_a = 0.02 + sigma_b;
    const double d = 1.0 / (((sigma_a + 0.2) + 0.08) * 3.0);
    const double g = d / (spec.dx * spec.dx);
    double worst = 0.0;
    for (std::size_t i = 1; i < 99; ++i) {
        const double r = -g * sol.flux[i - 1] + ((g + g) + (sigma_a - 0.064)) * sol.flux[i] -
                         g * sol.flux[i + 1];
        worst = std::fmax(worst, std::fabs(r) / (g * incident));
    }
    CHECK(worst < 1e-13);
    for (std::size_t i = 1; i < 100; ++i) CHECK(sol.flux[i] < sol.flux[i - 1]);

    double breeding = 0.0;
    for (std::size_t j = 1; j < 100; ++j)
        breeding += ((sol.breeding_rate[j - 1] + sol.breeding_rate[j]) * 0.5) * spec.dx;
    const double current = (d * std::fabs(sol.flux[0] - sol.flux[1])) / spec.dx;
    CHECK(sol.tbr == breeding / current);
}

void test_construction() {
    const BlanketSpec spec = make_blanket(80.0, 0.6);
    CHECK(spec.n_cells == 100 && spec.dx == 80.0 / 99.0 && spec.enrichment == 0.6);
    CHECK(make_blanket(80.0, 1.5).enrichment == 1.0);
    CHECK(same_bits(make_blanket(80.0, -0.2).enrichment, 0.0));
    CHECK(std::isnan(make_blanket(80.0, kNan).enrichment));
    CHECK(reference_blanket().dx == 0.8080808080808081 && reference_blanket().enrichment == 0.9);
}

// The shell reads the reference profile at relative depth: a constant profile gives S as the sum
// of the geometric weights alone, so doubling it doubles S exactly; a thickness whose depths are
// inf / inf reads at NaN and gives a NaN sum, which the figures report as 0.
void test_breeding_integral() {
    const BlanketSpec spec = make_blanket(80.0, 0.6);
    const std::vector<double> ones(100, 1.0), twos(100, 2.0);
    const double s1 = breeding_integral(spec, ones);
    CHECK(s1 > 0.0 && breeding_integral(spec, twos) == s1 * 2.0);
    CHECK(breeding_integral(make_blanket(80.0, 0.0), ones) == 0.0);
    CHECK(std::isnan(breeding_integral(make_blanket(kInf, 0.6), ones)));
    auto figures = solve_transport(make_blanket(kInf, 0.6), 1e14);
    CHECK(figures && std::get<3>(*figures) == 0.0 && std::get<1>(*figures) == 0.0);
    // A NaN thickness becomes the 1e-9 m floor: a vanishing shell, yet finite.
    const double tiny = breeding_integral(make_blanket(kNan, 0.6), ones);
    CHECK(tiny > 0.0 && tiny < 1e-6 * s1);
}

void test_refusals() {
    const BlanketSpec spec = make_blanket(80.0, 0.6);
    for (const auto& [flux, text] :
         {std::pair{0.0, "0"}, std::pair{-0.0, "-0"}, std::pair{-2.5, "-2.5"},
          std::pair{kNan, "NaN"}, std::pair{kInf, "inf"}, std::pair{-kInf, "-inf"}}) {
        auto result = solve_transport(spec, flux);
        CHECK(!result);
        if (!result)
            CHECK_TEXT(result.error().message(),
                       std::string("incident_flux must be finite and > 0, got ") + text);
    }
    CHECK(solve_transport(spec, 5e-324).has_value());
}

}  // namespace

int main() {
    test_diffusion_is_the_thomas_recurrence();
    test_diffusion_solves_the_slab();
    test_construction();
    test_breeding_integral();
    test_refusals();
    return rozude_test::finish("test_blanket");
}
