// Settings of the rotating-magnetic-field controller: the ahead-of-time safety certificate,
// the controller configuration and the pacing mode. Plain values; nothing is validated here.
#pragma once

#include <cstdint>

namespace rozude::control {

struct RmfAotCertificate {
    double max_freq_hz = 5.0e6;
    double min_freq_hz = 1.0e5;
    double max_phase_error = 1.5707963267948966;  // pi/2
};

struct RmfConfig {
    double f_rmf_nom_hz = 1.0e6;
    double f_sampling_hz = 10.0e6;
    double k_p = 0.5;
    double k_d = 0.01;
    std::uint64_t n_neurons = 128;
    RmfAotCertificate aot_safety{};
};

// How a paced controller waits for its next tick.
enum class PacingMode : std::uint8_t { Sleep = 0, Spin = 1 };

}  // namespace rozude::control
