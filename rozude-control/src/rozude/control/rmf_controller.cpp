// The RMF controller's tick: phase-safety test, spiking phase detector, frequency update from the
// measured plasma rotation with the band clamp, antenna phase advance.
#include "rozude/control/rmf_controller.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/control/rmf_pacing.hpp"

namespace rozude::control {

namespace {

using constants::kPi;
using constants::kTwoPi;

// Membrane time constant of the detector neurons, s.
constexpr double kMembraneTauS = 5e-5;
constexpr double kSpikeThreshold = 0.2;

}  // namespace

Result<RmfController> RmfController::create(const RmfConfig& config) {
    const RmfAotCertificate& band = config.aot_safety;
    if (!(band.min_freq_hz <= band.max_freq_hz)) {
        return config_error("aot_safety needs min_freq_hz <= max_freq_hz, neither NaN, got " +
                            format_float(band.min_freq_hz) + " and " +
                            format_float(band.max_freq_hz));
    }
    // The pools are zero-filled as they are allocated, so a size beyond the machine's memory
    // would not fail cleanly but exhaust it: it is refused beforehand (one potential per neuron in
    // each pool).
    charge_or_refuse<std::array<double, 2>>(config.n_neurons, [&] {
        return "two pools of " + std::to_string(config.n_neurons) +
               " neurons cannot be held in memory";
    });
    RmfController c;
    c.config_ = config;
    c.pos_potentials_.assign(config.n_neurons, 0.0);
    c.neg_potentials_.assign(config.n_neurons, 0.0);
    c.spike_threshold_ = kSpikeThreshold;
    c.dt_ = 1.0 / config.f_sampling_hz;
    c.leak_ = c.dt_ / kMembraneTauS;
    c.omega_nom_ = config.f_rmf_nom_hz * kTwoPi;
    c.omega_rmf_ = c.omega_nom_;
    return c;
}

void RmfController::enable_pacing(PacingMode mode) {
    last_tick_ = clock_now();
    pacing_period_ = pacing_period(config_.f_sampling_hz);
    pacing_mode_ = mode;
}

std::uint64_t RmfController::integrate(std::vector<double>& potentials, double drive) const {
    std::uint64_t spikes = 0;
    for (double& v : potentials) {
        v = (drive - v) * leak_ + v;
        if (v >= spike_threshold_) {
            v = 0.0;
            ++spikes;
        }
    }
    return spikes;
}

double RmfController::tick(double phi_plasma) {
    // Phase safety: the sine of the antenna-to-plasma difference, strictly beyond the bound.
    const double s = std::sin(phi_ant_ - phi_plasma);
    if (std::fabs(s) > config_.aot_safety.max_phase_error) {
        ++safety_violations_;
        return phi_ant_;
    }

    // Error signal: the sine itself, or the spike balance of the two detector pools.
    double e = s;
    if (config_.n_neurons != 0) {
        const double drive_pos = max_of(s, 0.0) * 8.0 + 0.05;
        const double drive_neg = max_of(-s, 0.0) * 8.0 + 0.05;
        const std::uint64_t spikes_pos = integrate(pos_potentials_, drive_pos);
        const std::uint64_t spikes_neg = integrate(neg_potentials_, drive_neg);
        const std::uint64_t pool = pos_potentials_.size();
        e = (static_cast<double>(spikes_pos) - static_cast<double>(spikes_neg)) /
            static_cast<double>(pool > 1 ? pool : 1);
    }

    // Frequency: the measured plasma rotation rate (its phase advance folded into [-pi, pi)),
    // corrected by the error, held in the certificate's band.
    double base = omega_offset_;
    if (prev_phi_plasma_) {
        double d = std::fmod(phi_plasma - *prev_phi_plasma_ + kPi, kTwoPi);
        if (d < 0.0) d = kTwoPi + d;
        d = d + (-kPi);
        base = d / dt_ - omega_nom_;
    }
    omega_offset_ = base - (e * config_.k_p) * dt_;
    double omega = omega_offset_ + omega_nom_;
    const double lo = config_.aot_safety.min_freq_hz * kTwoPi;
    const double hi = kTwoPi * config_.aot_safety.max_freq_hz;
    if (lo > omega || omega > hi) {
        ++safety_violations_;
        omega = min_of(hi, max_of(lo, omega));
        omega_offset_ = omega - omega_nom_;
    }
    omega_rmf_ = omega;

    phi_ant_ = std::fmod(phi_ant_ + omega_rmf_ * dt_, kTwoPi);
    prev_phi_plasma_ = phi_plasma;
    return phi_ant_;
}

Result<double> RmfController::step(double phi_plasma, Interrupt& stop) {
    if (last_tick_) {
        if (!wait_for_tick(*last_tick_, pacing_period_, pacing_mode_, stop)) return interrupted();
        last_tick_ = clock_now();
    }
    return tick(phi_plasma);
}

Result<std::vector<double>> RmfController::step_horizon(StridedVector phi_plasma_traj,
                                                        Interrupt& stop) {
    // A broadcast view can stand for more samples than memory holds results.
    charge_or_refuse<double>(phi_plasma_traj.size, [&] {
        return "a horizon of " + std::to_string(phi_plasma_traj.size) +
               " samples cannot be held in memory";
    });
    std::vector<double> phi_ant(phi_plasma_traj.size);
    // Work of one tick in interruption units: one per neuron update, one for the rest.
    const auto tick_work = static_cast<std::int64_t>(
        std::min<std::uint64_t>(2 * config_.n_neurons + 1, std::uint64_t{1} << 20));
    for (std::size_t i = 0; i < phi_plasma_traj.size; ++i) {
        if (stop.poll(tick_work)) return interrupted();
        auto phi = step(phi_plasma_traj[i], stop);
        if (!phi) return phi.failure();
        phi_ant[i] = *phi;
    }
    return phi_ant;
}

}  // namespace rozude::control
