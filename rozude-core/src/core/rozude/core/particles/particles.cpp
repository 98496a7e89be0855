// Charged test particles: the record's derived quantities, its validity check and alpha seeding
// on a ring.
#include "rozude/core/particles/particles.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::core {

namespace {

using constants::kAlphaChargeC;
using constants::kAlphaMassKg;
using constants::kJoulePerEv;
using constants::kJoulePerMev;
using constants::kTwoPi;

bool positive_finite(double value) { return std::isfinite(value) && value > 0.0; }

}  // namespace

// Whether every validity test passes; the push tests this as it loads each record and asks for a
// message only when it fails.
bool particle_is_valid(const Particle& p) {
    return std::isfinite(p.x_m) && std::isfinite(p.y_m) && std::isfinite(p.z_m) &&
           std::isfinite(p.vx_m_s) && std::isfinite(p.vy_m_s) && std::isfinite(p.vz_m_s) &&
           std::isfinite(p.charge_c) && positive_finite(p.mass_kg) && positive_finite(p.weight);
}

double kinetic_energy_j(const Particle& p) {
    return (p.mass_kg * 0.5) * ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s) + p.vz_m_s * p.vz_m_s);
}

double kinetic_energy_mev(const Particle& p) {
    return ((p.vx_m_s * p.vx_m_s + p.vy_m_s * p.vy_m_s) + p.vz_m_s * p.vz_m_s) * (p.mass_kg * 0.5) /
           kJoulePerMev;
}

double cylindrical_radius_m(const Particle& p) { return std::sqrt(p.x_m * p.x_m + p.y_m * p.y_m); }

std::string particle_repr(const Particle& p) {
    return "Particle(E=" + format_fixed(kinetic_energy_mev(p), 2) +
           " MeV, R=" + format_fixed(cylindrical_radius_m(p), 3) + " m)";
}

// The first failing validity test. The position and velocity texts follow the label after a
// blank, the field texts after a full stop.
Result<void> validate_particle(std::string_view label, const Particle& p) {
    if (!(std::isfinite(p.x_m) && std::isfinite(p.y_m) && std::isfinite(p.z_m))) {
        return physics_error(std::string(label) + " position components must be finite");
    }
    if (!(std::isfinite(p.vx_m_s) && std::isfinite(p.vy_m_s) && std::isfinite(p.vz_m_s))) {
        return physics_error(std::string(label) + " velocity components must be finite");
    }
    if (!std::isfinite(p.charge_c))
        return physics_error(std::string(label) + ".charge_c must be finite");
    if (!positive_finite(p.mass_kg)) {
        return physics_error(std::string(label) + ".mass_kg must be finite and > 0");
    }
    if (!positive_finite(p.weight)) {
        return physics_error(std::string(label) + ".weight must be finite and > 0");
    }
    return {};
}

Result<AlphaRing> alpha_ring(std::uint64_t n, double r0_m, double z0_m, double energy_mev,
                             double pitch, double weight) {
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

    const double energy_j = (energy_mev * 1e6) * kJoulePerEv;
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
    AlphaRing ring;
    ring.n = n;
    ring.r0_m = r0_m;
    ring.z0_m = z0_m;
    ring.v_par = pitch * speed;
    ring.v_perp = std::sqrt(std::fmax(1.0 - pitch * pitch, 0.0)) * speed;
    ring.weight = weight;
    return ring;
}

std::string ring_refusal(std::uint64_t n) {
    return "a ring of " + std::to_string(n) + " particles cannot be held in memory";
}

Result<std::vector<Particle>> fill_ring(const AlphaRing& ring, Interrupt& stop) {
    // Room for the whole ring is reserved at once (a count whose records cannot be held in memory
    // is refused before it is attempted) and filled record by record, so that the pages are
    // written once and a stop is heard while they are.
    const std::uint64_t n = ring.n;
    std::vector<Particle> particles;
    reserve_or_refuse(particles, n, [&] { return ring_refusal(n); });
    const double count = static_cast<double>(n);
    for (std::uint64_t i = 0; i < n; ++i) {
        if (stop.poll()) return interrupted();
        const double phi = (static_cast<double>(i) * kTwoPi) / count;
        const double sin_phi = std::sin(phi);
        const double cos_phi = std::cos(phi);
        Particle p;
        p.x_m = ring.r0_m * cos_phi;
        p.y_m = ring.r0_m * sin_phi;
        p.z_m = ring.z0_m;
        p.vx_m_s = -sin_phi * ring.v_perp;
        p.vy_m_s = cos_phi * ring.v_perp;
        p.vz_m_s = ring.v_par;
        p.charge_c = kAlphaChargeC;
        p.mass_kg = kAlphaMassKg;
        p.weight = ring.weight;
        particles.push_back(p);
    }
    return particles;
}

Result<std::vector<Particle>> seed_alpha_particles(std::uint64_t n, double r0_m, double z0_m,
                                                   double energy_mev, double pitch, double weight,
                                                   Interrupt& stop) {
    const Result<AlphaRing> ring = alpha_ring(n, r0_m, z0_m, energy_mev, pitch, weight);
    if (!ring) return ring.failure();
    return fill_ring(*ring, stop);
}

}  // namespace rozude::core
