// Charged test particles: validity check, alpha seeding on a ring and the Boris push.
// The push keeps the written operation order (no fused multiply-add) so results repeat bit for bit.
#include "particles.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <optional>

#include "format.hpp"

namespace rozude::core {

namespace {

// These are the alpha mass and charge, the elementary charge used to turn eV into joules, and
// 2*pi.
constexpr double kAlphaMassKg = 6.6446573357e-27;
constexpr double kAlphaChargeC = 3.204353268e-19;
constexpr double kElementaryChargeJPerEv = 1.602176634e-19;
constexpr double kTwoPi = 6.283185307179586;

// This rejects NaN, both infinities, zero and negative values.
bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

// Whether every validity test passes; the push's hot loop tests this before asking for a message.
inline bool particle_is_valid(const Particle& p) {
    // These tests match particle_fault's exactly, so the fault is always present whenever this
    // returns false.
    return std::isfinite(p.x_m) && std::isfinite(p.y_m) && std::isfinite(p.z_m) &&
           std::isfinite(p.vx_m_s) && std::isfinite(p.vy_m_s) && std::isfinite(p.vz_m_s) &&
           std::isfinite(p.charge_c) && positive_finite(p.mass_kg) && positive_finite(p.weight);
}

// The message of the first failing validity test, or nothing for a valid particle. The position
// and velocity texts follow the label after a blank, the field texts after a full stop.
std::optional<std::string> particle_fault(std::string_view label, const Particle& p) {
    // Tests run in the order position, velocity, charge, mass, weight, and only the first failure
    // is reported.
    if (!(std::isfinite(p.x_m) && std::isfinite(p.y_m) && std::isfinite(p.z_m))) {
        return std::string(label) + " position components must be finite";
    }
    if (!(std::isfinite(p.vx_m_s) && std::isfinite(p.vy_m_s) && std::isfinite(p.vz_m_s))) {
        return std::string(label) + " velocity components must be finite";
    }
    if (!std::isfinite(p.charge_c)) return std::string(label) + ".charge_c must be finite";
    if (!positive_finite(p.mass_kg)) return std::string(label) + ".mass_kg must be finite and > 0";
    if (!positive_finite(p.weight)) return std::string(label) + ".weight must be finite and > 0";
    return std::nullopt;
}

// One Boris step of one particle: half electric kick, magnetic rotation, half kick, drift.
// Returns the failing test's message, or nothing. A failure discards every record of the call,
// so the tests are made together after the arithmetic (in their precedence order), which keeps
// the loop free of early exits; the values computed are those of the written order.
const char* boris_push(Particle& p, const std::array<double, 3>& e, const std::array<double, 3>& b,
                       double dt) {
    // For an alpha with dt = 1e-9 s this is 3.204e-28 / 1.329e-26, about 0.0241.
    const double qmdt2 = (p.charge_c * dt) / (p.mass_kg * 2.0);

    const double vm_x = p.vx_m_s + qmdt2 * e[0];
    const double vm_y = p.vy_m_s + qmdt2 * e[1];
    const double vm_z = p.vz_m_s + qmdt2 * e[2];

    // t = qmdt2*B and s = 2t/(1+|t|^2). For example, t = (0,0,1) gives denom = 2 and s = (0,0,1).
    const double t_x = qmdt2 * b[0];
    const double t_y = qmdt2 * b[1];
    const double t_z = qmdt2 * b[2];
    const double denom = ((t_x * t_x + t_y * t_y) + t_z * t_z) + 1.0;
    const double s_x = (t_x + t_x) / denom;
    const double s_y = (t_y + t_y) / denom;
    const double s_z = (t_z + t_z) / denom;

    // v' = v- + v- x t, then v+ = v- + v' x s. This rotates v- about B.
    const double vp_x = vm_x + (vm_y * t_z - vm_z * t_y);
    const double vp_y = vm_y + (vm_z * t_x - vm_x * t_z);
    const double vp_z = vm_z + (vm_x * t_y - vm_y * t_x);

    const double vplus_x = (vp_y * s_z - vp_z * s_y) + vm_x;
    const double vplus_y = (vp_z * s_x - vp_x * s_z) + vm_y;
    const double vplus_z = (vp_x * s_y - vp_y * s_x) + vm_z;

    // The second half kick completes the velocity, and the position then drifts with that new
    // velocity.
    const double v_x = vplus_x + qmdt2 * e[0];
    const double v_y = vplus_y + qmdt2 * e[1];
    const double v_z = vplus_z + qmdt2 * e[2];
    const double x = v_x * dt + p.x_m;
    const double y = v_y * dt + p.y_m;
    const double z = v_z * dt + p.z_m;

    // The particle is written before the checks, so a failed push leaves it changed. advance_boris
    // then returns only the error.
    p.vx_m_s = v_x;
    p.vy_m_s = v_y;
    p.vz_m_s = v_z;
    p.x_m = x;
    p.y_m = y;
    p.z_m = z;

    const bool qmdt2_ok = std::isfinite(qmdt2);
    // Bitwise & on the bools evaluates every test without branching.
    const bool velocity_ok = std::isfinite(v_x) & std::isfinite(v_y) & std::isfinite(v_z);
    const bool position_ok = std::isfinite(x) & std::isfinite(y) & std::isfinite(z);
    if (qmdt2_ok & velocity_ok & position_ok) [[likely]] return nullptr;
    // When several tests fail, the report follows this precedence: qmdt2, then velocity, then
    // position.
    if (!qmdt2_ok) return "boris qmdt2 became non-finite";
    if (!velocity_ok) return "boris velocity update became non-finite";
    return "boris position update became non-finite";
}

Unexpected<RozudeError> push_failure(std::size_t index, std::string_view message) {
    // For example, a failure of the third particle reads "particle[2] boris push failed: "
    // followed by the message.
    return physics_error("particle[" + std::to_string(index) + "] boris push failed: " +
                         std::string(message));
}

}  // namespace

double kinetic_energy_j(const Particle& p) {
    return (p.mass_kg * 0.5) * ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s) + p.vz_m_s * p.vz_m_s);
}

double kinetic_energy_mev(const Particle& p) {
    // This is the same product as kinetic_energy_j, converted by kJoulePerMev.
    return ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s) + p.vz_m_s * p.vz_m_s) * (p.mass_kg * 0.5) /
           kJoulePerMev;
}

// This is the distance from the Z axis, ignoring z.
double cylindrical_radius_m(const Particle& p) { return std::sqrt(p.x_m * p.x_m + p.y_m * p.y_m); }

std::string particle_repr(const Particle& p) {
    return "Particle(E=" + format_fixed(kinetic_energy_mev(p), 2) +
           " MeV, R=" + format_fixed(cylindrical_radius_m(p), 3) + " m)";
}

Result<void> validate_particle(std::string_view label, const Particle& p) {
    if (auto fault = particle_fault(label, p)) return physics_error(std::move(*fault));
    return {};
}

Result<std::vector<Particle>> seed_alpha_particles(std::uint64_t n, double r0_m, double z0_m,
                                                   double energy_mev, double pitch,
                                                   double weight) {
    // The arguments are checked in order, and the first failure is returned.
    if (n < 1) return physics_error("n_particles must be >= 1");
    if (!positive_finite(r0_m)) return physics_error("major_radius_m must be finite and > 0");
    if (!std::isfinite(z0_m)) return physics_error("z_m must be finite");
    if (!positive_finite(energy_mev)) {
        return physics_error("kinetic_energy_mev must be finite and > 0");
    }
    if (!(std::isfinite(pitch) && pitch >= -1.0 && pitch <= 1.0)) {
        return physics_error("pitch_cos must be finite and in [-1, 1]");
    }
    if (!positive_finite(weight)) {
        return physics_error("weight_per_particle must be finite and > 0");
    }

    // For example, 3.5 MeV gives 5.608e-13 J. Then speed^2 = 1.688e14 and the speed is about
    // 1.299e7 m/s. A tiny or huge energy_mev can underflow to 0 or overflow to infinity here.
    const double energy_j = (energy_mev * 1e6) * kElementaryChargeJPerEv;
    if (energy_j == std::numeric_limits<double>::infinity() || energy_j == 0.0) {
        return physics_error("seeded particle energy_j must be finite and > 0, got " +
                             format_float(energy_j));
    }
    const double speed_sq = (energy_j + energy_j) / kAlphaMassKg;
    const double speed = std::sqrt(speed_sq);
    if (speed_sq == 0.0 || !std::isfinite(speed)) {
        return physics_error("seeded particle speed must be finite and > 0, got " +
                             format_float(speed));
    }
    const double v_par = pitch * speed;
    // fmax keeps a rounding-negative 1 - pitch^2 out of sqrt. For example, pitch 0.6 gives v_par =
    // 0.6*speed and v_perp = 0.8*speed.
    const double v_perp = std::sqrt(std::fmax(1.0 - pitch * pitch, 0.0)) * speed;

    // The whole ring is allocated at once; refuse a count whose size cannot even be expressed.
    if (n > std::vector<Particle>().max_size()) throw std::bad_alloc();
    std::vector<Particle> ring(static_cast<std::size_t>(n));
    const double count = static_cast<double>(n);
    for (std::size_t i = 0; i < ring.size(); ++i) {
        // Angles are evenly spaced: n = 4 gives 0, pi/2, pi and 3*pi/2. The perpendicular velocity
        // (-sin, cos) is tangent to the ring, and v_par lies along z.
        const double phi = (static_cast<double>(i) * kTwoPi) / count;
        const double sin_phi = std::sin(phi);
        const double cos_phi = std::cos(phi);
        Particle& p = ring[i];
        p.x_m = r0_m * cos_phi;
        p.y_m = r0_m * sin_phi;
        p.z_m = z0_m;
        p.vx_m_s = -sin_phi * v_perp;
        p.vy_m_s = cos_phi * v_perp;
        p.vz_m_s = v_par;
        p.charge_c = kAlphaChargeC;
        p.mass_kg = kAlphaMassKg;
        p.weight = weight;
    }
    return ring;
}

// The vector is taken by value and pushed in place. It is returned only if every step of every
// particle succeeds.
Result<std::vector<Particle>> advance_boris(std::vector<Particle> particles,
                                            const std::array<double, 3>& e_field_v_m,
                                            const std::array<double, 3>& b_field_t, double dt_s,
                                            std::uint64_t steps) {
    if (particles.empty()) return physics_error("particles must be non-empty");
    if (steps < 1) return physics_error("steps must be >= 1");
    if (!positive_finite(dt_s)) return physics_error("dt_s must be finite and > 0");

    // Field finiteness is computed once. Its error is raised inside the loop after particle 0's
    // own validity test, so a bad first particle is reported ahead of bad fields.
    bool fields_finite = true;
    for (std::size_t k = 0; k < 3; ++k) {
        fields_finite =
            fields_finite && std::isfinite(e_field_v_m[k]) && std::isfinite(b_field_t[k]);
    }

    // Steps form the outer loop, so all particles advance one step before any takes the next.
    for (std::uint64_t step = 0; step < steps; ++step) {
        for (std::size_t i = 0; i < particles.size(); ++i) {
            Particle& p = particles[i];
            if (!particle_is_valid(p)) return push_failure(i, *particle_fault("particle", p));
            if (!fields_finite) {
                return push_failure(i, "electric_v_m and magnetic_t must be finite vectors");
            }
            if (const char* fault = boris_push(p, e_field_v_m, b_field_t, dt_s)) {
                return push_failure(i, fault);
            }
        }
    }
    return particles;
}

}  // namespace rozude::core
