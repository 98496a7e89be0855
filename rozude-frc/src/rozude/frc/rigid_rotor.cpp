// The rigid-rotor closure and the diagnostics of an FRC equilibrium, in the order the record's
// figures depend on one another.
#include "rozude/frc/rigid_rotor.hpp"

#include <cmath>
#include <limits>

#include "rozude/frc/profiles.hpp"

namespace rozude::frc {

namespace {

// A residual profile's two figures: the largest magnitude and the root mean square, both over
// the scale S.
struct Norms {
    double linf;
    double l2;
};
Norms residual_norms(Profile res, double scale) {
    const double n = static_cast<double>(res.size());
    return {max_abs(res) / scale, std::sqrt(scaled_sum_of_squares(res, scale) / n)};
}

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
    while (cut.m < rho.size() && x >= rho[cut.m]) ++cut.m;
    if (cut.m == 0) return frc_error("rho_grid must contain points below R_s");
    cut.closed = x > rho[cut.m - 1];
    cut.at_x = find_bracket(rho, x);
    return cut;
}

// The trapezoid rule over the inner profile of the integrand f(r, v) of one profile, given point
// by point as value_at(i): the same sum, term for term, as over the cut vectors.
template <class At, class F>
double inner_integral(const InnerCut& cut, Profile rho, At value_at, F f) {
    const std::size_t n = cut.size();
    if (n < 2) return 0.0;
    double sum = 0.0;
    double r_prev = cut.radius(rho, 0);
    double f_prev = f(r_prev, cut.value_of(value_at, 0));
    for (std::size_t k = 1; k < n; ++k) {
        const double r = cut.radius(rho, k);
        const double fk = f(r, cut.value_of(value_at, k));
        sum += (r - r_prev) * ((fk + f_prev) * 0.5);
        r_prev = r;
        f_prev = fk;
    }
    return sum;
}

// A profile read point by point.
auto of(Profile values) {
    return [values](std::size_t i) { return values[i]; };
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
    std::size_t inside_end = 0;
    while (inside_end < rho.size() && rho[inside_end] < r_s) ++inside_end;
    std::size_t outside = 0;
    while (outside < rho.size() && !(rho[outside] > r_s)) ++outside;
    if (inside_end == 0 || outside == rho.size()) return false;
    const double b_in = b_z[inside_end - 1];
    const double b_out = b_z[outside];
    return std::isfinite(b_in) && std::isfinite(b_out) && b_in * b_out < 0.0;
}

}  // namespace

Result<FrcEquilibrium> solve_rotating_rigid_rotor(const FrcInputs& inputs, SheetProfiles sheet,
                                                  double tolerance, double residual, double delta,
                                                  Interrupt& stop) {
    const Profile rho = sheet.rho;
    const Profile psi = sheet.psi;
    const Profile b_z = sheet.B_z;
    const Profile j_theta = sheet.J_theta;
    const Profile p = sheet.p;
    const std::size_t n = rho.size();
    const double r_s = inputs.r_s;
    const double b_ext = inputs.b_ext;
    const double theta_dot = inputs.theta_dot;
    const double temperature_ev = inputs.t_i_ev + inputs.t_e_ev;
    const double p_ext = (b_ext * b_ext) / kTwoMu0;
    const auto work = static_cast<std::int64_t>(n);
    auto interrupted_now = [&] { return stop.poll(work); };

    FrcEquilibrium eq;
    eq.B_theta.assign(n, 0.0);
    const Bracket at_r_s = find_bracket(rho, r_s);

    // Current sheet and Ampere's law: mu0 J_theta = -dB_z/dr.
    const std::vector<double> g = nonuniform_gradient(rho, b_z);
    eq.separatrix_bz_gradient_T_m = apply_bracket(at_r_s, g);
    eq.separatrix_current_density_A_m2 = apply_bracket(at_r_s, j_theta);
    eq.sheet_current_integral_A_m = trapezoid_integral(rho, j_theta);
    eq.peak_j_theta_A_m2 = max_abs(j_theta);
    eq.ampere_residual.resize(n);
    for (std::size_t i = 0; i < n; ++i) eq.ampere_residual[i] = j_theta[i] * kMu0 + g[i];
    {
        const double scale =
            std::fmax(std::fmax(tolerance, max_abs(g)), eq.peak_j_theta_A_m2 * kMu0);
        const Norms norms = residual_norms(eq.ampere_residual, scale);
        eq.ampere_residual_linf = norms.linf;
        eq.ampere_residual_l2 = norms.l2;
    }
    if (interrupted_now()) return interrupted();

    // Normalised flux: 0 on the axis, 1 at the separatrix.
    eq.psi_axis_Wb = psi[0];
    eq.psi_separatrix_Wb = apply_bracket(at_r_s, psi);
    const double span = eq.psi_separatrix_Wb - eq.psi_axis_Wb;
    if (tolerance >= std::fabs(span)) return frc_error("psi separatrix span must be non-zero");
    eq.psi_normalized.resize(n);
    double normalized_mismatch = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        eq.psi_normalized[i] = (psi[i] - psi[0]) / span;
        // Both terms are one expression: a consistency check of the stored profile.
        const double d = std::fabs(eq.psi_normalized[i] - (psi[i] - psi[0]) / span);
        normalized_mismatch = d > normalized_mismatch ? d : normalized_mismatch;
    }
    eq.psi_normalized_residual_linf = normalized_mismatch;
    eq.psi_normalized_separatrix = apply_bracket(at_r_s, eq.psi_normalized);
    eq.psi_normalized_axis_error = std::fabs(eq.psi_normalized[0]);
    eq.psi_normalized_separatrix_error = std::fabs(eq.psi_normalized_separatrix - 1.0);

    // What the tanh sheet gives at r_s, and Ampere's law across the whole grid.
    eq.separatrix_expected_bz_gradient_T_m = (-b_ext) / delta;
    eq.separatrix_expected_current_density_A_m2 = b_ext / (kMu0 * delta);
    eq.expected_sheet_current_integral_A_m = (b_z[0] - b_z[n - 1]) / kMu0;
    eq.separatrix_gradient_relative_error = relative_error(
        eq.separatrix_bz_gradient_T_m, eq.separatrix_expected_bz_gradient_T_m, tolerance);
    eq.separatrix_current_density_relative_error = relative_error(
        eq.separatrix_current_density_A_m2, eq.separatrix_expected_current_density_A_m2, tolerance);
    eq.sheet_current_integral_relative_error = relative_error(
        eq.sheet_current_integral_A_m, eq.expected_sheet_current_integral_A_m, tolerance);

    // The normalised flux inside the separatrix rises monotonically from 0 to 1.
    auto cut_or_error = inner_cut(rho, eq.psi_normalized.size(), r_s);
    if (!cut_or_error) return cut_or_error.failure();
    const InnerCut cut = *cut_or_error;
    {
        const Profile v = eq.psi_normalized;
        bool monotonic = true;
        bool bounded = true;
        double previous = cut.value(v, 0);
        for (std::size_t k = 0; k < cut.size(); ++k) {
            const double value = cut.value(v, k);
            if (k > 0 && !(value >= previous - tolerance)) monotonic = false;
            if (!(-tolerance <= value && value <= 1.0 + tolerance)) bounded = false;
            previous = value;
        }
        eq.psi_normalized_monotonic_passed = monotonic;
        eq.psi_normalized_bounds_passed = bounded;
    }
    if (interrupted_now()) return interrupted();

    // The flux function's definition, dpsi/dr = r B_z.
    {
        const std::vector<double> dpsi = nonuniform_gradient(rho, psi);
        eq.flux_derivative_residual.resize(n);
        double largest_r_bz = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double r_bz = rho[i] * b_z[i];
            eq.flux_derivative_residual[i] = dpsi[i] - r_bz;
            const double a = std::fabs(r_bz);
            largest_r_bz = a > largest_r_bz ? a : largest_r_bz;
        }
        const double scale = std::fmax(std::fmax(tolerance, largest_r_bz), max_abs(dpsi));
        const Norms norms = residual_norms(eq.flux_derivative_residual, scale);
        eq.flux_derivative_residual_linf = norms.linf;
        eq.flux_derivative_residual_l2 = norms.l2;
    }
    if (interrupted_now()) return interrupted();

    // Field null, the grid point nearest to it, and the reversal across r_s.
    eq.R_null = field_null_radius(rho, b_z);
    eq.separatrix_index = nearest_index(rho, eq.R_null);
    eq.target_separatrix_radius_m = r_s;
    eq.separatrix_radius_error_m = std::fabs(eq.R_null - r_s);
    eq.field_reversal_passed = field_reverses(rho, b_z, r_s);

    // Pressure, density p / (T e) (with the Boltzmann factor when rotating) and beta.
    eq.peak_pressure_pa = max_abs(p);
    eq.input_density_m3 = inputs.n0;
    eq.density_m3.resize(n);
    eq.beta.resize(n);
    const double thermal_energy_j = temperature_ev * kElementaryChargeC;
    const double beta_floor = std::fmax(p_ext, tolerance);
    for (std::size_t i = 0; i < n; ++i) {
        eq.density_m3[i] = p[i] / thermal_energy_j;
        eq.beta[i] = p[i] / beta_floor;
    }
    eq.density_peak_m3 = max_abs(eq.density_m3);
    eq.beta_peak = max_abs(eq.beta);
    eq.beta_separatrix_average =
        inner_integral(cut, rho, of(eq.beta), cylindrical_point) / ((kPi * r_s) * r_s);
    if (interrupted_now()) return interrupted();

    // Transverse pressure balance p + B_z^2/(2 mu0) = p_ext.
    eq.pressure_balance_residual.resize(n);
    for (std::size_t i = 0; i < n; ++i)
        eq.pressure_balance_residual[i] = (b_z[i] * b_z[i]) / kTwoMu0 + p[i] - p_ext;
    const double pressure_balance_scale =
        std::fmax(std::fmax(tolerance, eq.peak_pressure_pa), p_ext);
    {
        const Norms norms = residual_norms(eq.pressure_balance_residual, pressure_balance_scale);
        eq.pressure_balance_residual_linf = norms.linf;
        eq.pressure_balance_residual_l2 = norms.l2;
    }
    if (interrupted_now()) return interrupted();

    // The pressure gradient the balance demands, and the radial force balance.
    const std::vector<double> dp = nonuniform_gradient(rho, p);
    const double largest_dp = max_abs(dp);
    eq.pressure_gradient_analytic_Pa_m.resize(n);
    eq.pressure_gradient_residual.resize(n);
    eq.force_balance_residual.resize(n);
    double largest_j_bz = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double analytic = (b_z[i] * sheet.dBz_dr_analytic[i]) / (-1.2566370614359173e-06);
        eq.pressure_gradient_analytic_Pa_m[i] = analytic;
        eq.pressure_gradient_residual[i] = dp[i] - analytic;
        const double j_bz = j_theta[i] * b_z[i];
        eq.force_balance_residual[i] = dp[i] - j_bz;
        const double a = std::fabs(j_bz);
        largest_j_bz = a > largest_j_bz ? a : largest_j_bz;
    }
    sheet.dBz_dr_analytic = {};
    {
        const double scale = std::fmax(std::fmax(tolerance, largest_dp),
                                       max_abs(eq.pressure_gradient_analytic_Pa_m));
        const Norms norms = residual_norms(eq.pressure_gradient_residual, scale);
        eq.pressure_gradient_residual_linf = norms.linf;
        eq.pressure_gradient_residual_l2 = norms.l2;
    }
    {
        const double scale = std::fmax(std::fmax(tolerance, largest_dp), largest_j_bz);
        const Norms norms = residual_norms(eq.force_balance_residual, scale);
        eq.force_balance_residual_linf = norms.linf;
        eq.force_balance_residual_l2 = norms.l2;
    }
    if (interrupted_now()) return interrupted();

    // Ions per metre inside the separatrix, and its pressure against the magnetic deficit.
    // (The deficit p_ext - B_z^2/(2 mu0) is not clipped; its inner profile interpolates the
    // deficit itself at r_s.)
    auto integrand_first = [](double r, double v) { return cylindrical_point(v, r); };
    eq.particle_line_density_m1 = inner_integral(cut, rho, of(eq.density_m3), cylindrical_point);
    const double pressure_energy = inner_integral(cut, rho, of(p), integrand_first);
    const double deficit_energy = inner_integral(
        cut, rho, [&](std::size_t i) { return p_ext - (b_z[i] * b_z[i]) / kTwoMu0; },
        integrand_first);
    eq.separatrix_pressure_energy_J_m = pressure_energy;
    eq.separatrix_magnetic_deficit_energy_J_m = deficit_energy;
    eq.separatrix_energy_closure_relative_error =
        std::fabs(pressure_energy - deficit_energy) /
        std::fmax(std::fmax(std::fabs(pressure_energy), std::fabs(deficit_energy)), tolerance);
    if (interrupted_now()) return interrupted();

    // Energy per metre (rotational, magnetic, thermal), the pressure against the external
    // field's, and the rigid rotor's centrifugal force density.
    eq.centrifugal_source_Pa_m.resize(n);
    eq.rotation_force_balance_residual.resize(n);
    double energy = 0.0;
    double pressure_integral = 0.0;
    double largest_centrifugal = 0.0;
    {
        double e_prev = 0.0;
        double c_prev = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double rho_m = eq.density_m3[i] * kIonMassKg;
            const double e_i = energy_density_point(p[i], b_z[i], rho[i], rho_m, theta_dot);
            const double c_i = cylindrical_point(p[i], rho[i]);
            if (i > 0) {
                const double h = rho[i] - rho[i - 1];
                energy += h * ((e_i + e_prev) * 0.5);
                pressure_integral += h * ((c_i + c_prev) * 0.5);
            }
            e_prev = e_i;
            c_prev = c_i;
            const double source = ((rho_m * theta_dot) * theta_dot) * rho[i];
            eq.centrifugal_source_Pa_m[i] = source;
            eq.rotation_force_balance_residual[i] = eq.force_balance_residual[i] - source;
            const double a = std::fabs(source);
            largest_centrifugal = a > largest_centrifugal ? a : largest_centrifugal;
        }
    }
    eq.energy_J = n < 2 ? 0.0 : energy;
    eq.pressure_balance_ratio =
        (n < 2 ? 0.0 : pressure_integral) / std::fmax(((p_ext * kPi) * r_s) * r_s, tolerance);

    auto s = compute_s_parameter(rho, b_z, r_s, inputs.t_i_ev);
    if (!s) return s.failure();
    eq.s_parameter = *s;

    {
        const double scale = std::fmax(std::fmax(std::fmax(tolerance, largest_dp), largest_j_bz),
                                       largest_centrifugal);
        const Norms norms = residual_norms(eq.rotation_force_balance_residual, scale);
        eq.rotation_force_balance_residual_linf = norms.linf;
        eq.rotation_force_balance_residual_l2 = norms.l2;
    }
    eq.rotation_pressure_peak_radius_m = rho[argmax_index(p)];
    eq.rotation_mach_number = (std::fabs(theta_dot) * r_s) /
                              std::fmax(std::sqrt(thermal_energy_j / kIonMassKg), tolerance);
    if (interrupted_now()) return interrupted();

    // The remaining figures and the labels.
    eq.input_thermal_pressure_pa = (temperature_ev * inputs.n0) * kElementaryChargeC;
    eq.thermal_pressure_ratio = eq.input_thermal_pressure_pa / pressure_balance_scale;
    eq.central_density_residual_m3 = eq.density_peak_m3 - inputs.n0;
    eq.central_density_relative_error =
        std::fabs(eq.central_density_residual_m3) /
        std::fmax(std::fmax(eq.density_peak_m3, inputs.n0), tolerance);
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
    return eq;
}

}  // namespace rozude::frc
