// One-group diffusion through a breeding blanket and the blanket's transport figures: the flux
// profile by a tridiagonal solve, the breeding integral over a toroidal shell, the closed-form
// breeding ratio and the attenuation of the flux across the slab.
#include "rozude/nuclear/blanket.hpp"

#include <array>
#include <cmath>
#include <cstddef>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/math/tridiag.hpp"

namespace rozude::nuclear {

namespace {

// The toroidal shell of the breeding integral: major radius 6.2 m, inner minor radius 2 m,
// elongation 1.7, cut into 24 radial, 72 poloidal and 48 toroidal cells.
constexpr int kRadialCells = 24;
constexpr int kPoloidalCells = 72;
constexpr int kToroidalCells = 48;
constexpr double kMajorRadiusM = 6.2;
constexpr double kInnerMinorRadiusM = 2.0;
constexpr double kElongation = 1.7;
constexpr double kDthetaRad = constants::kTwoPi / kPoloidalCells;
constexpr double kDphiRad = constants::kTwoPi / kToroidalCells;

// The cosines of the cell centres, the same for every call: the poloidal ones and the toroidal
// ripple factors (cos(phi) * 0.05) + 1, each computed once with the operands of the sum's terms.
struct ShellTables {
    std::array<double, kPoloidalCells> cos_theta;
    std::array<double, kToroidalCells> ripple;
};

const ShellTables& shell_tables() {
    static const ShellTables tables = [] {
        ShellTables t{};
        for (int j = 0; j < kPoloidalCells; ++j)
            t.cos_theta[j] = std::cos((static_cast<double>(j) + 0.5) * kDthetaRad);
        for (int k = 0; k < kToroidalCells; ++k)
            t.ripple[k] = (std::cos((static_cast<double>(k) + 0.5) * kDphiRad) * 0.05) + 1.0;
        return t;
    }();
    return tables;
}

// floor(s) as an index of the 100 reference points; a NaN gives 0 (s lies in [0, 99] otherwise,
// the bounds only make the read safe whatever it is).
std::size_t floor_index(double s) {
    const double f = std::floor(s);
    if (f >= 99.0) return 99;
    return f >= 1.0 ? static_cast<std::size_t>(f) : 0;
}

}  // namespace

BlanketSpec make_blanket(double thickness_cm, double enrichment) {
    BlanketSpec spec;
    spec.thickness_cm = thickness_cm;
    spec.n_cells = 100;
    spec.enrichment = min_of(1.0, max_of(0.0, enrichment));
    spec.dx = thickness_cm / 99.0;
    return spec;
}

BlanketSpec reference_blanket() { return make_blanket(80.0, 0.9); }

BlanketSolution blanket_diffusion(const BlanketSpec& spec, double incident) {
    const std::size_t n = static_cast<std::size_t>(spec.n_cells);
    const double sigma_b = 0.15 * spec.enrichment;  // breeding, per cm
    const double sigma_a = 0.02 + sigma_b;          // absorption, per cm
    const double diffusion_cm = 1.0 / (((sigma_a + 0.2) + 0.08) * 3.0);
    const double g = diffusion_cm / (spec.dx * spec.dx);

    // The interior points 1 .. n-2; the faces hold the boundary values.
    const std::size_t m = n - 2;
    std::vector<double> sub(m, -g);
    std::vector<double> diag(m, (g + g) + (sigma_a - 0.064));
    std::vector<double> sup(m, -g);
    std::vector<double> rhs(m, 0.0);
    sub[0] = 0.0;
    sup[m - 1] = 0.0;
    rhs[0] = g * incident;
    const std::vector<double> interior = math::solve_tridiagonal(sub, diag, sup, rhs);

    BlanketSolution out;
    out.flux.reserve(n);
    out.flux.push_back(incident);
    out.flux.insert(out.flux.end(), interior.begin(), interior.end());
    out.flux.push_back(0.0);

    out.breeding_rate.resize(n);
    for (std::size_t i = 0; i < n; ++i) out.breeding_rate[i] = out.flux[i] * sigma_b;

    double breeding = 0.0;  // trapezoid rule over the points
    for (std::size_t j = 1; j < n; ++j)
        breeding += ((out.breeding_rate[j - 1] + out.breeding_rate[j]) * 0.5) * spec.dx;
    const double current = (diffusion_cm * std::fabs(out.flux[0] - out.flux[1])) / spec.dx;
    out.tbr = breeding / max_of(current, 0.01 * incident);
    return out;
}

double breeding_integral(const BlanketSpec& spec, const std::vector<double>& reference_flux) {
    const ShellTables& tables = shell_tables();
    const double t_m = max_of(spec.thickness_cm * 0.01, 1e-9);  // NaN gives the floor
    const double dr = t_m / kRadialCells;
    const double g = 0.15 * spec.enrichment;

    double sum = 0.0;
    for (int i = 0; i < kRadialCells; ++i) {
        // The reference profile read at the cell's relative depth.
        const double depth = (static_cast<double>(i) + 0.5) * dr;
        const double s = min_of(1.0, depth / t_m) * 99.0;
        const std::size_t idx = floor_index(s);
        const std::size_t idx2 = idx + 1 < 99 ? idx + 1 : 99;
        const double frac = s - static_cast<double>(idx);
        const double local_flux = frac * reference_flux[idx2] + (1.0 - frac) * reference_flux[idx];
        const double r = depth + kInnerMinorRadiusM;
        const double volume = r * kElongation * dr * kDthetaRad * kDphiRad;
        for (int j = 0; j < kPoloidalCells; ++j) {
            const double ct = tables.cos_theta[j];
            const double shaping = max_of((ct * ct) * 0.4 + 0.6, 0.2) * local_flux;
            const double weight = max_of(r * ct + kMajorRadiusM, 0.1) * volume;
            // One running sum, k innermost: a chain of dependent additions whose order is the
            // result's definition, so it is neither split nor vectorised.
            for (int k = 0; k < kToroidalCells; ++k)
                sum += (((tables.ripple[k] * shaping) * g) * weight) * 1e6;
        }
    }
    return sum;
}

Result<TransportFigures> solve_transport(const BlanketSpec& spec, double incident_flux) {
    if (!(std::isfinite(incident_flux) && incident_flux > 0.0))
        return argument_refused("incident_flux must be finite and > 0, got " +
                                format_float(incident_flux));
    const BlanketSolution own = blanket_diffusion(spec, incident_flux);
    const BlanketSolution ref = blanket_diffusion(reference_blanket(), max_of(incident_flux, 1.0));

    const double s = breeding_integral(spec, ref.flux);
    const double ratio = min_of(
        2.0,
        max_of(0.5, ((1.0 - std::exp((spec.enrichment * spec.thickness_cm) / -80.0)) * 1.5) + 0.5));

    double flux_sum = -0.0;
    for (const double phi : own.flux) flux_sum += std::fabs(phi);
    const double attenuation =
        min_of(1.0, max_of(1e-12, (flux_sum / 100.0) / max_of(std::fabs(own.flux[0]), 1e-12)));

    const double s_floor = max_of(s, 0.0);  // a NaN sum gives 0
    return TransportFigures{ratio, 2.82e-12 * s_floor, attenuation, s_floor};
}

}  // namespace rozude::nuclear
