// Plant-model scalings and the radius scan, each formula in its written grouping.
#include "rozude/design/plant.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::design {

namespace {
constexpr double kFourPiSquared = constants::kFourPi * constants::kPi;  // first-wall area per R a
constexpr double kHoursPerYear = 8760.0;
constexpr double kScanCapacityFactor = 0.85;
}  // namespace

std::string radius_scan_refusal(std::uint64_t steps) {
    return "a radius scan of " + std::to_string(steps) + " steps cannot be held in memory";
}

double PlantModel::wall_loading(double p_neutron, double r, double a, double kappa) const {
    const double elongation = max_of(std::sqrt((kappa * kappa + 1.0) * 0.5), 1e-9);
    return max_of(p_neutron, 0.0) /
           (elongation * (max_of(a, 1e-9) * (max_of(r, 1e-9) * kFourPiSquared)));
}

double PlantModel::aries_cost_scaling(double c0, double r, double b) const {
    return std::pow(max_of(b, 0.0), 0.8) * (std::pow(max_of(r, 0.0), 2.5) * max_of(c0, 0.0));
}

double PlantModel::cost_of_electricity(double capital_annuity, double o_and_m, double p_net,
                                       double cf) const {
    // Ordered comparisons: a NaN power or capacity factor goes on to the division.
    if (p_net <= 0.0 || cf <= 0.0) return std::numeric_limits<double>::infinity();
    return max_of(capital_annuity + o_and_m, 0.0) / ((p_net * cf) * kHoursPerYear);
}

double PlantModel::tritium_breeding_ratio(double n_li6, double sigma_li6, double neutron_flux,
                                          double blanket_vol) const {
    // Without lithium-6, cross-section or volume nothing is bred beyond the ratio's base of 1.
    const double n = max_of(n_li6, 0.0);
    if (n == 0.0) return 1.0;
    const double s = max_of(sigma_li6, 0.0);
    if (s == 0.0) return 1.0;
    const double volume = max_of(blanket_vol, 0.0);
    if (volume == 0.0) return 1.0;
    const double phi = max_of(neutron_flux, 0.0);

    const double length = max_of(std::cbrt(volume), 1e-9);  // the blanket's characteristic length
    const double capture = 1.0 - std::exp(-length * (n * s));
    const double flux_factor = 0.8 + 0.2 * (1.0 - std::exp(phi / -1e14));
    return (0.15 * capture) * flux_factor + 1.0;
}

Result<std::vector<PlantScanPoint>> PlantModel::scan_radius(double r_min, double r_max,
                                                            std::uint64_t steps,
                                                            Interrupt& stop) const {
    std::vector<PlantScanPoint> rows;
    reserve_or_refuse(rows, steps, [&] { return radius_scan_refusal(steps); });
    if (steps == 0) return rows;

    const double h = steps == 1 ? 0.0 : (r_max - r_min) / static_cast<double>(steps - 1);
    for (std::uint64_t j = 0; j < steps; ++j) {
        if (stop.poll(8)) return interrupted();
        const double r = static_cast<double>(j) * h + r_min;
        // 12 T at 2 m, falling by 0.55 T per metre, within [4, 12] T.
        const double b_t = min_of(12.0, max_of(4.0, 12.0 - 0.55 * (r - 2.0)));
        // 250 MW at 2.5 m scaled with R^2, within [200, 2000] MW.
        const double p_net = min_of(2000.0, max_of(200.0, ((r / 2.5) * (r / 2.5)) * 250.0));
        const double capital =
            (std::pow(max_of(b_t, 0.0), 0.8) * (std::pow(max_of(r, 0.0), 2.5) * 0.02)) * 1e9;
        // A 10 % annuity plus 4 % operation and maintenance per year.
        const double coe = max_of(capital * 0.1 + capital * 0.04, 0.0) /
                           ((p_net * kScanCapacityFactor) * kHoursPerYear);
        rows.emplace_back(r, b_t, p_net, kScanCapacityFactor, capital, coe);
    }
    return rows;
}

}  // namespace rozude::design
