// Python entries of charged particles: the particle record, seeding, the Boris push, the
// alpha-heating profile and the population summary.
#include "rozude/core/particles/particles.hpp"
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/core/particles/boris.hpp"
#include "rozude/core/particles/heating.hpp"
#include "rozude/core/particles/population_summary.hpp"

namespace rozude::py {

template <>
struct Class<core::Particle> {
    static constexpr FixedString name = "PyParticle";
    static ClassSpec describe();
};
template <>
struct Class<core::PopulationSummary> {
    static constexpr FixedString name = "PyPopulationSummary";
    static ClassSpec describe();
};

ClassSpec Class<core::Particle>::describe() {
    using T = core::Particle;
    ClassSpec spec = class_spec<T>("Python-accessible charged particle.");
    spec.methods = {
        method<T, "kinetic_energy_mev", &core::kinetic_energy_mev>(""),
        method<T, "cylindrical_radius_m", &core::cylindrical_radius_m>(""),
    };
    spec.attributes = {
        readwrite<T, "x_m", &T::x_m>(),           readwrite<T, "y_m", &T::y_m>(),
        readwrite<T, "z_m", &T::z_m>(),           readwrite<T, "vx_m_s", &T::vx_m_s>(),
        readwrite<T, "vy_m_s", &T::vy_m_s>(),     readwrite<T, "vz_m_s", &T::vz_m_s>(),
        readwrite<T, "charge_c", &T::charge_c>(), readwrite<T, "mass_kg", &T::mass_kg>(),
        readwrite<T, "weight", &T::weight>(),
    };
    spec.repr = repr<T, &core::particle_repr>();
    return spec;
}

ClassSpec Class<core::PopulationSummary>::describe() {
    using T = core::PopulationSummary;
    ClassSpec spec = class_spec<T>("Population summary result.");
    spec.attributes = {
        readonly<T, "count", &T::count>(),
        readonly<T, "mean_energy_mev", &T::mean_energy_mev>(),
        readonly<T, "p95_energy_mev", &T::p95_energy_mev>(),
        readonly<T, "max_energy_mev", &T::max_energy_mev>(),
        readonly<T, "runaway_fraction", &T::runaway_fraction>(),
    };
    spec.repr = repr<T, &core::population_summary_repr>();
    return spec;
}

namespace {

// The ring and its list of objects are refused together once the arguments have passed their
// tests, before the first particle is placed.
Result<std::vector<core::Particle>> seed_body(std::uint64_t n, double r0, double z0,
                                              double energy_mev, double pitch, double weight,
                                              Interrupt& stop) {
    const Result<core::AlphaRing> ring = core::alpha_ring(n, r0, z0, energy_mev, pitch, weight);
    if (!ring) return ring.failure();
    refuse_unless_list_available<core::Particle>(n, bytes_of<core::Particle>(n),
                                                 [&] { return core::ring_refusal(n); });
    return core::fill_ring(*ring, stop);
}

// The particles are the body's own copy, which the push works on in place and returns: only the
// list of new objects is still to come, refused before the first step.
Result<std::vector<core::Particle>> advance_boris_body(std::vector<core::Particle> particles,
                                                       const std::array<double, 3>& e_field,
                                                       const std::array<double, 3>& b_field,
                                                       double dt, std::uint64_t steps,
                                                       Interrupt& stop) {
    if (Result<void> ok = core::check_push(particles, e_field, b_field, dt, steps); !ok) {
        return ok.failure();
    }
    const std::uint64_t n = particles.size();
    refuse_unless_list_available<core::Particle>(n, 0,
                                                 [&] { return list_refusal<core::Particle>(n); });
    return core::advance_boris(std::move(particles), e_field, b_field, dt, steps, stop);
}

}  // namespace

// Seeding and the summary report their errors as ValueError, the push and the heating map as
// RuntimeError. Sizes that cannot be held in memory end in MemoryError before the work.
Api particles_api() {
    return {
        class_entry<core::Particle>(),
        class_entry<core::PopulationSummary>(),
        function<"py_seed_alpha_particles", seed_body, ValueError, "n", "r0", "z0", "energy_mev",
                 "pitch", "weight">("Seed alpha test particles."),
        function<"py_advance_boris", advance_boris_body, RuntimeError, "particles", "e_field",
                 "b_field", "dt", "steps">("Advance particles using Boris integrator."),
        function<"py_get_heating_profile", &core::heating_profile, RuntimeError, "particles", "nr",
                 "nz", "r_min", "r_max", "z_min", "z_max", "confinement_tau_s">(
            "Get alpha heating power density profile on R-Z grid."),
        function<"py_particle_population_summary", &core::population_summary, ValueError,
                 "particles", "threshold_mev">("Summarize particle population statistics."),
    };
}

}  // namespace rozude::py
