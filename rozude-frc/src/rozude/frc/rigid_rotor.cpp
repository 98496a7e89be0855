// The rigid-rotor closure and the diagnostics of an FRC equilibrium, in the order the record's
// figures depend on one another.
#include "rozude/frc/rigid_rotor.hpp"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/frc/grid_pass.hpp"
#include "rozude/frc/profiles.hpp"

namespace rozude::frc {

namespace {

// Relative error of a measured figure against its analytic expectation x.
double relative_error(double a, double x, double tolerance) {
    return std::fabs(a - x) / std::fmax(std::fabs(x), tolerance);
}

// The inner profile of any profile on the grid: the first m points (those up to the separatrix,
// walking out from the axis) and, when the separatrix lies beyond the last of them, the
// interpolated point at r_s. Every profile on the grid is cut the same way, so the cut is found
// once; a profile's inner values are read through it without copying.
struct InnerCut {
    std::size_t m = 0;
    bool closed = false;
    double x = 0.0;
    Bracket at_x;

    std::size_t size() const { return m + (closed ? 1 : 0); }
    double radius(Profile rho, std::size_t k) const { return k < m ? rho[k] : x; }
    double value(Profile values, std::size_t k) const {
        return k < m ? values[k] : apply_bracket(at_x, values);
    }
    // The same for a profile given point by point, value_at(i) being its value at grid index i.
    template <class At>
    double value_of(At value_at, std::size_t k) const {
        if (k < m) return value_at(k);
        if (!at_x.interior) return value_at(at_x.k);
        const double below = value_at(at_x.k - 1);
        return at_x.t * (value_at(at_x.k) - below) + below;
    }
};

Result<InnerCut> inner_cut(Profile rho, std::size_t profile_length, double x) {
    if (rho.empty() || rho.size() != profile_length)
        return frc_error("rho and value profiles must have matching non-empty lengths");
    InnerCut cut;
    cut.x = x;
    // The walk from the axis while x >= rho_m, by bisection on the solver's sorted grid.
    cut.m = static_cast<std::size_t>(std::upper_bound(rho.begin(), rho.end(), x) - rho.begin());
    if (cut.m == 0) return frc_error("rho_grid must contain points below R_s");
    cut.closed = x > rho[cut.m - 1];
    cut.at_x = find_bracket_sorted(rho, x);
    return cut;
}

// dB_z/dr at a bracket's radius: the derivative at the bracket's two points interpolated, as
// interp_profile(rho, nonuniform_gradient(rho, b_z), r) gives it.
double gradient_at(Profile rho, Profile b_z, const Bracket& at) {
    const std::size_t n = rho.size();
    auto derivative = [&](std::size_t i) {
        if (i == 0) return gradient_first(rho, b_z);
        if (i == n - 1) return gradient_last(rho, b_z);
        return gradient_interior(rho[i] - rho[i - 1], rho[i + 1] - rho[i], b_z[i - 1], b_z[i],
                                 b_z[i + 1]);
    };
    if (!at.interior) return derivative(at.k);
    const double below = derivative(at.k - 1);
    return at.t * (derivative(at.k) - below) + below;
}

// R_null: the first pair of neighbours whose sign bits differ (+0 and -0 differ), interpolated
// linearly; without a sign change the radius of the smallest |B_z|.
double field_null_radius(Profile rho, Profile b_z) {
    for (std::size_t k = 0; k + 1 < b_z.size(); ++k) {
        const double b0 = b_z[k];
        const double b1 = b_z[k + 1];
        if (std::signbit(b0) == std::signbit(b1)) continue;
        if (b1 == b0) return rho[k];  // a pair of opposite zeros
        const double t = (-b0) / (b1 - b0);
        return (rho[k + 1] - rho[k]) * t + rho[k];
    }
    double best = std::numeric_limits<double>::infinity();
    std::size_t j = 0;
    for (std::size_t i = 0; i < b_z.size(); ++i) {
        const double a = std::fabs(b_z[i]);
        if (a < best) {
            best = a;
            j = i;
        }
    }
    return rho[j];
}

// The first grid index nearest to r (strictly closer replaces; a NaN distance never does).
std::uint64_t nearest_index(Profile rho, double r) {
    double best = std::numeric_limits<double>::infinity();
    std::uint64_t j = 0;
    for (std::size_t i = 0; i < rho.size(); ++i) {
        const double d = std::fabs(rho[i] - r);
        if (d < best) {
            best = d;
            j = i;
        }
    }
    return j;
}

// The field reverses when the last point inside r_s and the first point outside it carry finite
// fields of opposite signs; a point exactly at r_s is on neither side.
bool field_reverses(Profile rho, Profile b_z, double r_s) {
    // The walks from the axis (to the first radius not below r_s, to the first above it), by
    // bisection on the solver's sorted grid.
    const auto inside_end =
        static_cast<std::size_t>(std::lower_bound(rho.begin(), rho.end(), r_s) - rho.begin());
    const auto outside =
        static_cast<std::size_t>(std::upper_bound(rho.begin(), rho.end(), r_s) - rho.begin());
    if (inside_end == 0 || outside == rho.size()) return false;
    const double b_in = b_z[inside_end - 1];
    const double b_out = b_z[outside];
    return std::isfinite(b_in) && std::isfinite(b_out) && b_in * b_out < 0.0;
}

// The solver hands over profiles of its validated grid; anything else is refused before a point
// is read.
Result<void> check_sheet(const SheetProfiles& sheet) {
    const std::size_t n = sheet.rho.size();
    if (n < 4) return frc_error("rho_grid must contain at least four points");
    for (const auto* v : {&sheet.psi, &sheet.B_z, &sheet.J_theta, &sheet.p, &sheet.dBz_dr_analytic})
        if (v->size() != n)
            return frc_error("rho and value profiles must have matching non-empty lengths");
    return {};
}

// What every figure of the equilibrium reads: the sheet's profiles, the inputs' scalars in the
// groupings of their formulas, and where the separatrix falls on the grid.
struct Diagnosis {
    FrcInputs inputs;
    double tolerance = 0.0;
    Profile rho, psi, b_z, j_theta, p;
    double p_ext = 0.0;             // B_ext^2 / (2 mu0)
    double thermal_energy_j = 0.0;  // (T_i + T_e) e
    double ion_momentum = 0.0;      // sqrt((T_i 2 m_i) e), the thermal ion momentum
    Bracket at_r_s;                 // the grid's segment holding r_s
    double span = 0.0;              // psi(r_s) - psi_0
    InnerCut cut;                   // the profiles inside r_s
};

// Places the separatrix on the grid and sets the flux at the axis and at r_s, the scale of the
// normalised flux (0 on the axis, 1 at the separatrix). Without a flux span across the separatrix
// there is no equilibrium to diagnose.
Result<Diagnosis> locate_separatrix(const FrcInputs& inputs, const SheetProfiles& sheet,
                                    double tolerance, FrcEquilibrium& eq) {
    Diagnosis d;
    d.inputs = inputs;
    d.tolerance = tolerance;
    d.rho = sheet.rho;
    d.psi = sheet.psi;
    d.b_z = sheet.B_z;
    d.j_theta = sheet.J_theta;
    d.p = sheet.p;
    d.p_ext = (inputs.b_ext * inputs.b_ext) / kTwoMu0;
    d.thermal_energy_j = (inputs.t_i_ev + inputs.t_e_ev) * kElementaryChargeC;
    d.ion_momentum = std::sqrt((inputs.t_i_ev * kTwoIonMassKg) * kElementaryChargeC);
    d.at_r_s = find_bracket_sorted(d.rho, inputs.r_s);

    eq.psi_axis_Wb = d.psi[0];
    eq.psi_separatrix_Wb = apply_bracket(d.at_r_s, d.psi);
    d.span = eq.psi_separatrix_Wb - eq.psi_axis_Wb;
    if (tolerance >= std::fabs(d.span)) return frc_error("psi separatrix span must be non-zero");
    // Every profile is cut at r_s the same way (the cut of psi_normalized is the first one made).
    auto cut = inner_cut(d.rho, d.rho.size(), inputs.r_s);
    if (!cut) return cut.failure();
    d.cut = *cut;
    return d;
}

// Every derived profile of the record, their largest magnitudes and the integrals in one pass over
// the grid (the analytic field gradient is read where its pressure gradient is written), then
// B_theta's zeros.
Result<PassFigures> derive_profiles(const Diagnosis& d, std::vector<double>& dbz_dr_analytic,
                                    FrcEquilibrium& eq, Interrupt& stop) {
    const std::size_t n = d.rho.size();
    eq.pressure_gradient_analytic_Pa_m = std::move(dbz_dr_analytic);
    const std::array<std::vector<double>*, 10> grown = {&eq.psi_normalized,
                                                        &eq.density_m3,
                                                        &eq.beta,
                                                        &eq.pressure_balance_residual,
                                                        &eq.pressure_gradient_residual,
                                                        &eq.flux_derivative_residual,
                                                        &eq.ampere_residual,
                                                        &eq.force_balance_residual,
                                                        &eq.centrifugal_source_Pa_m,
                                                        &eq.rotation_force_balance_residual};
    // The derived profiles and B_theta, charged to the call before the first is allocated.
    charge_or_refuse<double>(std::uint64_t{grown.size() + 1} * n,
                             [n] { return equilibrium_refusal(n); });
    for (std::vector<double>* v : grown) v->reserve(n);
    const PassInputs in{d.rho,
                        d.psi,
                        d.b_z,
                        d.j_theta,
                        d.p,
                        eq.pressure_gradient_analytic_Pa_m,
                        d.psi[0],
                        d.span,
                        d.thermal_energy_j,
                        std::fmax(d.p_ext, d.tolerance),
                        d.p_ext,
                        d.inputs.theta_dot,
                        d.ion_momentum,
                        d.cut.m};
    const PassProfiles out{grown,
                           eq.ampere_residual.data(),
                           eq.psi_normalized.data(),
                           eq.flux_derivative_residual.data(),
                           eq.density_m3.data(),
                           eq.beta.data(),
                           eq.pressure_balance_residual.data(),
                           eq.pressure_gradient_analytic_Pa_m.data(),
                           eq.pressure_gradient_residual.data(),
                           eq.force_balance_residual.data(),
                           eq.centrifugal_source_Pa_m.data(),
                           eq.rotation_force_balance_residual.data()};
    const PassFigures f = profile_pass(in, out, d.tolerance, stop);
    if (f.interrupted) return interrupted();
    if (!resize_in_blocks(eq.B_theta, n, stop)) return interrupted();
    return f;
}

// The scale of each residual: it starts at the tolerance and takes fmax of its terms.
struct ResidualScales {
    double ampere, flux, balance, gradient, force, rotation;
};

ResidualScales residual_scales(const PassFigures& f, double p_ext, double tolerance) {
    auto scale = [tolerance](std::initializer_list<double> terms) {
        double s = tolerance;
        for (double t : terms) s = std::fmax(s, t);
        return s;
    };
    return {scale({f[Peak::bz_gradient], f[Peak::j_theta] * kMu0}),
            scale({f[Peak::r_bz], f[Peak::psi_gradient]}),
            scale({f[Peak::pressure], p_ext}),
            scale({f[Peak::pressure_gradient], f[Peak::pressure_gradient_analytic]}),
            scale({f[Peak::pressure_gradient], f[Peak::j_bz]}),
            scale({f[Peak::pressure_gradient], f[Peak::j_bz], f[Peak::centrifugal]})};
}

// The residual norms: each residual profile's largest and root-mean-square value over its scale.
Result<void> residual_norms(const ResidualScales& s, const PassFigures& f, FrcEquilibrium& eq,
                            Interrupt& stop) {
    const std::size_t n = eq.ampere_residual.size();
    const std::array<double, 6> squares =
        scaled_sums_of_squares({{{eq.ampere_residual.data(), s.ampere},
                                 {eq.flux_derivative_residual.data(), s.flux},
                                 {eq.pressure_balance_residual.data(), s.balance},
                                 {eq.pressure_gradient_residual.data(), s.gradient},
                                 {eq.force_balance_residual.data(), s.force},
                                 {eq.rotation_force_balance_residual.data(), s.rotation}}},
                               n, stop);
    if (stop.stopped()) return interrupted();
    const double points = static_cast<double>(n);
    auto l2 = [points](double sum_of_squares) { return std::sqrt(sum_of_squares / points); };
    eq.ampere_residual_linf = f[Peak::ampere] / s.ampere;
    eq.ampere_residual_l2 = l2(squares[0]);
    eq.flux_derivative_residual_linf = f[Peak::flux_derivative] / s.flux;
    eq.flux_derivative_residual_l2 = l2(squares[1]);
    eq.pressure_balance_residual_linf = f[Peak::pressure_balance] / s.balance;
    eq.pressure_balance_residual_l2 = l2(squares[2]);
    eq.pressure_gradient_residual_linf = f[Peak::pressure_gradient_residual] / s.gradient;
    eq.pressure_gradient_residual_l2 = l2(squares[3]);
    eq.force_balance_residual_linf = f[Peak::force_balance] / s.force;
    eq.force_balance_residual_l2 = l2(squares[4]);
    eq.rotation_force_balance_residual_linf = f[Peak::rotation_force_balance] / s.rotation;
    eq.rotation_force_balance_residual_l2 = l2(squares[5]);
    return {};
}

// Current sheet and Ampere's law: mu0 J_theta = -dB_z/dr, against the tanh sheet at r_s.
void current_sheet_figures(const Diagnosis& d, const PassFigures& f, double delta,
                           FrcEquilibrium& eq) {
    const double b_ext = d.inputs.b_ext;
    const double tolerance = d.tolerance;
    eq.separatrix_bz_gradient_T_m = gradient_at(d.rho, d.b_z, d.at_r_s);
    eq.separatrix_current_density_A_m2 = apply_bracket(d.at_r_s, d.j_theta);
    eq.sheet_current_integral_A_m = f[Integral::sheet_current];
    eq.peak_j_theta_A_m2 = f[Peak::j_theta];
    eq.separatrix_expected_bz_gradient_T_m = (-b_ext) / delta;
    eq.separatrix_expected_current_density_A_m2 = b_ext / (kMu0 * delta);
    eq.expected_sheet_current_integral_A_m = (d.b_z[0] - d.b_z[d.b_z.size() - 1]) / kMu0;
    eq.separatrix_gradient_relative_error = relative_error(
        eq.separatrix_bz_gradient_T_m, eq.separatrix_expected_bz_gradient_T_m, tolerance);
    eq.separatrix_current_density_relative_error = relative_error(
        eq.separatrix_current_density_A_m2, eq.separatrix_expected_current_density_A_m2, tolerance);
    eq.sheet_current_integral_relative_error = relative_error(
        eq.sheet_current_integral_A_m, eq.expected_sheet_current_integral_A_m, tolerance);
}

// The normalised flux rises monotonically from 0 to 1 inside the separatrix (its closing point at
// r_s included).
void normalised_flux_checks(const Diagnosis& d, const PassFigures& f, FrcEquilibrium& eq) {
    const double tolerance = d.tolerance;
    eq.psi_normalized_residual_linf = f[Peak::psi_normalized_mismatch];
    eq.psi_normalized_separatrix = apply_bracket(d.at_r_s, eq.psi_normalized);
    eq.psi_normalized_axis_error = std::fabs(eq.psi_normalized[0]);
    eq.psi_normalized_separatrix_error = std::fabs(eq.psi_normalized_separatrix - 1.0);
    eq.psi_normalized_monotonic_passed = f.inner_monotonic;
    eq.psi_normalized_bounds_passed = f.inner_bounded;
    if (d.cut.closed) {
        const double v = eq.psi_normalized_separatrix;
        const double last = eq.psi_normalized[d.cut.m - 1];
        if (!(v >= last - tolerance)) eq.psi_normalized_monotonic_passed = false;
        if (!(-tolerance <= v && v <= 1.0 + tolerance)) eq.psi_normalized_bounds_passed = false;
    }
}

// Field null, the grid point nearest to it, and the reversal across r_s.
void field_null_figures(const Diagnosis& d, FrcEquilibrium& eq) {
    const double r_s = d.inputs.r_s;
    eq.R_null = field_null_radius(d.rho, d.b_z);
    eq.separatrix_index = nearest_index(d.rho, eq.R_null);
    eq.target_separatrix_radius_m = r_s;
    eq.separatrix_radius_error_m = std::fabs(eq.R_null - r_s);
    eq.field_reversal_passed = field_reverses(d.rho, d.b_z, r_s);
}

// The integrals inside the separatrix: the pass summed the segments between grid points up to the
// last one inside r_s; the closing segment to r_s adds its term last.
void separatrix_integrals(const Diagnosis& d, const PassFigures& f, FrcEquilibrium& eq) {
    const InnerCut& cut = d.cut;
    const double r_s = d.inputs.r_s;
    auto inner = [&](Integral k, double closing_integrand) {
        const double sum = f[k];
        if (!cut.closed) return sum;
        const double h = cut.x - d.rho[cut.m - 1];
        return sum + h * ((closing_integrand + f.inner_last[static_cast<std::size_t>(k)]) * 0.5);
    };
    const double x = cut.x;
    const double b_at_x = cut.value(d.b_z, cut.m);
    const double deficit_at_x = cut.value_of(
        [&](std::size_t i) { return d.p_ext - (d.b_z[i] * d.b_z[i]) / kTwoMu0; }, cut.m);
    eq.beta_separatrix_average =
        inner(Integral::inner_beta, cylindrical_point(x, cut.value(eq.beta, cut.m))) /
        ((kPi * r_s) * r_s);
    eq.particle_line_density_m1 =
        inner(Integral::inner_density, cylindrical_point(x, cut.value(eq.density_m3, cut.m)));
    const double pressure_energy =
        inner(Integral::inner_pressure, cylindrical_point(cut.value(d.p, cut.m), x));
    const double deficit_energy =
        inner(Integral::inner_deficit, cylindrical_point(deficit_at_x, x));
    eq.separatrix_pressure_energy_J_m = pressure_energy;
    eq.separatrix_magnetic_deficit_energy_J_m = deficit_energy;
    eq.separatrix_energy_closure_relative_error =
        std::fabs(pressure_energy - deficit_energy) /
        std::fmax(std::fmax(std::fabs(pressure_energy), std::fabs(deficit_energy)), d.tolerance);
    eq.s_parameter = inner(Integral::inner_gyro_ratio,
                           ((x * kElementaryChargeC) * std::fabs(b_at_x)) / d.ion_momentum) /
                     r_s;
}

// Pressure, density p / (T e) (with the Boltzmann factor when rotating) and beta; the energy per
// metre (rotational, magnetic, thermal); the pressure against the external field's over the
// separatrix cross-section and against the input temperatures' thermal pressure.
void plasma_figures(const Diagnosis& d, const PassFigures& f, const ResidualScales& scales,
                    FrcEquilibrium& eq) {
    const double n0 = d.inputs.n0;
    const double r_s = d.inputs.r_s;
    const double tolerance = d.tolerance;
    eq.peak_pressure_pa = f[Peak::pressure];
    eq.input_density_m3 = n0;
    eq.density_peak_m3 = f[Peak::density];
    eq.beta_peak = f[Peak::beta];
    eq.energy_J = f[Integral::energy];
    eq.pressure_balance_ratio =
        f[Integral::pressure] / std::fmax(((d.p_ext * kPi) * r_s) * r_s, tolerance);
    eq.input_thermal_pressure_pa = ((d.inputs.t_i_ev + d.inputs.t_e_ev) * n0) * kElementaryChargeC;
    eq.thermal_pressure_ratio = eq.input_thermal_pressure_pa / scales.balance;
    eq.central_density_residual_m3 = eq.density_peak_m3 - n0;
    eq.central_density_relative_error = std::fabs(eq.central_density_residual_m3) /
                                        std::fmax(std::fmax(eq.density_peak_m3, n0), tolerance);
}

// The rigid rotor: where the pressure peaks and the rotation speed at r_s in sound speeds.
void rotation_figures(const Diagnosis& d, const PassFigures& f, FrcEquilibrium& eq) {
    eq.rotation_pressure_peak_radius_m = d.rho[f.pressure_argmax];
    eq.rotation_mach_number = (std::fabs(d.inputs.theta_dot) * d.inputs.r_s) /
                              std::fmax(std::sqrt(d.thermal_energy_j / kIonMassKg), d.tolerance);
}

// The solve's own figures, the closure's labels, and the sheet's profiles handed over.
void finish_record(SheetProfiles& sheet, double theta_dot, double residual, double delta,
                   FrcEquilibrium& eq) {
    eq.residual = residual;
    eq.delta = delta;
    eq.theta_dot = theta_dot;
    eq.converged = true;
    eq.pressure_clipped_fraction = 0.0;
    const bool rotating = theta_dot != 0.0;
    eq.model = rotating ? kRotatingModel : kNoRotationModel;
    eq.rotation_reference = rotating ? kRotatingClosureReference : std::string_view();

    eq.rho = std::move(sheet.rho);
    eq.psi = std::move(sheet.psi);
    eq.B_z = std::move(sheet.B_z);
    eq.J_theta = std::move(sheet.J_theta);
    eq.p = std::move(sheet.p);
}

}  // namespace

Result<FrcEquilibrium> solve_rotating_rigid_rotor(const FrcInputs& inputs, SheetProfiles sheet,
                                                  double tolerance, double residual, double delta,
                                                  Interrupt& stop) {
    if (auto valid = check_sheet(sheet); !valid) return valid.failure();
    FrcEquilibrium eq;
    const auto located = locate_separatrix(inputs, sheet, tolerance, eq);
    if (!located) return located.failure();
    const Diagnosis& d = *located;

    const auto figures = derive_profiles(d, sheet.dBz_dr_analytic, eq, stop);
    if (!figures) return figures.failure();
    const PassFigures& f = *figures;
    const ResidualScales scales = residual_scales(f, d.p_ext, tolerance);
    if (auto norms = residual_norms(scales, f, eq, stop); !norms) return norms.failure();

    current_sheet_figures(d, f, delta, eq);
    normalised_flux_checks(d, f, eq);
    field_null_figures(d, eq);
    separatrix_integrals(d, f, eq);
    plasma_figures(d, f, scales, eq);
    rotation_figures(d, f, eq);
    finish_record(sheet, inputs.theta_dot, residual, delta, eq);
    return eq;
}

}  // namespace rozude::frc
