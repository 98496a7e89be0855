// Rotating-magnetic-field controller: locks the antenna phase to the measured plasma rotation
// phase, with a pair of leaky integrate-and-fire pools as phase detector, the RMF frequency held
// in the band of the safety certificate, and optional real-time pacing of the ticks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/strided.hpp"
#include "rozude/control/flight_clock.hpp"
#include "rozude/control/rmf_config.hpp"

namespace rozude::control {

class RmfController {
public:
    // Copies the configuration. A band with min_freq_hz above max_freq_hz or a NaN limit has no
    // defined frequency clamp and is refused (ConfigError); pools too large for the machine's
    // memory throw AllocationFailure.
    static Result<RmfController> create(const RmfConfig& config);

    // Turns pacing on: the reference time is now, the period 1 / f_sampling_hz.
    void enable_pacing(PacingMode mode);

    // One tick on the measured plasma phase; returns the antenna phase after it. The only error is
    // an interruption of the pacing wait, which leaves the controller as it was.
    Result<double> step(double phi_plasma, Interrupt& stop = Interrupt::never());

    // One tick per sample in order; the antenna phase after each. Interrupted, it keeps the ticks
    // done so far.
    Result<std::vector<double>> step_horizon(StridedVector phi_plasma_traj,
                                             Interrupt& stop = Interrupt::never());

    double phi_ant() const { return phi_ant_; }
    double omega_rmf() const { return omega_rmf_; }
    std::uint64_t safety_violations() const { return safety_violations_; }

private:
    // The tick after its pacing wait.
    double tick(double phi_plasma);
    // Advances one pool by the drive; returns how many of its neurons fired.
    std::uint64_t integrate(std::vector<double>& potentials, double drive) const;

    RmfConfig config_{};
    std::optional<double> prev_phi_plasma_;
    std::vector<double> pos_potentials_;
    std::vector<double> neg_potentials_;
    double spike_threshold_ = 0.2;
    double leak_ = 0.0;
    std::optional<ClockNs> last_tick_;
    TimeSpan pacing_period_{};
    PacingMode pacing_mode_ = PacingMode::Sleep;
    double dt_ = 0.0;
    double omega_nom_ = 0.0;
    double omega_offset_ = 0.0;
    double phi_ant_ = 0.0;
    double omega_rmf_ = 0.0;
    std::uint64_t safety_violations_ = 0;
};

}  // namespace rozude::control
