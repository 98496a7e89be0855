// The FRC equilibrium solver: a tanh current sheet B_z = -B_ext tanh y at the separatrix, with
// y = (r^2 - R_s^2) / (2 R_s delta), its flux, current and pressure, weighted by the rigid-rotor
// Boltzmann factor when the plasma rotates.
#include "rozude/frc/solver.hpp"

#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <vector>

#include "rozude/base/memory.hpp"
#include "rozude/frc/grid_blocks.hpp"
#include "rozude/frc/rigid_rotor.hpp"
#include "rozude/math/lanes.hpp"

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

// The scalars of the sheet's formulas, each computed once as its formula groups it.
struct SheetConstants {
    double r_s_squared;     // R_s * R_s
    double sheet_scale;     // (R_s + R_s) * delta
    double current_scale;   // (mu0 * R_s) * delta
    double gradient_scale;  // R_s * delta
    double flux_scale;      // (-B_ext * R_s) * delta
    double b_ext;
    double p_ext;  // B_ext^2 / (2 mu0)
    double ell_0;  // log cosh y_0
    bool rotating;
    double drive;      // (m_i / 2 * theta_dot) * theta_dot
    double thermal_j;  // (T_i + T_e) e
};

// Every profile of the sheet, block by block: the sheet coordinate y in lanes, tanh y, log cosh y
// (and the Boltzmann factor) by the mathematics library point by point, the profiles from them in
// lanes. Returns the field-consistency residual, the largest |tanh(y) B_ext + B_z|; false in
// `completed` when `stop` asked to stop.
ROZUDE_LANE_KERNEL double build_sheet(const SheetConstants& c, SheetProfiles& sheet,
                                      Interrupt& stop, bool& completed) {
    const std::size_t n = sheet.rho.size();
    const double* rho = sheet.rho.data();
    double y[kBlock], t[kBlock], ell[kBlock], boltzmann[kBlock];
    PeakTracker residual;
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t end = n - begin < kBlock ? n : begin + kBlock;
        const double* r0 = rho + begin;
        // The profiles grow by the block about to be written (their room is reserved, so their
        // buffers stay where they are): zero-filled while the block is in the cache.
        for (auto* v : {&sheet.psi, &sheet.B_z, &sheet.J_theta, &sheet.p, &sheet.dBz_dr_analytic})
            v->resize(end);
        for_each_point(0, end - begin, [&]<class V>(std::size_t s) {
            const V r = math::load_lanes<V>(r0 + s);
            math::store_lanes(y + s, (r * r - c.r_s_squared) / c.sheet_scale);
            if (c.rotating) math::store_lanes(boltzmann + s, ((c.drive * r) * r) / c.thermal_j);
        });
        for (std::size_t s = 0; s < end - begin; ++s) {
            t[s] = std::tanh(y[s]);
            ell[s] = log_cosh(y[s]);
            if (c.rotating) boltzmann[s] = std::exp(boltzmann[s]);
        }
        for_each_point(0, end - begin, [&]<class V>(std::size_t s) {
            const std::size_t i = begin + s;
            const V r = math::load_lanes<V>(r0 + s);
            const V ts = math::load_lanes<V>(t + s);
            const V b_z = ts * (-c.b_ext);
            math::store_lanes(sheet.B_z.data() + i, b_z);
            math::store_lanes(sheet.J_theta.data() + i,
                              (r * ((1.0 - ts * ts) * c.b_ext)) / c.current_scale);
            // psi_0 is a zero with the factor's sign (-0 for B_ext > 0).
            math::store_lanes(sheet.psi.data() + i,
                              c.flux_scale * (math::load_lanes<V>(ell + s) - c.ell_0));
            // The transverse pressure balance, 0 where it would be negative or NaN.
            V p = c.p_ext - (b_z * b_z) / kTwoMu0;
            if constexpr (std::is_same_v<V, double>) {
                p = (p < 0.0 || std::isnan(p)) ? 0.0 : p;
            } else {
                p = ((p < 0.0) | (p != p)) ? math::splat(0.0) : p;
            }
            // Rigid rotor: p(r) = p_0(r) exp(m_i omega^2 r^2 / (2 (T_i + T_e))).
            if (c.rotating) p = math::load_lanes<V>(boltzmann + s) * p;
            math::store_lanes(sheet.p.data() + i, p);
            math::store_lanes(sheet.dBz_dr_analytic.data() + i,
                              (r * ((1.0 - ts * ts) * (-c.b_ext))) / c.gradient_scale);
            residual.fold(ts * c.b_ext + b_z);
        });
        if (stop.poll(static_cast<std::int64_t>(end - begin) * kWorkPerPoint)) {
            completed = false;
            return 0.0;
        }
    }
    completed = true;
    return residual.value();
}

}  // namespace

Result<FrcEquilibrium> solve_frc_equilibrium(const FrcInputs& inputs, std::vector<double> rho,
                                             double tolerance, Interrupt& stop) {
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
    SheetConstants c;
    c.rotating = tolerance < std::fabs(inputs.theta_dot);
    c.drive = (kHalfIonMassKg * inputs.theta_dot) * inputs.theta_dot;
    c.thermal_j = (inputs.t_i_ev + inputs.t_e_ev) * kElementaryChargeC;
    if (c.rotating && ((c.drive * rho[n - 1]) * rho[n - 1]) / c.thermal_j > kRotationValidityCap)
        return frc_error("rotation drive exceeds the rotating-closure validity cap");

    c.r_s_squared = r_s * r_s;
    c.sheet_scale = (r_s + r_s) * delta;
    c.current_scale = (kMu0 * r_s) * delta;
    c.gradient_scale = r_s * delta;
    c.flux_scale = (-b_ext * r_s) * delta;
    c.b_ext = b_ext;
    c.p_ext = (b_ext * b_ext) / kTwoMu0;
    c.ell_0 = log_cosh((rho[0] * rho[0] - c.r_s_squared) / c.sheet_scale);

    // The grid is the caller's; every other profile is checked before the first is built.
    refuse_unless_available(equilibrium_bytes(n) - bytes_of<double>(n),
                            [n] { return equilibrium_refusal(n); });
    SheetProfiles sheet;
    sheet.rho = std::move(rho);
    charge_or_refuse<double>(5 * std::uint64_t{n}, [n] { return equilibrium_refusal(n); });
    for (auto* v : {&sheet.psi, &sheet.B_z, &sheet.J_theta, &sheet.p, &sheet.dBz_dr_analytic})
        v->reserve(n);
    bool completed = false;
    const double residual = build_sheet(c, sheet, stop, completed);
    if (!completed) return interrupted();
    return solve_rotating_rigid_rotor(inputs, std::move(sheet), tolerance, residual, delta, stop);
}

}  // namespace rozude::frc
