// Reactor configuration records and the reader of the JSON configuration file.
// Reading checks form only; the solve validates the values it uses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::core {

// Largest configuration file accepted, in bytes (10 MiB).
inline constexpr std::uint64_t MAX_CONFIG_BYTES = 10ULL * 1024 * 1024;

// Extents of the R-Z grid: first and last R coordinate, first and last Z coordinate [m].
struct GridDimensions {
    double R_min = 0.0;
    double R_max = 0.0;
    double Z_min = 0.0;
    double Z_max = 0.0;
};

// Parameters of one pedestal profile; every field has its own default.
struct PedestalParams {
    double ped_top = 0.92;
    double ped_width = 0.05;
    double ped_height = 1.0;
    double core_alpha = 0.3;
};

// Profile description kept with the configuration (no computation reads it).
struct ProfileConfig {
    std::string mode;
    PedestalParams p_prime{};
    PedestalParams ff_prime{};
};

struct PhysicsParams {
    double plasma_current_target = 0.0;  // total toroidal current [A]
    double vacuum_permeability = 0.0;    // magnetic constant used by the solve
    std::optional<ProfileConfig> profiles;
};

// One poloidal-field coil: position (r, z) [m] and current [A]; the name is only kept.
struct CoilConfig {
    std::string name;
    double r = 0.0;
    double z = 0.0;
    double current = 0.0;
};

struct SolverConfig {
    std::uint64_t max_iterations = 0;
    double convergence_threshold = 0.0;
    double relaxation_factor = 0.0;
    double sor_omega = 1.6;
};

struct ReactorConfig {
    std::string reactor_name;
    std::array<std::uint64_t, 2> grid_resolution{};  // [nr, nz]
    GridDimensions dimensions{};
    PhysicsParams physics{};
    std::vector<CoilConfig> coils;
    SolverConfig solver{};
};

// Parses a ReactorConfig from JSON text; errors carry the line and column of the failure.
Result<ReactorConfig> parse_reactor_config(std::string_view text);

// Reads and parses the configuration file at `path` (the caller's string, unchanged and read in
// place). Reading from a pipe waits for its writer as long as `stop` lets it (Interrupted
// otherwise).
Result<ReactorConfig> load_reactor_config(std::string_view path,
                                          Interrupt& stop = Interrupt::never());

}  // namespace rozude::core
