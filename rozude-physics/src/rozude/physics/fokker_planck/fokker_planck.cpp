// Runaway-electron Fokker-Planck step: finite-volume upwind advection with a minmod-limited
// linear reconstruction, centred diffusion, forward-Euler sources and a floor at zero. The
// constants are the model's own literals and every expression keeps its written grouping, so
// results repeat bit for bit.
#include "rozude/physics/fokker_planck/fokker_planck.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::physics {

namespace {

// The model fixes its constants rounded: e = 1.602e-19 C, m_e = 9.109e-31 kg, c = 2.998e8 m/s and
// m_e c^2 = 511 keV, not the CODATA values of rozude/base/constants.hpp; its rates and currents
// are defined with these digits, so they stay here and are not recomputed.
constexpr double kElementaryChargeRoundedC = 1.602e-19;
constexpr double kMeCKgMPerS = 2.7308781999999996e-22;              // m_e c
constexpr double kChargeCubedC3 = 4.111379208e-57;                  // e^3
constexpr double kDragDenominatorC4PerJM2 = 8.065343311446752e-35;  // 4 pi eps0^2 m_e c^2
constexpr double kCoulombLog = 15.0;
constexpr double kRestEnergyEv = 511000.0;  // m_e c^2
constexpr double kSpeedOfLightRoundedMPerS = 2.998e8;
constexpr double kRadiationRate = 5.443198267620254;  // synchrotron loss at B = 5.3 T (1/s)
constexpr double kDiffusion = 1e-5;                   // momentum-space diffusion
constexpr double kThetaFloor = 1e-6;
constexpr double kSeedRate = 1e15;  // per unit p per second
constexpr std::size_t kSeedPoints = 5;
constexpr double kKnockOnThreshold = 1e6;  // m^-3
constexpr double kKnockOnFactor = 1e-25;
constexpr double kKnockOnSoftening = 1e-4;
constexpr double kAvalancheFactor = 100.0;
constexpr double kSeedFieldFraction = 0.05;

// Arrays a solver holds per grid point (p, dp, f, the three factors of p, the next f).
constexpr std::size_t kArraysPerPoint = 7;
// Grid points between two polls of a step.
constexpr std::size_t kPollPoints = 4096;

// max(x, 0) that also sends NaN and -0.0 to +0.0.
double floor_at_zero(double x) { return x > 0.0 ? x : 0.0; }

// Minmod slope from the backward difference b and the forward difference a: the smaller in
// magnitude when both have the same sign (the backward one on a tie); 0 on opposite signs, a zero
// or NaN.
double minmod(double b, double a) {
    if (!(a * b > 0.0)) return 0.0;
    return std::fabs(b) <= std::fabs(a) ? b : a;
}

// The per-step rates and switches, all derived from the step's arguments.
struct StepRates {
    double nu_c;   // e E_c / (m_e c), 1/s
    double a_e;    // e E / (m_e c), 1/s
    double theta;  // T_e / (m_e c^2), floored
    double z1;     // Z_eff + 1
    double sqrt_z1;
    double avalanche;  // Gamma, 0 unless E > E_c
    bool seed;         // E > 0.05 E_c
};

StepRates step_rates(double e_field, double n_e, double t_e_ev, double z_eff) {
    StepRates r{};
    r.nu_c = kChargeCubedC3 * n_e * kCoulombLog / kDragDenominatorC4PerJM2 *
             kElementaryChargeRoundedC / kMeCKgMPerS;
    r.a_e = e_field * kElementaryChargeRoundedC / kMeCKgMPerS;
    r.theta = std::fmax(t_e_ev / kRestEnergyEv, kThetaFloor);
    r.z1 = z_eff + 1.0;
    r.sqrt_z1 = std::sqrt(r.z1);
    const double e_critical = r.nu_c * kMeCKgMPerS / kElementaryChargeRoundedC;
    r.avalanche = e_field > e_critical
                      ? (std::sqrt(r.z1 * std::numbers::pi * 0.5) * (e_field / e_critical - 1.0)) *
                            kAvalancheFactor
                      : 0.0;
    r.seed = e_field > kSeedFieldFraction * e_critical;
    return r;
}

// Drift coefficient at point i: electric acceleration minus collisional drag, plus the
// (negative) radiation term.
double drift(const FokkerPlanckState& s, const StepRates& r, std::size_t i) {
    const double p = s.p[i];
    return (r.a_e - ((r.z1 / (r.theta + p * p)) + 1.0) * r.nu_c) +
           ((p * (-kRadiationRate)) * s.gamma[i]) * r.sqrt_z1;
}

// What a step needs besides f: the rates, and per point the drift and dt / dp. A run with fixed
// arguments forms it once for all its steps; `stop` is polled between blocks of points.
struct StepPlan {
    StepRates rates;
    double dt;
    double n_e;
    double diffusion_dt;  // D dt
    ScopedCharge held;    // the two arrays below, charged while the plan lives
    std::vector<double> drift;
    std::vector<double> advect;  // dt / dp_k
};

// The plan's arrays on a grid of n points.
std::uint64_t plan_bytes(std::uint64_t n) { return bytes_of<std::array<double, 2>>(n); }

Result<StepPlan> make_plan(const FokkerPlanckState& s, double dt, double e_field, double n_e,
                           double t_e_ev, double z_eff, Interrupt& stop) {
    const std::size_t n = s.f.size();
    StepPlan plan{step_rates(e_field, n_e, t_e_ev, z_eff),
                  dt,
                  n_e,
                  kDiffusion * dt,
                  ScopedCharge(plan_bytes(n),
                               [&] {
                                   return "the work arrays of a step on " + std::to_string(n) +
                                          " grid points cannot be held in memory";
                               }),
                  {},
                  {}};
    plan.drift.reserve(n);
    plan.advect.reserve(n);
    const bool made = for_each_block(n, kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
        plan.drift.resize(end);
        plan.advect.resize(end);
        for (std::size_t i = begin; i < end; ++i) {
            plan.drift[i] = drift(s, plan.rates, i);
            plan.advect[i] = dt / s.dp[i];
        }
    });
    if (!made) return interrupted();
    return plan;
}

// Runaway density sum f_i dp_i in index order from -0.0 (the density moment of f).
Result<double> runaway_density(const FokkerPlanckState& s, Interrupt& stop) {
    double n_re = -0.0;
    const bool summed =
        for_each_block(s.f.size(), kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) n_re = n_re + s.f[i] * s.dp[i];
        });
    if (!summed) return interrupted();
    return n_re;
}

// One step from f with density n_re. The passes over the interior (fluxes, advection, diffusion,
// sources, floor) and the moments are fused into one walk in index order: each point's new value
// reads only the old distribution, and the moments are summed in the same order as a separate
// pass would sum them, so no bit changes and no work arrays are needed. Interrupted, the state is
// untouched.
Result<FokkerPlanckStepResult> advance(FokkerPlanckState& s, const StepPlan& plan, double n_re,
                                       Interrupt& stop) {
    const std::vector<double>& f = s.f;
    std::vector<double>& g = s.next;
    const std::size_t n = f.size();
    const StepRates& r = plan.rates;
    const double dt = plan.dt;
    const bool knock_on = n_re > kKnockOnThreshold;

    double density = -0.0;
    double current = -0.0;
    auto take_moments = [&](std::size_t i, double value) {
        density = density + value * s.dp[i];
        current = current + ((value * kElementaryChargeRoundedC) * s.speed_m_s[i]) * s.dp[i];
    };

    // The boundary points keep their values (so the seed at index 0 never enters f) and are
    // floored like the rest.
    if (n >= 1) {
        g[0] = floor_at_zero(f[0]);
        take_moments(0, g[0]);
    }
    if (n >= 3) {
        // Face flux F_k between points k and k + 1, upwinded on the drift of the lower point;
        // A_k >= 0 takes either zero, a NaN drift the downwind form.
        auto face_flux = [&](std::size_t k, double slope_k, double slope_above) {
            const double a = plan.drift[k];
            return a >= 0.0 ? (f[k] + 0.5 * slope_k) * a : (f[k + 1] - 0.5 * slope_above) * a;
        };
        double slope_k = minmod(f[1] - f[0], f[2] - f[1]);  // sigma_1; sigma_0 = 0
        double flux_below = face_flux(0, 0.0, slope_k);     // F_0
        for (std::size_t k = 1; k + 1 < n; ++k) {
            if (k % kPollPoints == 0 && stop.poll(kPollPoints)) return interrupted();
            const double slope_above =
                k + 2 < n ? minmod(f[k + 1] - f[k], f[k + 2] - f[k + 1]) : 0.0;  // sigma_{n-1} = 0
            const double flux = face_flux(k, slope_k, slope_above);

            double value = f[k] - (flux - flux_below) * plan.advect[k];
            value = ((f[k + 1] - 2.0 * f[k]) + f[k - 1]) * plan.diffusion_dt / (s.dp[k] * s.dp[k]) +
                    value;
            const double avalanche = f[k] * r.avalanche;
            const double seed = r.seed && k < kSeedPoints ? kSeedRate : 0.0;
            const double knock =
                knock_on ? ((s.knock_on_shape[k] * plan.n_e) * n_re) * kKnockOnFactor : 0.0;
            value = ((avalanche + seed) + knock) * dt + value;
            g[k] = floor_at_zero(value);
            take_moments(k, g[k]);

            slope_k = slope_above;
            flux_below = flux;
        }
    }
    if (n >= 2) {
        g[n - 1] = floor_at_zero(f[n - 1]);
        take_moments(n - 1, g[n - 1]);
    }

    s.f.swap(s.next);
    s.time = s.time + dt;
    return FokkerPlanckStepResult{s.time, density, current};
}

}  // namespace

Result<FokkerPlanckState> FokkerPlanckState::create(std::uint64_t np_grid, double p_max,
                                                    Interrupt& stop) {
    // The arrays are filled as they are allocated, so a grid larger than the machine's memory
    // would not fail cleanly but exhaust it: it is refused beforehand, a point's arrays counted as
    // one element.
    charge_or_refuse<std::array<double, kArraysPerPoint>>(np_grid, [&] {
        return "a Fokker-Planck grid of " + std::to_string(np_grid) +
               " points cannot be held in memory";
    });
    FokkerPlanckState s;
    const std::size_t n = np_grid;
    s.np_grid = np_grid;
    std::vector<double>* arrays[] = {&s.p,         &s.dp,  &s.f, &s.gamma, &s.knock_on_shape,
                                     &s.speed_m_s, &s.next};
    static_assert(sizeof(arrays) / sizeof(arrays[0]) == kArraysPerPoint);
    for (std::vector<double>* a : arrays) a->reserve(n);

    // Evenly spaced in log10 p: p_i = 10^((i / l) s - 2), from 0.01 to p_max; f and the next f
    // start at zero. The arrays grow a block at a time, their memory touched as they grow.
    const double span = std::log10(p_max) + 2.0;
    const double last = n >= 3 ? static_cast<double>(n - 1) : 1.0;
    const bool spaced =
        for_each_block(n, kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
            for (std::vector<double>* a : arrays) a->resize(end);
            for (std::size_t i = begin; i < end; ++i) {
                const double p_i = std::pow(10.0, (static_cast<double>(i) / last) * span + -2.0);
                s.p[i] = p_i;
                s.gamma[i] = std::sqrt(p_i * p_i + 1.0);
                s.knock_on_shape[i] = 1.0 / (p_i * p_i + kKnockOnSoftening);
                s.speed_m_s[i] = (p_i * kSpeedOfLightRoundedMPerS) / s.gamma[i];
            }
        });
    if (!spaced) return interrupted();
    if (n == 1) s.dp[0] = 0.0;
    if (n >= 2) {
        s.dp[0] = s.p[1] - s.p[0];
        s.dp[n - 1] = s.p[n - 1] - s.p[n - 2];
        const bool widths =
            for_each_block(n - 1, kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
                for (std::size_t j = std::max<std::size_t>(begin, 1); j < end; ++j)
                    s.dp[j] = (s.p[j + 1] - s.p[j - 1]) * 0.5;
            });
        if (!widths) return interrupted();
    }
    return s;
}

Result<FokkerPlanckStepResult> fokker_planck_step(FokkerPlanckState& s, double dt, double e_field,
                                                  double n_e, double t_e_ev, double z_eff,
                                                  Interrupt& stop) {
    const auto plan = make_plan(s, dt, e_field, n_e, t_e_ev, z_eff, stop);
    if (!plan) return plan.failure();
    const auto n_re = runaway_density(s, stop);
    if (!n_re) return n_re.failure();
    return advance(s, *plan, *n_re, stop);
}

std::uint64_t fokker_planck_run_bytes(const FokkerPlanckState& state, std::uint64_t n_steps) {
    if (n_steps == 0) return 0;
    return add_bytes(bytes_of<std::pair<double, double>>(n_steps), plan_bytes(state.f.size()));
}

Result<std::vector<std::pair<double, double>>> fokker_planck_run(
    FokkerPlanckState& state, std::uint64_t n_steps, double dt, double e_field, double n_e,
    double t_e_ev, double z_eff, std::uint64_t caller_bytes, Interrupt& stop) {
    const auto what = [&] {
        return "a run of " + std::to_string(n_steps) + " steps cannot be held in memory";
    };
    // The whole run is checked before the first step: its results, the plan that its steps share,
    // and what the caller makes of the results.
    refuse_unless_available(add_bytes(fokker_planck_run_bytes(state, n_steps), caller_bytes), what);
    // What the caller makes of the results is charged before the first step changes the state.
    charge_objects_or_refuse(caller_bytes, what);
    std::vector<std::pair<double, double>> results;
    reserve_or_refuse(results, n_steps, what);
    if (n_steps == 0) return results;

    // The arguments are the same for every step, so the plan is too. The runaway density that a
    // step's knock-on source reads is the density moment of the step before, summed alike.
    const auto plan = make_plan(state, dt, e_field, n_e, t_e_ev, z_eff, stop);
    if (!plan) return plan.failure();
    const auto density = runaway_density(state, stop);
    if (!density) return density.failure();
    double n_re = *density;
    // A step costs some tens of units per grid point; the empty grid still counts one.
    const auto step_work = static_cast<std::int64_t>(state.f.size()) * 10 + 1;
    for (std::uint64_t k = 0; k < n_steps; ++k) {
        if (stop.poll(step_work)) return interrupted();
        auto step = advance(state, *plan, n_re, stop);
        if (!step) return step.failure();
        results.emplace_back(step->density, step->current);
        n_re = step->density;
    }
    return results;
}

Result<void> fokker_planck_set_f(FokkerPlanckState& state, std::span<const double> values) {
    if (values.size() != state.f.size()) {
        return argument_refused("values must have length " + std::to_string(state.f.size()) +
                                ", got " + std::to_string(values.size()));
    }
    state.f.assign(values.begin(), values.end());
    return {};
}

}  // namespace rozude::physics
