// The plant model: closed-form power-plant scalings (neutron wall loading, capital cost, cost of
// electricity, a saturating tritium breeding ratio) and a scan over the major radius.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::design {

// One row of a radius scan: (R m, B_T T, P_net MW, capacity factor, capital cost, COE).
using PlantScanPoint = std::tuple<double, double, double, double, double, double>;

// "a radius scan of N steps cannot be held in memory".
std::string radius_scan_refusal(std::uint64_t steps);

// Stateless: every method is a pure function of its arguments, defined for every value (NaN and
// infinities follow the formulas).
struct PlantModel {
    // Neutron power over the first wall 4 pi^2 R a of an elliptical torus with the elongation
    // factor sqrt((1 + kappa^2) / 2), MW/m^2.
    double wall_loading(double p_neutron, double r, double a, double kappa) const;

    // ARIES-like capital cost c0 R^2.5 B^0.8.
    double aries_cost_scaling(double c0, double r, double b) const;

    // Yearly costs over the energy of a year, per MWh; infinite without power or availability.
    double cost_of_electricity(double capital_annuity, double o_and_m, double p_net,
                               double cf) const;

    // Breeding ratio in [1, 1.15], rising with the optical thickness of the blanket and
    // saturating in the flux on the scale 1e14.
    double tritium_breeding_ratio(double n_li6, double sigma_li6, double neutron_flux,
                                  double blanket_vol) const;

    // `steps` rows at radii spaced evenly from r_min to r_max (r_min alone for one step). A count
    // whose rows cannot be held in memory throws AllocationFailure (radius_scan_refusal).
    Result<std::vector<PlantScanPoint>> scan_radius(double r_min, double r_max, std::uint64_t steps,
                                                    Interrupt& stop = Interrupt::never()) const;
};

}  // namespace rozude::design
