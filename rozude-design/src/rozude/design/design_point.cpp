// The design surrogate, formula by formula in its written order and grouping (the shadow-fraction
// regression's terms and constants are fitted values, kept to the last digit).
#include "rozude/design/design_point.hpp"

#include <cmath>

#include "rozude/base/constants.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::design {

namespace {
using constants::kPi;
using constants::kTwoPi;
constexpr double kBetaN = 2.97472;  // normalised beta, percent
// 2 mu0 [H/m], exact (a doubling).
constexpr double kTwoMu0 = 2.0 * constants::kVacuumPermeabilityHPerM;
constexpr double kTwoPiSquared = kTwoPi * kPi;               // plasma volume per R a^2
constexpr double kFourPiSquared = constants::kFourPi * kPi;  // first-wall area per R a
}  // namespace

DesignPoint evaluate_design(double r_m, double b_t, double ip_ma, double divertor_flux_cap_mw_m2,
                            double zeff_cap, double hts_peak_cap_t) {
    DesignPoint d;
    d.r_m = r_m;
    d.b_t = b_t;
    d.ip_ma = ip_ma;

    const double a = r_m / 3.0;  // minor radius at aspect ratio 3
    const double beta = ((ip_ma / (a * b_t)) * kBetaN) / 100.0;
    const double pressure_pa = ((b_t * b_t) * beta) / kTwoMu0;
    d.p_fus_mw = kTwoPiSquared * r_m * a * a * 2.5e-11 * pressure_pa * pressure_pa;
    const double lambda_mm = std::pow(b_t, -1.19) * 0.63;  // heat-flux width
    const double p_heat_mw = d.p_fus_mw * 0.2 + 50.0;      // alpha plus 50 MW auxiliary heating
    const double x = b_t * 0.6 + 12.0;
    d.q = d.p_fus_mw / 50.0;
    d.wall_load_mw_m2 = (0.8 * d.p_fus_mw) / (kFourPiSquared * r_m * a);
    d.div_load_baseline = ((p_heat_mw / (kTwoPi * r_m * lambda_mm * 0.001)) / x) * 0.0001;

    // Shadow-fraction regression in the heating power, the field and the radius.
    const double o = max_of(0.22 * b_t, 0.4);
    const double t1 = std::tanh((-70.0 + p_heat_mw) * 0.02);
    const double t2 = std::tanh((-1.3 + o) * 0.65);
    const double c1 = (-0.00024135033178771873 * r_m) + 0.05697139161198549;
    const double c2 = (o * -0.0023352533875437044) + c1;
    const double c3 = (o * 10.0) * 0.00036217007855476576;
    double s = (p_heat_mw * -6.16945482916233e-5) + c2;
    s = s + (-0.004912129963549095) + 0.16155273731656014 + 0.020567627621944414 +
        (-0.00022673685861264743) + c3;
    s = ((p_heat_mw / 10.0) * 0.0011767645885520982) + s;
    s = s + (-0.0003130454297512388) + 0.07682260696697751;
    s = (t1 * -0.18099692837559578) + s;
    s = (t2 * 0.2296279168453285) + s;
    d.shadow_fraction = min_of(0.85, max_of(0.0, s));

    d.div_load_optimized = max_of(((-0.58 * d.shadow_fraction) + 1.0) * d.div_load_baseline, 1e-6);
    d.b_peak_hts_t = 1.72 * b_t + 0.6;
    d.zeff_est = min_of(0.8, max_of(0.15, ((0.0035 * d.div_load_optimized) + 0.18) +
                                              (0.015 * max_of(1.6 - r_m, 0.0))));
    d.constraint_ok = (d.div_load_optimized <= divertor_flux_cap_mw_m2) &&
                      (d.zeff_est <= zeff_cap) && (d.b_peak_hts_t <= hts_peak_cap_t);
    d.beta_n_eff = kBetaN;
    d.cost = r_m * r_m * r_m * b_t;
    return d;
}

}  // namespace rozude::design
