// Design evaluation: a closed-form surrogate that rates a tokamak design point (major radius,
// toroidal field, plasma current) by fusion power, gain, wall and divertor loads with a
// regression for the divertor shadow fraction, peak coil field, impurity estimate and cost.
#pragma once

namespace rozude::design {

// The engineering caps of a design (and of every point of a scan).
inline constexpr double kDivertorFluxCapMwM2 = 45.0;
inline constexpr double kZeffCap = 0.4;
inline constexpr double kHtsPeakCapT = 21.0;

struct DesignPoint {
    double r_m = 0.0;                 // R, major radius (input)
    double b_t = 0.0;                 // B, toroidal field (input)
    double ip_ma = 0.0;               // Ip, plasma current (input)
    double p_fus_mw = 0.0;            // P_fus
    double q = 0.0;                   // Q = P_fus / 50
    double wall_load_mw_m2 = 0.0;     // Wall_Load
    double div_load_baseline = 0.0;   // Div_Load_Baseline, MW/m^2 without shadowing
    double shadow_fraction = 0.0;     // Shadow_Fraction, in [0, 0.85]
    double div_load_optimized = 0.0;  // Div_Load_Optimized, MW/m^2 with shadowing
    double b_peak_hts_t = 0.0;        // B_peak_HTS_T
    double zeff_est = 0.0;            // Zeff_Est, in [0.15, 0.8]
    bool constraint_ok = false;       // Constraint_OK: all three caps met
    double beta_n_eff = 0.0;          // beta_N_eff, always 2.97472
    double cost = 0.0;                // Cost = R^3 B
};

// Evaluates one design point; defined for every input (NaN and infinities follow the formulas,
// a comparison with NaN counts as a cap not met).
DesignPoint evaluate_design(double r_m, double b_t, double ip_ma, double divertor_flux_cap_mw_m2,
                            double zeff_cap, double hts_peak_cap_t);

}  // namespace rozude::design
