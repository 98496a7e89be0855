// The FRC equilibrium solver: a tanh current sheet B_z = -B_ext tanh y at the separatrix, with
// y = (r^2 - R_s^2) / (2 R_s delta), its flux, current and pressure, weighted by the rigid-rotor
// Boltzmann factor when the plasma rotates.
#include "rozude/frc/solver.hpp"

#include <cmath>

#include "rozude/frc/rigid_rotor.hpp"

namespace rozude::frc {

namespace {

bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

// Every rule on the inputs, in the order their texts are reported.
Result<void> validate(const FrcInputs& in, Profile rho, double tolerance) {
    if (!finite_positive(tolerance)) return frc_error("tolerance must be positive");
    if (!finite_positive(in.n0)) return frc_error("n0 must be positive");
    if (!finite_positive(in.t_i_ev) || !finite_positive(in.t_e_ev))
        return frc_error("ion and electron temperatures must be positive");
    if (!finite_positive(in.r_s)) return frc_error("R_s must be positive");
    if (!std::isfinite(in.b_ext) || in.b_ext == 0.0) return frc_error("B_ext must be non-zero");
    if (in.delta && !finite_positive(*in.delta))
        return frc_error("delta must be positive when provided");
    if (!std::isfinite(in.theta_dot)) return frc_error("theta_dot must be finite");
    if (rho.size() < 4) return frc_error("rho_grid must contain at least four points");
    for (double r : rho)
        if (!std::isfinite(r)) return frc_error("rho_grid must contain finite values");
    if (rho[0] != 0.0) return frc_error("rho_grid must start at the magnetic axis radius 0");
    for (std::size_t i = 0; i + 1 < rho.size(); ++i)
        if (!(rho[i] < rho[i + 1])) return frc_error("rho_grid must be strictly increasing");
    if (!(in.r_s < rho.back()))
        return frc_error("rho_grid must include radii outside the separatrix radius R_s");
    return {};
}

// log cosh y without overflow: |y| + log(1 + e^(-2|y|)) - ln 2.
double log_cosh(double y) {
    const double a = std::fabs(y);
    return (a + std::log1p(std::exp(-2.0 * a))) - kLn2;
}

}  // namespace

Result<FrcEquilibrium> solve_frc_equilibrium(const FrcInputs& inputs, Profile rho, double tolerance,
                                             Interrupt& stop) {
    if (auto valid = validate(inputs, rho, tolerance); !valid) return valid.failure();
    const std::size_t n = rho.size();
    const double r_s = inputs.r_s;
    const double b_ext = inputs.b_ext;

    // Without a given width, the thermal ion gyro-radius in the external field.
    const double delta = inputs.delta
                             ? *inputs.delta
                             : std::sqrt((kTwoIonMassKg * inputs.t_i_ev) * kElementaryChargeC) /
                                   (std::fabs(b_ext) * kElementaryChargeC);

    // The rotation drive is checked before any profile is built.
    const bool rotating = tolerance < std::fabs(inputs.theta_dot);
    const double drive = (kHalfIonMassKg * inputs.theta_dot) * inputs.theta_dot;
    const double thermal_j = (inputs.t_i_ev + inputs.t_e_ev) * kElementaryChargeC;
    if (rotating && ((drive * rho[n - 1]) * rho[n - 1]) / thermal_j > kRotationValidityCap)
        return frc_error("rotation drive exceeds the rotating-closure validity cap");

    SheetProfiles sheet;
    sheet.rho.assign(rho.begin(), rho.end());
    sheet.psi.resize(n);
    sheet.B_z.resize(n);
    sheet.J_theta.resize(n);
    sheet.p.resize(n);
    sheet.dBz_dr_analytic.resize(n);

    // One pass builds every profile of the sheet from y and tanh y.
    const double sheet_scale = (r_s + r_s) * delta;
    const double current_scale = (kMu0 * r_s) * delta;
    const double gradient_scale = r_s * delta;
    const double flux_scale = (-b_ext * r_s) * delta;
    const double p_ext = (b_ext * b_ext) / kTwoMu0;
    const double ell_0 = log_cosh((rho[0] * rho[0] - r_s * r_s) / sheet_scale);
    double residual = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = rho[i];
        const double y = (r * r - r_s * r_s) / sheet_scale;
        const double t = std::tanh(y);
        const double b_z = t * (-b_ext);
        sheet.B_z[i] = b_z;
        sheet.J_theta[i] = (r * ((1.0 - t * t) * b_ext)) / current_scale;
        // psi_0 is a zero with the factor's sign (-0 for B_ext > 0).
        sheet.psi[i] = flux_scale * (log_cosh(y) - ell_0);
        const double p = p_ext - (b_z * b_z) / kTwoMu0;
        sheet.p[i] = (p < 0.0 || std::isnan(p)) ? 0.0 : p;
        sheet.dBz_dr_analytic[i] = (r * ((1.0 - t * t) * (-b_ext))) / gradient_scale;
        const double mismatch = std::fabs(t * b_ext + b_z);
        residual = mismatch > residual ? mismatch : residual;
    }
    if (stop.poll(static_cast<std::int64_t>(n))) return interrupted();

    // Rigid rotor: p(r) = p_0(r) exp(m_i omega^2 r^2 / (2 (T_i + T_e))).
    if (rotating) {
        for (std::size_t i = 0; i < n; ++i)
            sheet.p[i] = std::exp(((drive * rho[i]) * rho[i]) / thermal_j) * sheet.p[i];
        if (stop.poll(static_cast<std::int64_t>(n))) return interrupted();
    }

    return solve_rotating_rigid_rotor(inputs, std::move(sheet), tolerance, residual, delta, stop);
}

}  // namespace rozude::frc
