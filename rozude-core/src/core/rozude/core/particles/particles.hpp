// Charged test particles: the particle record, its validity check and alpha-particle seeding on a
// ring (the push is in boris.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"

namespace rozude::core {

// One marker particle: Cartesian position and velocity, charge, mass and statistical weight.
struct Particle {
    double x_m = 0.0;
    double y_m = 0.0;
    double z_m = 0.0;
    double vx_m_s = 0.0;
    double vy_m_s = 0.0;
    double vz_m_s = 0.0;
    double charge_c = 0.0;
    double mass_kg = 0.0;
    double weight = 0.0;
};

// Non-relativistic kinetic energy (m/2) v^2 in joules.
double kinetic_energy_j(const Particle& p);

// Kinetic energy in MeV as the particle object reports it.
double kinetic_energy_mev(const Particle& p);

// Major radius sqrt(x^2 + y^2) in metres.
double cylindrical_radius_m(const Particle& p);

// "Particle(E=3.50 MeV, R=6.200 m)"
std::string particle_repr(const Particle& p);

// Whether every validity test of validate_particle passes, without forming a message.
bool particle_is_valid(const Particle& p);

// Tests finiteness of position and velocity, finite charge, positive mass and weight; the
// message of the first failing test starts with `label`.
Result<void> validate_particle(std::string_view label, const Particle& p);

// A ring of alpha particles whose arguments have passed their tests: the count, the ring's
// radius and height, the parallel and perpendicular speeds and the weight of each marker.
struct AlphaRing {
    std::uint64_t n = 0;
    double r0_m = 0.0;
    double z0_m = 0.0;
    double v_par = 0.0;
    double v_perp = 0.0;
    double weight = 0.0;
};

// The tests of the seeding in their order, and the speeds of the ring.
Result<AlphaRing> alpha_ring(std::uint64_t n, double r0_m, double z0_m, double energy_mev,
                             double pitch, double weight);

// "a ring of N particles cannot be held in memory".
std::string ring_refusal(std::uint64_t n);

// The particles of the ring, evenly spaced in azimuth. A count whose records cannot be held in
// memory throws AllocationFailure (ring_refusal) before anything is allocated; `stop` is polled
// while the ring is filled (Interrupted).
Result<std::vector<Particle>> fill_ring(const AlphaRing& ring,
                                        Interrupt& stop = Interrupt::never());

// n alpha particles evenly spaced in azimuth on a horizontal ring of radius r0_m at height z0_m,
// all with the same energy and pitch cosine: alpha_ring, then fill_ring.
Result<std::vector<Particle>> seed_alpha_particles(std::uint64_t n, double r0_m, double z0_m,
                                                   double energy_mev, double pitch, double weight,
                                                   Interrupt& stop = Interrupt::never());

}  // namespace rozude::core
