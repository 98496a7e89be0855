// Native checks of the particle kernels: the allocation guards (counts whose arrays cannot be held
// in memory end in std::bad_alloc, never in a crash), and the Boris push against a plain
// step-major transcription of the scheme, bit for bit and failure for failure.
#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "rozude/core/particles/boris.hpp"
#include "rozude/core/particles/heating.hpp"
#include "rozude/core/particles/particles.hpp"
#include "rozude/core/particles/population_summary.hpp"

namespace {

// The three counts cover two kinds of refusal. Particle is exactly 72 bytes, as the 9-word
// bit_cast in same_bits requires. So UINT64_MAX and 2^62 particles have byte sizes that overflow
// 64 bits. 2^57 particles give 9 * 2^60 bytes, which fits in 64 bits yet must still be refused.
void seeding_count_guard() {
    // Counts whose byte size overflows are refused before any allocation is attempted (a
    // sanitizer's allocator would abort on a merely impossible request instead of throwing).
    const std::uint64_t counts[] = {UINT64_MAX, std::uint64_t{1} << 62, std::uint64_t{1} << 57};
    for (std::uint64_t n : counts) {
        // Each count must end in std::bad_alloc from inside the call, not in a returned error or
        // an abort.
        CHECK(rozude_test::throws_bad_alloc(
            [n] { (void)rozude::core::seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.2, 1.0); }));
    }
    // Argument errors still come first.
    const auto refused = rozude::core::seed_alpha_particles(UINT64_MAX, -1.0, 0.0, 3.5, 0.2, 1.0);
    // The same impossible count with an invalid second argument yields an error value and no
    // exception, so the arguments are checked before any size.
    CHECK(!refused.has_value());
}

// Even with no particles, the two count arguments alone must be refused.
void heating_count_guard() {
    const std::vector<rozude::core::Particle> none;
    const std::uint64_t big = std::uint64_t{1} << 33;
    // {0, UINT64_MAX} must throw although the product of its counts is 0, so the second count is
    // judged on its own. {big, big} multiplies to 2^66.
    const std::uint64_t pairs[][2] = {
        {big, big}, {UINT64_MAX, 1}, {1, UINT64_MAX}, {0, UINT64_MAX}};
    for (const auto& pair : pairs) {
        CHECK(rozude_test::throws_bad_alloc([&] {
            (void)rozude::core::heating_profile(none, pair[0], pair[1], 1.0, 2.0, -1.0, 1.0, 1.0);
        }));
    }
}

using rozude::core::Particle;
using Vec3 = std::array<double, 3>;

// The push as written: every step visits the particles in list order; each is validated, the
// fields checked, qmdt2 formed and the particle pushed, and the first failure ends the call.
struct Outcome {
    // Filled only on success; a failure leaves it empty.
    std::vector<Particle> particles;
    std::string error;  // the full error text, empty on success
};

// ps is taken by value and pushed in place, so the caller's list is untouched. With zero steps or
// no particles nothing is checked and the input comes back unchanged, even with non-finite fields.
Outcome reference_push(std::vector<Particle> ps, const Vec3& e, const Vec3& b, double dt,
                       std::uint64_t steps) {
    // Every failure discards the partly pushed list and carries the particle's index under one
    // fixed prefix.
    const auto fail = [](std::size_t i, const std::string& what) {
        return Outcome{{},
                       "Physics constraint violated: particle[" + std::to_string(i) +
                           "] boris push failed: " + what};
    };
    // The fields are judged once here. The error is raised inside the loop after the particle's
    // own validation, so an invalid particle 0 reports its record first.
    bool fields_finite = true;
    for (int k = 0; k < 3; ++k) fields_finite &= std::isfinite(e[k]) && std::isfinite(b[k]);
    for (std::uint64_t step = 0; step < steps; ++step) {
        for (std::size_t i = 0; i < ps.size(); ++i) {
            Particle& p = ps[i];
            if (auto valid = rozude::core::validate_particle("particle", p); !valid) {
                const std::string text = valid.error().message();
                // Keeps the validator's text from the first "particle" onward, dropping its
                // leading prefix so it nests under this call's own.
                return fail(i, text.substr(text.find("particle")));
            }
            if (!fields_finite) {
                return fail(i, "electric_v_m and magnetic_t must be finite vectors");
            }
            // The grouping fixes the rounding. For an alpha with dt 1e-10, q/m is about 4.82e7, so
            // qmdt2 is about 2.41e-3. A huge charge over a tiny mass overflows here.
            const double qmdt2 = (p.charge_c * dt) / (p.mass_kg * 2.0);
            if (!std::isfinite(qmdt2)) return fail(i, "boris qmdt2 became non-finite");
            // The first half electric kick gives v-.
            const double mx = p.vx_m_s + qmdt2 * e[0];
            const double my = p.vy_m_s + qmdt2 * e[1];
            const double mz = p.vz_m_s + qmdt2 * e[2];
            // t is the rotation vector, with d = 1 + |t|^2 and s = 2t / d.
            const double tx = qmdt2 * b[0], ty = qmdt2 * b[1], tz = qmdt2 * b[2];
            const double d = ((tx * tx + ty * ty) + tz * tz) + 1.0;
            const double sx = (tx + tx) / d, sy = (ty + ty) / d, sz = (tz + tz) / d;
            // v' = v- + v- x t.
            const double px = mx + (my * tz - mz * ty);
            const double py = my + (mz * tx - mx * tz);
            const double pz = mz + (mx * ty - my * tx);
            // v+ = v- + v' x s, then the second half kick. The explicit grouping sets the rounding
            // order that the bit-for-bit comparison holds the kernel to.
            const double vx = ((py * sz - pz * sy) + mx) + qmdt2 * e[0];
            const double vy = ((pz * sx - px * sz) + my) + qmdt2 * e[1];
            const double vz = ((px * sy - py * sx) + mz) + qmdt2 * e[2];
            if (!(std::isfinite(vx) && std::isfinite(vy) && std::isfinite(vz))) {
                return fail(i, "boris velocity update became non-finite");
            }
            // The velocity is stored before the position check; on failure the whole list is
            // dropped anyway.
            p.vx_m_s = vx;
            p.vy_m_s = vy;
            p.vz_m_s = vz;
            // The position moves with the new velocity.
            p.x_m = vx * dt + p.x_m;
            p.y_m = vy * dt + p.y_m;
            p.z_m = vz * dt + p.z_m;
            if (!(std::isfinite(p.x_m) && std::isfinite(p.y_m) && std::isfinite(p.z_m))) {
                return fail(i, "boris position update became non-finite");
            }
        }
    }
    return {std::move(ps), {}};
}

// Adapts the kernel's result to an Outcome, keeping its full message text so both sides compare as
// strings.
Outcome pushed(const std::vector<Particle>& ps, const Vec3& e, const Vec3& b, double dt,
               std::uint64_t steps) {
    auto result = rozude::core::advance_boris(ps, e, b, dt, steps);
    if (!result) return {{}, result.error().message()};
    return {std::move(result).value(), {}};
}

// Compares raw bits, so 0.0 and -0.0 or differing NaNs count as different, where == would not.
bool same_bits(const std::vector<Particle>& a, const std::vector<Particle>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto x = std::bit_cast<std::array<std::uint64_t, 9>>(a[i]);
        const auto y = std::bit_cast<std::array<std::uint64_t, 9>>(b[i]);
        if (x != y) return false;
    }
    return true;
}

// Alphas, electrons and neutral markers with scattered positions and velocities, some velocity
// components negative zero.
std::vector<Particle> mixed_population(std::size_t n, std::uint64_t seed) {
    // Seeded by the caller; the bit test passes n, so each length gets its own fixed population.
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> pos(-8.0, 8.0), vel(-1.5e7, 1.5e7);
    std::vector<Particle> ps(n);
    for (std::size_t i = 0; i < n; ++i) {
        Particle& p = ps[i];
        p = {pos(rng),        pos(rng),         pos(rng),
             vel(rng),        vel(rng),         vel(rng),
             3.204353268e-19, 6.6446573357e-27, 1.0 + static_cast<double>(i)};
        // Indices 1, 6, 11, ... become electrons with vx cut to at most 1.5e5.
        if (i % 5 == 1) {
            p.charge_c = -1.602176634e-19;
            p.mass_kg = 9.1093837e-31;
            p.vx_m_s *= 1e-2;
        }
        // Indices 3, 10, 17, ... get zero charge, so qmdt2 is 0 and they only drift. Index 31 is
        // both, an electron with no charge.
        if (i % 7 == 3) p.charge_c = 0.0;
        // Indices 4, 15, 26, ... carry -0.0, whose sign the push must keep.
        if (i % 11 == 4) p.vy_m_s = -0.0;
    }
    return ps;
}

// With dt 1e-9 and these ranges no step overflows, so both sides must succeed with identical bits.
void push_matches_step_major_order_bit_for_bit() {
    // Lengths on both sides of likely block sizes, step counts on both sides of likely chunks.
    const std::size_t counts[] = {1,   3,   63,  64,  65,  127, 128, 129,
                                  255, 256, 257, 511, 512, 513, 1000};
    const std::uint64_t step_counts[] = {1, 15, 16, 17, 33};
    const Vec3 e{1.0e4, -2.0e5, 3.0e3}, b{0.3, -1.1, 5.3};
    for (std::size_t n : counts) {
        // The same population is reused for every step count.
        const auto ps = mixed_population(n, n);
        for (std::uint64_t steps : step_counts) {
            const Outcome want = reference_push(ps, e, b, 1e-9, steps);
            const Outcome got = pushed(ps, e, b, 1e-9, steps);
            CHECK(want.error.empty() && got.error.empty());
            CHECK(same_bits(got.particles, want.particles));
        }
    }
}

// kB is zero, so t and s vanish and each step just adds two kicks of qmdt2 E_x to vx.
constexpr double kDt = 1e-10;
const Vec3 kE{1.0, 0.0, 0.0};
const Vec3 kB{0.0, 0.0, 0.0};

// Weight 1 and finite, in-range fields make every copy valid; x only varies the position.
Particle alpha(double x) {
    return {x, 0.5, -0.25, 1.2e7, -3.0e6, 4.0e6, 3.204353268e-19, 6.6446573357e-27, 1.0};
}

// A particle whose x position first overflows in time step `step` (counted from 0) of kDt:
// it moves by about 1e298 per step from just that many steps below the largest double.
Particle position_fault(std::uint64_t step) {
    Particle p = alpha(0.0);
    p.vx_m_s = 1e308;
    // For step 2 the start is DBL_MAX - 2.5e298. After steps 0 and 1 it is DBL_MAX - 0.5e298. Step
    // 2 lands 0.5e298 past DBL_MAX, far beyond half an ulp (about 1e292), so it becomes infinite.
    // The E kick of about 4.8e-3 per step is lost in rounding against 1e308.
    p.x_m = DBL_MAX - (static_cast<double>(step) + 0.5) * (p.vx_m_s * kDt);
    return p;
}

// A particle at rest whose x velocity first overflows in time step `step` under kE: each step
// adds two half kicks of qmdt2 E_x = DBL_MAX / (2 step + 1.5).
Particle velocity_fault(std::uint64_t step) {
    Particle p = alpha(0.0);
    p.vx_m_s = 0.0;
    p.mass_kg = 0.5e-20;
    // Chosen so that q dt / (2m) gives back DBL_MAX / (2 step + 1.5). After step k, vx is 2(k + 1)
    // kicks. In step `step`, m is 2 step + 1 kicks and still finite, and adding the next kick
    // crosses the limit. The small mass keeps this charge finite.
    p.charge_c = DBL_MAX / (2.0 * static_cast<double>(step) + 1.5) * (p.mass_kg * 2.0) / kDt;
    return p;
}

struct FailureCase {
    // Printed only when the kernel's message differs.
    const char* what;
    std::vector<std::pair<std::size_t, Particle>> placed;  // replaced records of 300 alphas
    // Step counts of 2^62 can end only through a failure.
    std::uint64_t steps;
    const char* message;  // empty: the push succeeds
};

// The order follows step-major rules: an earlier step wins over a lower index; within a step the
// lower index wins; an invalid record fails in step 0.
void failure_is_the_first_in_step_major_order() {
    Particle massless = alpha(1.0);
    massless.mass_kg = 0.0;
    Particle weightless = alpha(1.0);
    weightless.weight = -1.0;
    Particle lost = alpha(1.0);
    lost.x_m = NAN;
    Particle overdriven = alpha(1.0);
    // A valid record whose qmdt2 is 1e290 / 2e-300, which overflows.
    overdriven.charge_c = 1e300;
    overdriven.mass_kg = 1e-300;

    // "near a chunk's end" works like this: particle 100 overflows its position in step 15, before
    // particle 101's velocity fails in step 16, so index 100 is reported. "one step after the run"
    // places a step-16 fault in a 16-step run, which ends at step 15, so it never fires.
    const std::vector<FailureCase> cases = {
        {"an earlier step beats a lower index",
         {{7, position_fault(5)}, {290, position_fault(2)}},
         40,
         "particle[290] boris push failed: boris position update became non-finite"},
        {"the lower index wins within a step",
         {{290, position_fault(3)}, {7, position_fault(3)}},
         40,
         "particle[7] boris push failed: boris position update became non-finite"},
        {"position of a lower index before velocity",
         {{200, velocity_fault(4)}, {3, position_fault(4)}},
         40,
         "particle[3] boris push failed: boris position update became non-finite"},
        {"velocity one step earlier",
         {{200, velocity_fault(3)}, {3, position_fault(4)}},
         40,
         "particle[200] boris push failed: boris velocity update became non-finite"},
        {"an invalid record fails in the first step",
         {{299, massless}, {3, position_fault(1)}},
         40,
         "particle[299] boris push failed: particle.mass_kg must be finite and > 0"},
        {"a failing update of an earlier block in the first step",
         {{299, massless}, {130, position_fault(0)}},
         40,
         "particle[130] boris push failed: boris position update became non-finite"},
        {"a failing update before an invalid record of the same block",
         {{299, weightless}, {290, position_fault(0)}},
         40,
         "particle[290] boris push failed: boris position update became non-finite"},
        {"an invalid record before a failing update of the same block",
         {{129, lost}, {131, position_fault(0)}},
         40,
         "particle[129] boris push failed: particle position components must be finite"},
        {"qmdt2",
         {{250, overdriven}},
         40,
         "particle[250] boris push failed: boris qmdt2 became non-finite"},
        {"last step of a run",
         {{100, position_fault(16)}},
         17,
         "particle[100] boris push failed: boris position update became non-finite"},
        {"one step after the run", {{100, position_fault(16)}}, 16, ""},
        {"first step of a run",
         {{100, position_fault(0)}, {299, position_fault(0)}},
         1,
         "particle[100] boris push failed: boris position update became non-finite"},
        {"near a chunk's end",
         {{100, position_fault(15)}, {101, velocity_fault(16)}},
         40,
         "particle[100] boris push failed: boris position update became non-finite"},
        {"after a chunk's end",
         {{100, position_fault(17)}, {101, velocity_fault(16)}},
         40,
         "particle[101] boris push failed: boris velocity update became non-finite"},
        // An early failure of a late particle ends a run far too long to finish.
        {"early in an endless run",
         {{299, position_fault(3)}},
         std::uint64_t{1} << 62,
         "particle[299] boris push failed: boris position update became non-finite"},
        {"later in an endless run",
         {{299, position_fault(150)}, {5, velocity_fault(151)}},
         std::uint64_t{1} << 62,
         "particle[299] boris push failed: boris position update became non-finite"},
        {"an invalid record ends an endless run",
         {{299, weightless}},
         std::uint64_t{1} << 62,
         "particle[299] boris push failed: particle.weight must be finite and > 0"},
        {"late index one step earlier, near step 128",
         {{5, position_fault(128)}, {299, position_fault(127)}},
         600,
         "particle[299] boris push failed: boris position update became non-finite"},
        {"same step near 128",
         {{5, position_fault(128)}, {299, position_fault(128)}},
         600,
         "particle[5] boris push failed: boris position update became non-finite"},
    };
    for (const FailureCase& c : cases) {
        std::vector<Particle> ps;
        // Fresh alphas spread along x for every case, so placements do not carry over.
        for (int i = 0; i < 300; ++i) ps.push_back(alpha(static_cast<double>(i)));
        for (const auto& [index, p] : c.placed) ps[index] = p;
        // The reference must also give the expected text, which confirms that each constructed
        // fault fires where planned.
        const Outcome want = reference_push(ps, kE, kB, kDt, c.steps);
        const Outcome got = pushed(ps, kE, kB, kDt, c.steps);
        const std::string expected =
            *c.message ? std::string("Physics constraint violated: ") + c.message : std::string();
        CHECK_TEXT(want.error, expected);  // the constructed faults do what their names say
        CHECK_TEXT(got.error, expected);
        // Bits are compared only on success, since a failure leaves both lists empty.
        if (!*c.message) CHECK(same_bits(got.particles, want.particles));
        if (got.error != expected) std::fprintf(stderr, "  in case: %s\n", c.what);
    }
}

// Particle 1 is invalid, but the bad fields are already reported at particle 0 after it passes
// validation.
void non_finite_fields_fail_at_the_first_particle() {
    std::vector<Particle> ps(3, alpha(1.0));
    ps[1].mass_kg = 0.0;
    const Vec3 bad{0.0, INFINITY, 0.0};
    CHECK_TEXT(pushed(ps, kE, bad, kDt, 5).error,
               "Physics constraint violated: particle[0] boris push failed: electric_v_m and "
               "magnetic_t must be finite vectors");
    // Now particle 0 is itself invalid, and its record error outranks the non-finite electric
    // field.
    ps[0].vz_m_s = -INFINITY;
    CHECK_TEXT(pushed(ps, bad, kB, kDt, 5).error,
               "Physics constraint violated: particle[0] boris push failed: particle velocity "
               "components must be finite");
}

}  // namespace

// The value of rozude_test::finish is the exit status, after all checks have run.
int main() {
    seeding_count_guard();
    heating_count_guard();
    push_matches_step_major_order_bit_for_bit();
    failure_is_the_first_in_step_major_order();
    non_finite_fields_fail_at_the_first_particle();
    return rozude_test::finish("test_particles");
}
