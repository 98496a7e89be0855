// Python entries of charged particles: the particle record, seeding, the Boris push, the
// alpha-heating profile and the population summary.
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/core/particles/heating.hpp"
#include "rozude/core/particles/boris.hpp"
#include "rozude/core/particles/particles.hpp"
#include "rozude/core/particles/population_summary.hpp"

namespace rozude::py {
template <>
struct PyClass<core::Particle> {
    static constexpr const char* name = "PyParticle";
    static ClassSpec describe();
};
template <>
struct PyClass<core::PopulationSummary> {
    static constexpr const char* name = "PyPopulationSummary";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

using namespace rozude::py;
using core::Particle;
using Particles = const std::vector<Particle>&;
using py::PyResult;

PyTypeObject* PyParticle_type_object() { return registration_type<Particle>(); }
PyTypeObject* PyPopulationSummary_type_object() {
    return registration_type<core::PopulationSummary>();
}

namespace {

// Seeding and the summary report their errors as ValueError, the push and the heating map as
// RuntimeError. Counts too large to allocate end in std::bad_alloc, which becomes MemoryError.
PyResult<std::vector<Particle>> seed_alpha_particles(std::uint64_t n, double r0, double z0,
                                                     double energy_mev, double pitch,
                                                     double weight) {
    return py::raise_as(py::ExcKind::Value,
                        core::seed_alpha_particles(n, r0, z0, energy_mev, pitch, weight));
}

// The converted records are the body's own copy; the push works on them in place.
PyResult<std::vector<Particle>> advance_boris(std::vector<Particle> particles,
                                              const std::array<double, 3>& e_field,
                                              const std::array<double, 3>& b_field, double dt,
                                              std::uint64_t steps) {
    return py::raise_as(py::ExcKind::Runtime,
                        core::advance_boris(std::move(particles), e_field, b_field, dt, steps));
}

PyResult<NdArray<double>> get_heating_profile(Particles particles, std::uint64_t nr,
                                              std::uint64_t nz, double r_min, double r_max,
                                              double z_min, double z_max,
                                              double confinement_tau_s) {
    return py::raise_as(py::ExcKind::Runtime,
                        core::heating_profile(particles, nr, nz, r_min, r_max, z_min, z_max,
                                              confinement_tau_s));
}

PyResult<core::PopulationSummary> particle_population_summary(Particles particles,
                                                              double threshold_mev) {
    return py::raise_as(py::ExcKind::Value, core::population_summary(particles, threshold_mev));
}

}  // namespace

const PyMethodDef& py_seed_alpha_particles_def() {
    static const PyMethodDef def =
        function<"py_seed_alpha_particles", seed_alpha_particles, "n", "r0", "z0", "energy_mev",
                 "pitch", "weight">(
            "py_seed_alpha_particles(n, r0, z0, energy_mev, pitch, weight)\n--\n\n"
            "Seed alpha test particles.");
    return def;
}

const PyMethodDef& py_advance_boris_def() {
    static const PyMethodDef def =
        function<"py_advance_boris", advance_boris, "particles", "e_field", "b_field", "dt",
                 "steps">("py_advance_boris(particles, e_field, b_field, dt, steps)\n--\n\n"
                          "Advance particles using Boris integrator.");
    return def;
}

const PyMethodDef& py_get_heating_profile_def() {
    static const PyMethodDef def =
        function<"py_get_heating_profile", get_heating_profile, "particles", "nr", "nz", "r_min",
                 "r_max", "z_min", "z_max", "confinement_tau_s">(
            "py_get_heating_profile(particles, nr, nz, r_min, r_max, z_min, z_max, "
            "confinement_tau_s)\n--\n\n"
            "Get alpha heating power density profile on R-Z grid.");
    return def;
}

const PyMethodDef& py_particle_population_summary_def() {
    static const PyMethodDef def =
        function<"py_particle_population_summary", particle_population_summary, "particles",
                 "threshold_mev">("py_particle_population_summary(particles, threshold_mev)\n--\n\n"
                                  "Summarize particle population statistics.");
    return def;
}

}  // namespace rozude::bindings

namespace rozude::py {

ClassSpec PyClass<core::Particle>::describe() {
    using T = core::Particle;
    ClassSpec spec = class_spec<T>("PyParticle", "Python-accessible charged particle.");
    spec.methods = {
        method<"PyParticle", "kinetic_energy_mev", &core::kinetic_energy_mev>(
            "kinetic_energy_mev($self)\n--\n\n"),
        method<"PyParticle", "cylindrical_radius_m", &core::cylindrical_radius_m>(
            "cylindrical_radius_m($self)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readwrite<"x_m", T, &T::x_m>(),
        readwrite<"y_m", T, &T::y_m>(),
        readwrite<"z_m", T, &T::z_m>(),
        readwrite<"vx_m_s", T, &T::vx_m_s>(),
        readwrite<"vy_m_s", T, &T::vy_m_s>(),
        readwrite<"vz_m_s", T, &T::vz_m_s>(),
        readwrite<"charge_c", T, &T::charge_c>(),
        readwrite<"mass_kg", T, &T::mass_kg>(),
        readwrite<"weight", T, &T::weight>(),
        {},
    };
    spec.repr = &repr_slot<T, &core::particle_repr>;
    return spec;
}

ClassSpec PyClass<core::PopulationSummary>::describe() {
    using T = core::PopulationSummary;
    ClassSpec spec = class_spec<T>("PyPopulationSummary", "Population summary result.");
    spec.attributes = {
        readonly<"count", T, &T::count>(),
        readonly<"mean_energy_mev", T, &T::mean_energy_mev>(),
        readonly<"p95_energy_mev", T, &T::p95_energy_mev>(),
        readonly<"max_energy_mev", T, &T::max_energy_mev>(),
        readonly<"runaway_fraction", T, &T::runaway_fraction>(),
        {},
    };
    spec.repr = &repr_slot<T, &core::population_summary_repr>;
    return spec;
}

}  // namespace rozude::py
