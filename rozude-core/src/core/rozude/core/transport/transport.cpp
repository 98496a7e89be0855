// TransportSolver: diffusivity model, explicit update and implicit diffusion solve of the radial
// temperature profile. Operation order follows the written formulas so results repeat bit for bit.
#include "rozude/core/transport/transport.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/math/tridiag.hpp"

namespace rozude::core {

namespace {

// Clamp that lets a NaN through, so that the caller's finiteness test sees it.
double clamp_keep_nan(double value, double lo, double hi) {
    // std::max(lo, NaN) would return lo and hide the NaN, so a NaN is returned before the clamp.
    if (std::isnan(value)) return value;
    return std::min(hi, std::max(lo, value));
}

// Puts a saved step back on every way out of a transport step.
class StepRestore {
public:
    // Saves the slot's current value and then overwrites it. The destructor writes the saved value
    // back on normal return and on early return alike.
    StepRestore(double& slot, double replacement) : slot_(slot), saved_(slot) {
        slot_ = replacement;
    }
    ~StepRestore() { slot_ = saved_; }
    // Copying is deleted because a copy would restore the same slot a second time.
    StepRestore(const StepRestore&) = delete;
    StepRestore& operator=(const StepRestore&) = delete;

private:
    double& slot_;
    double saved_;
};

std::string at_index(const char* text, std::size_t index) {
    return std::string(text) + std::to_string(index);
}

}  // namespace

// n points evenly spaced from a to b. For example, a=0, b=1, n=5 gives 0, 0.25, 0.5, 0.75, 1.
std::vector<double> radial_grid(double a, double b, std::size_t n) {
    std::vector<double> x(n);
    const double step = (b - a) / static_cast<double>(n - 1);
    for (std::size_t j = 0; j < n; ++j) {
        x[j] = static_cast<double>(j) * step + a;
    }
    return x;
}

TransportSolver::TransportSolver() {
    const std::size_t n = kRadialPoints;
    state_.rho = radial_grid(0.0, 1.0, n);
    state_.t_e_kev.resize(n);
    state_.n_e_19.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double rho = state_.rho[j];
        const double shape = std::fmax(1.0 - rho * rho, 0.0);
        // Parabolic start: 10.1 keV on the axis down to 0.1 keV at rho=1. The density runs from
        // 10.5 to 0.5.
        state_.t_e_kev[j] = 10.0 * shape + 0.1;
        state_.n_e_19[j] = 10.0 * shape + 0.5;
    }
    state_.t_i_kev = state_.t_e_kev;
    state_.radiation_weight.assign(n, 0.0);
    // Uniform starting diffusivity. It is replaced by update_diffusivity before any step.
    state_.chi.assign(n, 0.5);
}

// Explicit forward-Euler update of interior electron temperatures; the axis point at index 0 is
// left unchanged in both temperature profiles.
Result<void> transport_evolve(TransportState& state, double p_aux_mw) {
    if (!(std::isfinite(p_aux_mw) && p_aux_mw >= 0.0)) {
        return config_error("transport evolve requires finite p_aux_mw >= 0, got " +
                            format_float(p_aux_mw));
    }
    const std::size_t n = state.rho.size();
    if (n < 2) return config_error("transport evolve requires at least 2 radial points");
    const double dt = state.dt;
    if (!(std::isfinite(dt) && dt > 0.0)) {
        return config_error("transport evolve requires finite dt > 0, got " + format_float(dt));
    }

    // The spacing comes from n alone, as for a uniform grid on [0, 1], and not from the stored rho
    // values.
    const double dr = 1.0 / static_cast<double>(n - 1);
    const double half_dr = 0.5 * dr;
    // A copy, because t_e_kev is overwritten inside the loop. Every point must read the old
    // neighbours, otherwise point j would see the new value at j-1.
    const std::vector<double> t = state.t_e_kev;
    const std::vector<double>& chi = state.chi;

    for (std::size_t j = 1; j + 1 < n; ++j) {
        const double r = state.rho[j];
        if (!(std::isfinite(r) && r > 0.0)) {
            return config_error("transport evolve requires finite rho > 0 at interior index " +
                                std::to_string(j) + ", got " + format_float(r));
        }
        // On the uniform grid, r >= dr at interior points, so this only fails for a rho that does
        // not match that spacing.
        if (!(r + half_dr > 0.0 && r - half_dr > 0.0)) {
            return config_error(
                at_index("transport evolve requires positive rho +/- dr/2 at index ", j));
        }

        // Cylindrical flux divergence (1/r) d/dr (r chi dT/dr) with face-averaged diffusivity.
        const double chi_out = (chi[j + 1] + chi[j]) * 0.5;
        const double chi_in = (chi[j - 1] + chi[j]) * 0.5;
        const double flux_out = (t[j + 1] - t[j]) * chi_out / dr * (half_dr + r);
        const double flux_in = (t[j] - t[j - 1]) * chi_in / dr * (r - half_dr);
        const double div_flux = (flux_out - flux_in) / (dr * r);
        if (!std::isfinite(div_flux)) {
            return config_error(
                at_index("transport evolve produced non-finite div_flux at index ", j));
        }

        // Gaussian deposition centred on the axis. For example, r=0.5 gives exp(-2.5) ≈ 0.082 of
        // p_aux_mw.
        const double heat = std::exp((r * r) / -0.1) * p_aux_mw;
        if (!std::isfinite(heat)) {
            return config_error(
                at_index("transport evolve produced non-finite heating source at index ", j));
        }

        // The radiation sink grows with sqrt(T), density and the per-point weight. A zero weight,
        // as set by the constructor, removes it.
        const double rad =
            std::sqrt(std::fabs(t[j])) * ((state.n_e_19[j] * 5.0) * state.radiation_weight[j]);
        if (!std::isfinite(rad)) {
            return config_error(
                at_index("transport evolve produced non-finite radiation sink at index ", j));
        }

        const double t_new = t[j] + ((div_flux + heat) - rad) * dt;
        if (!std::isfinite(t_new)) {
            return config_error(
                at_index("transport evolve produced non-finite temperature at index ", j));
        }
        // Clamped to [0.1, 100] keV, after the finiteness test so that the clamp cannot hide a
        // NaN.
        state.t_e_kev[j] = std::fmin(100.0, std::fmax(0.1, t_new));
    }

    for (std::size_t j = 1; j + 1 < n; ++j) {
        state.t_i_kev[j] = state.t_e_kev[j];
    }
    // The edge is pinned to 0.1 keV after every explicit update.
    state.t_e_kev[n - 1] = 0.1;
    state.t_i_kev[n - 1] = 0.1;

    if (!all_finite(state.t_e_kev) || !all_finite(state.t_i_kev)) {
        return config_error("transport evolve produced non-finite profile outputs");
    }
    return {};
}

Result<void> TransportSolver::update_diffusivity(double p_aux_mw) {
    TransportState& s = state_;
    const std::size_t n = s.rho.size();

    // Pedestal width from the scaling law, held within [0.03, 0.12]; a NaN is reported.
    const double width_raw = s.ped_scale_num / s.ped_scale_den * std::sqrt(s.ped_scale_sqrt);
    const double width = clamp_keep_nan(width_raw, 0.03, 0.12);
    if (!(std::isfinite(width) && width > 0.0)) {
        return config_error("transport pedestal width must be finite and > 0, got " +
                            format_float(width));
    }
    // The result is clamped to [0.75, 0.995].
    const double ped_top = std::fmin(0.995, std::fmax(0.75, 1.0 - width));
    const double ramp_width = std::fmax(width, 1e-5);

    double boost_norm = 0.0;
    // Boost needs a positive gain and at least one coefficient.
    const bool boosted = !(s.chi_boost_gain <= 0.0) && !s.chi_boost_coefficients.empty();
    if (boosted) {
        double sum = 0.0;
        for (std::size_t k = 0; k < s.chi_boost_coefficients.size(); ++k) {
            const double term = static_cast<double>(k + 1) * s.chi_boost_coefficients[k];
            sum += term * term;
        }
        // Weighted norm sqrt(sum ((k+1) c_k)^2). For example, coefficients {0.1, 0.05} give terms
        // 0.1 and 0.1 and a norm of about 0.141.
        boost_norm = std::sqrt(sum);
    }

    // Requires n >= 2, which step_with_current_dt checks before calling, since the end formulas
    // read t[1] and t[n-2].
    const double dr = 1.0 / static_cast<double>(n - 1);
    const std::vector<double>& t = s.t_e_kev;
    for (std::size_t j = 0; j < n; ++j) {
        const double rho = s.rho[j];
        if (!std::isfinite(t[j]) || !std::isfinite(rho)) {
            return config_error(
                at_index("transport profile contains non-finite values at index ", j));
        }

        double gradient;
        // One-sided differences at the two ends and a central difference inside, all on the
        // uniform spacing.
        if (j == 0) {
            gradient = (t[1] - t[0]) / dr;
        } else if (j == n - 1) {
            gradient = (t[n - 1] - t[n - 2]) / dr;
        } else {
            gradient = (t[j + 1] - t[j - 1]) / (dr + dr);
        }
        if (!std::isfinite(gradient)) {
            return config_error(at_index("transport gradient became non-finite at index ", j));
        }

        double base = 0.5;
        // Without neoclassical parameters, the base diffusivity is the constant 0.5.
        if (s.neoclassical) {
            const NeoclassicalParams& params = *s.neoclassical;
            // A missing safety-factor entry counts as NaN, which chang_hinton_chi floors.
            const double q = j < params.q.size() ? params.q[j] : std::nan("");
            base = chang_hinton_chi(rho, std::fmax(s.t_i_kev[j], 0.01),
                                    std::fmax(s.n_e_19[j], 0.01), q, params);
        }

        // Critical-gradient stiffness: extra transport where T falls faster than 2 keV per
        // unit of rho.
        double chi = 5.0 * std::fmax(-2.0 - gradient, 0.0) + base;

        if (boosted && !(boost_norm <= 1e-12)) {
            const double edge = std::fmin(1.0, std::fmax(0.0, rho));
            const double boost = 1.0 + edge * edge * s.chi_boost_gain * boost_norm;
            // The factor grows with rho squared and is held to [1, 3]. For example, rho=1, gain 10
            // and norm 0.141 give 2.41.
            chi *= std::fmin(3.0, std::fmax(1.0, boost));
        }

        // H-mode transport barrier: diffusivity drops across the pedestal above 30 MW.
        if (p_aux_mw > 30.0 && rho >= ped_top) {
            // A linear ramp from ped_top over one pedestal width. The factor runs from 1 down to
            // 0.08. For example, with width 0.05, ped_top is 0.95 and rho=0.975 gives x=0.5 and a
            // factor of 0.54.
            const double x = std::fmin(1.0, std::fmax(0.0, (rho - ped_top) / ramp_width));
            chi *= std::fmin(1.0, std::fmax(0.08, 1.0 - 0.92 * x));
        }

        // Stored before the test, so on failure the entries up to j already hold new values.
        s.chi[j] = chi;
        if (!std::isfinite(chi)) {
            return config_error(at_index("transport chi became non-finite at index ", j));
        }
    }
    return {};
}

Result<void> TransportSolver::transport_step(double p_aux_mw, double dt) {
    if (!(std::isfinite(p_aux_mw) && p_aux_mw >= 0.0)) {
        return config_error("transport step requires finite p_aux_mw >= 0, got " +
                            format_float(p_aux_mw));
    }
    if (!(std::isfinite(dt) && dt > 0.0)) {
        return config_error("transport step requires finite dt > 0, got " + format_float(dt));
    }
    // The explicit and implicit steps read dt from the state. The step is swapped in for this call
    // only and the previous value comes back on return.
    const StepRestore restore(state_.dt, dt);
    return step_with_current_dt(p_aux_mw);
}

Result<void> TransportSolver::step_with_current_dt(double p_aux_mw) {
    TransportState& s = state_;
    const std::size_t n = s.rho.size();
    if (n < 2) return config_error("transport update requires at least 2 radial points");

    // Diffusivity is refreshed first, so both the explicit and the implicit stages use the chi of
    // the current profile.
    if (auto updated = update_diffusivity(p_aux_mw); !updated) return updated;

    // Taken before the explicit update. An interior point whose implicit solution is non-finite
    // reverts to this value.
    const std::vector<double> t_before = s.t_e_kev;
    if (auto evolved = transport_evolve(s, p_aux_mw); !evolved) return evolved;

    // Implicit half-weighted diffusion; both end rows are identity rows pinned to 0.1 keV.
    const double dt = s.dt;
    // Starts as the identity. If the branch below is skipped (fewer than 3 points or a chi of the
    // wrong length), the solve returns the explicit profile unchanged at interior points.
    std::vector<double> lower(n, 0.0), diag(n, 1.0), upper(n, 0.0), rhs(n, 0.0);
    if (n >= 3 && s.chi.size() == n) {
        const double h = std::fmax(std::fabs(s.rho[1] - s.rho[0]), 1e-12);
        const double half = h * 0.5;
        for (std::size_t j = 1; j + 1 < n; ++j) {
            const double k_here = std::fmax(s.chi[j], 0.0);
            const double k_below = std::fmax(s.chi[j - 1], 0.0);
            const double k_above = std::fmax(s.chi[j + 1], 0.0);
            const double k_plus = (k_here + k_above) * 0.5;
            const double k_minus = (k_here + k_below) * 0.5;
            // The radius and the inner face are floored at 1e-6 to keep the cylindrical weights
            // positive near the axis.
            const double r = std::fmax(std::fabs(s.rho[j]), 1e-6);
            const double denom = (h * r) * h;
            const double a_up = k_plus * (half + r) / denom;
            const double a_lo = k_minus * std::fmax(r - half, 1e-6) / denom;
            // Row j of (I + dt/2 A) T = T_explicit, where A is the same face-averaged cylindrical
            // operator as the explicit flux, built on the spacing rho[1] - rho[0].
            diag[j] = (a_up + a_lo) * (0.5 * dt) + 1.0;
            upper[j] = (-0.5 * dt) * a_up;
            lower[j] = a_lo * (-0.5 * dt);
        }
        rhs[0] = 0.1;
        rhs[n - 1] = 0.1;
    }
    // The right-hand side is the explicit result. The end rows keep 0.1 (or 0 when the matrix is
    // the identity).
    for (std::size_t j = 1; j + 1 < n; ++j) {
        rhs[j] = s.t_e_kev[j];
    }
    const std::vector<double> solution = rozude::math::solve_tridiagonal(lower, diag, upper, rhs);

    for (std::size_t j = 1; j + 1 < n; ++j) {
        const double x = solution[j];
        // Only interior points are read from the solution, clamped to [0.1, 100]. Ions take the
        // same value as electrons.
        const double value = std::isfinite(x) ? std::fmin(100.0, std::fmax(0.1, x)) : t_before[j];
        s.t_e_kev[j] = value;
        s.t_i_kev[j] = value;
    }
    // The edge is pinned again; index 0 keeps its value from before the step.
    s.t_e_kev[n - 1] = 0.1;
    s.t_i_kev[n - 1] = 0.1;

    // Also checks density, which this step never writes.
    if (!all_finite(s.t_e_kev) || !all_finite(s.t_i_kev) || !all_finite(s.n_e_19)) {
        return config_error("transport step produced non-finite profile outputs");
    }
    return {};
}

// Runs the explicit update alone, with the stored dt and without refreshing the diffusivity.
Result<void> TransportSolver::evolve_profiles(double p_aux_mw) {
    return transport_evolve(state_, p_aux_mw);
}

}  // namespace rozude::core
