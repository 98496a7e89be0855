// The Boris push of charged test particles through uniform electric and magnetic fields: the
// scalar step as written, and the blocked push in vector lanes that gives the same bits.
// The push keeps the written operation order (no fused multiply-add) so results repeat bit for bit.
#include "rozude/core/particles/boris.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// Whether all three values are finite, every test made (no short circuit, no branch).
inline bool all_finite(double a, double b, double c) {
    const bool a_ok = std::isfinite(a);
    const bool b_ok = std::isfinite(b);
    const bool c_ok = std::isfinite(c);
    return a_ok & b_ok & c_ok;
}

// One Boris step of one particle as written: qmdt2, half electric kick, magnetic rotation, half
// kick, drift. Returns the message of the first failing test (qmdt2, velocity, position), or
// nothing; on failure the record holds whatever was computed, which the caller discards.
const char* boris_push(Particle& p, const std::array<double, 3>& e, const std::array<double, 3>& b,
                       double dt) {
    const double qmdt2 = (p.charge_c * dt) / (p.mass_kg * 2.0);

    const double vm_x = p.vx_m_s + qmdt2 * e[0];
    const double vm_y = p.vy_m_s + qmdt2 * e[1];
    const double vm_z = p.vz_m_s + qmdt2 * e[2];

    const double t_x = qmdt2 * b[0];
    const double t_y = qmdt2 * b[1];
    const double t_z = qmdt2 * b[2];
    const double denom = ((t_x * t_x + t_y * t_y) + t_z * t_z) + 1.0;
    const double s_x = (t_x + t_x) / denom;
    const double s_y = (t_y + t_y) / denom;
    const double s_z = (t_z + t_z) / denom;

    const double vp_x = vm_x + (vm_y * t_z - vm_z * t_y);
    const double vp_y = vm_y + (vm_z * t_x - vm_x * t_z);
    const double vp_z = vm_z + (vm_x * t_y - vm_y * t_x);

    const double vplus_x = (vp_y * s_z - vp_z * s_y) + vm_x;
    const double vplus_y = (vp_z * s_x - vp_x * s_z) + vm_y;
    const double vplus_z = (vp_x * s_y - vp_y * s_x) + vm_z;

    const double v_x = vplus_x + qmdt2 * e[0];
    const double v_y = vplus_y + qmdt2 * e[1];
    const double v_z = vplus_z + qmdt2 * e[2];
    const double x = v_x * dt + p.x_m;
    const double y = v_y * dt + p.y_m;
    const double z = v_z * dt + p.z_m;

    p.vx_m_s = v_x;
    p.vy_m_s = v_y;
    p.vz_m_s = v_z;
    p.x_m = x;
    p.y_m = y;
    p.z_m = z;

    const bool qmdt2_ok = std::isfinite(qmdt2);
    const bool velocity_ok = all_finite(v_x, v_y, v_z);
    const bool position_ok = all_finite(x, y, z);
    if (qmdt2_ok & velocity_ok & position_ok) [[likely]]
        return nullptr;
    if (!qmdt2_ok) return "boris qmdt2 became non-finite";
    if (!velocity_ok) return "boris velocity update became non-finite";
    return "boris position update became non-finite";
}

// The heading of every failure of the push, naming the particle.
std::string push_heading(std::size_t index) {
    return "particle[" + std::to_string(index) + "] boris push failed: ";
}

Unexpected<RozudeError> push_failure(std::size_t index, std::string_view message) {
    return physics_error(push_heading(index) + std::string(message));
}

// The validity test of an invalid record, its message under the push's heading.
Unexpected<RozudeError> invalid_record(std::size_t index, const Particle& p) {
    return validate_particle(push_heading(index) + "particle", p).failure();
}

// ---- the push in blocks -----------------------------------------------------------------------
//
// Particles in uniform fields do not interact, so each one's trajectory is the same whether the
// loop runs step-major (as written) or particle-major. The push therefore runs the particles in
// blocks, each block taking all its time steps while its arrays stay in the first-level cache,
// and works on four or eight particles at once in vector lanes. Element-wise IEEE arithmetic
// gives every lane the bits of the scalar formula; the per-particle constants (qmdt2, qmdt2 E, t
// and s) are formed once, which yields the same values as forming them in every step.
//
// A failure must be the one the step-major loop meets first: the earliest time step, then the
// lowest index. The blocks run through rounds of time steps; within a round a block stops after
// the first step in which one of its particles fails, and the blocks after it only run the steps
// before that one.

constexpr std::size_t kBlockParticles = 128;
// Steps between two tests of a block for a failed update.
constexpr std::uint64_t kChunkSteps = 16;
// Steps of the first round over all blocks; each later round is four times the one before, up to
// the longest.
constexpr std::uint64_t kFirstRoundSteps = 128;
constexpr std::uint64_t kLongestRoundSteps = std::uint64_t{1} << 21;

// Positions and velocities of one block, structure of arrays.
struct BlockState {
    alignas(64) double x[kBlockParticles];
    alignas(64) double y[kBlockParticles];
    alignas(64) double z[kBlockParticles];
    alignas(64) double vx[kBlockParticles];
    alignas(64) double vy[kBlockParticles];
    alignas(64) double vz[kBlockParticles];
};

// One block: its state, the state saved at the start of a chunk of steps and the per-particle
// constants of the push. Lanes past the block's particle count hold zeros, which stay at rest at
// the origin.
struct BorisBlock {
    BlockState now;
    BlockState saved;
    alignas(64) double qmdt2[kBlockParticles];  // (q dt) / (m 2)
    alignas(64) double qe_x[kBlockParticles];   // qmdt2 * E
    alignas(64) double qe_y[kBlockParticles];
    alignas(64) double qe_z[kBlockParticles];
    alignas(64) double t_x[kBlockParticles];  // qmdt2 * B
    alignas(64) double t_y[kBlockParticles];
    alignas(64) double t_z[kBlockParticles];
    alignas(64) double s_x[kBlockParticles];  // 2 t / (1 + t.t)
    alignas(64) double s_y[kBlockParticles];
    alignas(64) double s_z[kBlockParticles];
};

using math::kWidth;
using math::lanes_at;

// The per-particle constants, in the scalar push's order.
template <class V>
[[gnu::always_inline]] inline void form_constants(BorisBlock& blk, const std::array<double, 3>& e,
                                                  const std::array<double, 3>& b) {
    for (std::size_t i = 0; i < kBlockParticles; i += kWidth<V>) {
        const V qmdt2 = lanes_at<V>(blk.qmdt2 + i);
        const V t_x = qmdt2 * b[0];
        const V t_y = qmdt2 * b[1];
        const V t_z = qmdt2 * b[2];
        const V denom = ((t_x * t_x + t_y * t_y) + t_z * t_z) + 1.0;
        lanes_at<V>(blk.qe_x + i) = qmdt2 * e[0];
        lanes_at<V>(blk.qe_y + i) = qmdt2 * e[1];
        lanes_at<V>(blk.qe_z + i) = qmdt2 * e[2];
        lanes_at<V>(blk.t_x + i) = t_x;
        lanes_at<V>(blk.t_y + i) = t_y;
        lanes_at<V>(blk.t_z + i) = t_z;
        lanes_at<V>(blk.s_x + i) = (t_x + t_x) / denom;
        lanes_at<V>(blk.s_y + i) = (t_y + t_y) / denom;
        lanes_at<V>(blk.s_z + i) = (t_z + t_z) / denom;
    }
}

// One time step of every lane of the block, in the scalar push's operation order.
template <class V>
[[gnu::always_inline]] inline void step_block(BorisBlock& blk, double dt) {
    BlockState& now = blk.now;
    for (std::size_t i = 0; i < kBlockParticles; i += kWidth<V>) {
        const V qe_x = lanes_at<V>(blk.qe_x + i);
        const V qe_y = lanes_at<V>(blk.qe_y + i);
        const V qe_z = lanes_at<V>(blk.qe_z + i);
        const V t_x = lanes_at<V>(blk.t_x + i);
        const V t_y = lanes_at<V>(blk.t_y + i);
        const V t_z = lanes_at<V>(blk.t_z + i);
        const V s_x = lanes_at<V>(blk.s_x + i);
        const V s_y = lanes_at<V>(blk.s_y + i);
        const V s_z = lanes_at<V>(blk.s_z + i);

        const V vm_x = lanes_at<V>(now.vx + i) + qe_x;
        const V vm_y = lanes_at<V>(now.vy + i) + qe_y;
        const V vm_z = lanes_at<V>(now.vz + i) + qe_z;

        const V vp_x = vm_x + (vm_y * t_z - vm_z * t_y);
        const V vp_y = vm_y + (vm_z * t_x - vm_x * t_z);
        const V vp_z = vm_z + (vm_x * t_y - vm_y * t_x);

        const V v_x = ((vp_y * s_z - vp_z * s_y) + vm_x) + qe_x;
        const V v_y = ((vp_z * s_x - vp_x * s_z) + vm_y) + qe_y;
        const V v_z = ((vp_x * s_y - vp_y * s_x) + vm_z) + qe_z;
        lanes_at<V>(now.vx + i) = v_x;
        lanes_at<V>(now.vy + i) = v_y;
        lanes_at<V>(now.vz + i) = v_z;
        lanes_at<V>(now.x + i) = v_x * dt + lanes_at<V>(now.x + i);
        lanes_at<V>(now.y + i) = v_y * dt + lanes_at<V>(now.y + i);
        lanes_at<V>(now.z + i) = v_z * dt + lanes_at<V>(now.z + i);
    }
}

// Whether every position of the block is finite. A non-finite velocity always yields a
// non-finite position (dt is finite and > 0), and a non-finite position stays non-finite in every
// later step (v dt + x keeps an infinity or a NaN), so this one test tells whether any update of
// the block has failed so far.
template <class V>
[[gnu::always_inline]] inline bool positions_finite(const BlockState& now) {
    // x - x is +0 for a finite x and NaN otherwise; a NaN stays in the sum.
    V sum = {};
    for (std::size_t i = 0; i < kBlockParticles; i += kWidth<V>) {
        const V x = lanes_at<V>(now.x + i);
        const V y = lanes_at<V>(now.y + i);
        const V z = lanes_at<V>(now.z + i);
        sum += ((x - x) + (y - y)) + (z - z);
    }
    bool finite = true;
    for (std::size_t l = 0; l < kWidth<V>; ++l) finite = finite & (sum[l] == 0.0);
    return finite;
}

// Forms the block's constants and runs up to `steps` time steps on it; returns how many completed
// without a failed update. A smaller count than `steps` is the index of the step that failed,
// whose results the block then holds. The steps run in chunks tested once at their end; a chunk
// that fails is run again from its saved start, testing after each step, to find that step.
// Before each chunk `stop` is polled; when it asks to stop, the count so far is returned and the
// caller, seeing stop.stopped(), discards the block.
template <class V>
[[gnu::always_inline]] inline std::uint64_t push_block_lanes(BorisBlock& blk,
                                                             const std::array<double, 3>& e,
                                                             const std::array<double, 3>& b,
                                                             double dt, std::uint64_t steps,
                                                             Interrupt& stop) {
    form_constants<V>(blk, e, b);
    std::uint64_t chunk = 0;
    for (std::uint64_t done = 0; done < steps; done += chunk) {
        chunk = std::min(kChunkSteps, steps - done);
        if (stop.poll(static_cast<std::int64_t>(chunk * kBlockParticles))) return done;
        blk.saved = blk.now;
        for (std::uint64_t k = 0; k < chunk; ++k) step_block<V>(blk, dt);
        if (positions_finite<V>(blk.now)) continue;
        // The same arithmetic again from the chunk's start, tested after every step.
        blk.now = blk.saved;
        for (std::uint64_t k = 0; k < chunk; ++k) {
            step_block<V>(blk, dt);
            if (!positions_finite<V>(blk.now)) return done + k;
        }
    }
    return steps;
}

// The processor's widest vectors are chosen when the module is loaded: eight lanes with AVX-512,
// four otherwise (AVX2 or two SSE2 halves); wider vectors than the registers hold would spill.
// The block's arrays are worked on where they lie, through the in-place lanes of that width.
ROZUDE_WIDE_KERNEL std::uint64_t push_block(BorisBlock& blk, const std::array<double, 3>& e,
                                            const std::array<double, 3>& b, double dt,
                                            std::uint64_t steps, Interrupt& stop) {
    return math::with_wide_width([&]<class W>(
        std::type_identity<W>) __attribute__((always_inline)) {
        if constexpr (std::is_same_v<W, math::WideLanes>) {
            return push_block_lanes<math::Lanes8>(blk, e, b, dt, steps, stop);
        } else {
            return push_block_lanes<math::Lanes4>(blk, e, b, dt, steps, stop);
        }
    });
}

// Copies `count` records into the block (the lanes past them get the resting filler) and forms
// their qmdt2. Returns whether every particle passes its validity test and has a finite qmdt2;
// charge, mass and weight never change and a successful push leaves finite positions and
// velocities, so such particles pass these tests in every later step as well.
bool load_block(BorisBlock& blk, const Particle* records, std::size_t count, double dt) {
    bool valid = true;
    for (std::size_t j = 0; j < kBlockParticles; ++j) {
        if (j >= count) {
            blk.now.x[j] = blk.now.y[j] = blk.now.z[j] = 0.0;
            blk.now.vx[j] = blk.now.vy[j] = blk.now.vz[j] = 0.0;
            blk.qmdt2[j] = 0.0;
            continue;
        }
        const Particle& p = records[j];
        const double qmdt2 = (p.charge_c * dt) / (p.mass_kg * 2.0);
        const bool record_ok = particle_is_valid(p);
        const bool qmdt2_ok = std::isfinite(qmdt2);
        valid = valid & record_ok & qmdt2_ok;
        blk.now.x[j] = p.x_m;
        blk.now.y[j] = p.y_m;
        blk.now.z[j] = p.z_m;
        blk.now.vx[j] = p.vx_m_s;
        blk.now.vy[j] = p.vy_m_s;
        blk.now.vz[j] = p.vz_m_s;
        blk.qmdt2[j] = qmdt2;
    }
    return valid;
}

void store_block(const BorisBlock& blk, Particle* records, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        Particle& p = records[j];
        p.x_m = blk.now.x[j];
        p.y_m = blk.now.y[j];
        p.z_m = blk.now.z[j];
        p.vx_m_s = blk.now.vx[j];
        p.vy_m_s = blk.now.vy[j];
        p.vz_m_s = blk.now.vz[j];
    }
}

struct BlockFailure {
    std::size_t index;
    const char* message;
};

// The lowest particle of the block whose last update failed, with its message.
BlockFailure failed_update(const BlockState& now, std::size_t start, std::size_t count) {
    for (std::size_t j = 0; j < count; ++j) {
        if (!(std::isfinite(now.vx[j]) && std::isfinite(now.vy[j]) && std::isfinite(now.vz[j]))) {
            return {start + j, "boris velocity update became non-finite"};
        }
        if (!(std::isfinite(now.x[j]) && std::isfinite(now.y[j]) && std::isfinite(now.z[j]))) {
            return {start + j, "boris position update became non-finite"};
        }
    }
    return {start, "boris position update became non-finite"};  // not reached: the block failed
}

// The first failure of the first time step among `count` records of which one at least is
// invalid or has a non-finite qmdt2: the step-major loop's tests, on copies.
Unexpected<RozudeError> first_step_failure(const Particle* records, std::size_t start,
                                           std::size_t count, const std::array<double, 3>& e,
                                           const std::array<double, 3>& b, double dt) {
    for (std::size_t j = 0; j < count; ++j) {
        Particle p = records[j];
        if (!particle_is_valid(p)) return invalid_record(start + j, p);
        if (const char* fault = boris_push(p, e, b, dt)) return push_failure(start + j, fault);
    }
    return push_failure(start, "boris qmdt2 became non-finite");  // not reached: a record fails
}

// The push with finite fields, in rounds of time steps. In each round the blocks run in list
// order, and a failure found in a block limits the blocks after it to the steps before the
// failing one, where they could still fail first; a round that holds a failure ends the call.
// Rounds grow fourfold from the first, so a call that fails early in a late particle does not
// first run the early particles through all its steps: it stops within about four times the
// failing step, plus the first round. Each round reloads every block, which costs a few dozen
// steps' worth of arithmetic; the first round is long enough to make that a small share.
Result<std::vector<Particle>> advance_blocks(std::vector<Particle> particles,
                                             const std::array<double, 3>& e,
                                             const std::array<double, 3>& b, double dt,
                                             std::uint64_t steps, Interrupt& stop) {
    auto blk = std::make_unique<BorisBlock>();
    std::uint64_t round = kFirstRoundSteps;
    for (std::uint64_t done = 0; done < steps;) {
        const std::uint64_t length = std::min(round, steps - done);
        std::uint64_t step_limit = length;
        std::optional<BlockFailure> failure;
        for (std::size_t start = 0; start < particles.size() && step_limit > 0;
             start += kBlockParticles) {
            const std::size_t count = std::min(kBlockParticles, particles.size() - start);
            Particle* records = particles.data() + start;
            if (!load_block(*blk, records, count, dt)) {
                // Only in the first round: the stored results of a round are valid. The record
                // fails in the first step, before anything the earlier blocks could report.
                return first_step_failure(records, start, count, e, b, dt);
            }
            const std::uint64_t completed = push_block(*blk, e, b, dt, step_limit, stop);
            // The caller's records stay as they came: an interrupted push returns none.
            if (stop.stopped()) return interrupted();
            if (completed < step_limit) {
                failure = failed_update(blk->now, start, count);
                step_limit = completed;
            } else if (!failure) {
                store_block(*blk, records, count);
            }
        }
        if (failure) return push_failure(failure->index, failure->message);
        done += length;
        if (round < kLongestRoundSteps) round *= 4;
    }
    return particles;
}

}  // namespace

Result<void> check_push(std::span<const Particle> particles,
                        const std::array<double, 3>& e_field_v_m,
                        const std::array<double, 3>& b_field_t, double dt_s, std::uint64_t steps) {
    if (particles.empty()) return physics_error("particles must be non-empty");
    if (steps < 1) return physics_error("steps must be >= 1");
    if (!(std::isfinite(dt_s) && dt_s > 0.0)) return physics_error("dt_s must be finite and > 0");

    bool fields_finite = true;
    for (std::size_t k = 0; k < 3; ++k) {
        fields_finite =
            fields_finite && std::isfinite(e_field_v_m[k]) && std::isfinite(b_field_t[k]);
    }
    if (!fields_finite) {
        // The first particle of the first step fails: its own validity test, or the fields'.
        if (!particle_is_valid(particles[0])) return invalid_record(0, particles[0]);
        return push_failure(0, "electric_v_m and magnetic_t must be finite vectors");
    }
    return {};
}

Result<std::vector<Particle>> advance_boris(std::vector<Particle> particles,
                                            const std::array<double, 3>& e_field_v_m,
                                            const std::array<double, 3>& b_field_t, double dt_s,
                                            std::uint64_t steps, Interrupt& stop) {
    if (Result<void> ok = check_push(particles, e_field_v_m, b_field_t, dt_s, steps); !ok) {
        return ok.failure();
    }
    return advance_blocks(std::move(particles), e_field_v_m, b_field_t, dt_s, steps, stop);
}

}  // namespace rozude::core
