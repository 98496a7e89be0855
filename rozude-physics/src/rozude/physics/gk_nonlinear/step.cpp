// The RK4 step: every stage starts from the given distribution; the weighted sum of the stage
// derivatives is kept in one array in the order ((k1 + 2 k2) + 2 k3) + k4.
#include "rozude/physics/gk_nonlinear/step.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "rozude/base/memory.hpp"
#include "rozude/base/scratch.hpp"
#include "rozude/math/fft_batch.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/physics/gk_nonlinear/fields.hpp"

namespace rozude::physics::gk {

namespace {

// Large arrays are written before they are read, element by element; the hint asks the kernel for
// huge pages, so that the first touch of a fresh array costs a few dozen faults instead of one per
// 4 KiB. It changes no value.
void prefer_huge_pages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kPage = 4096;
    const auto first = reinterpret_cast<std::uintptr_t>(data) & ~(kPage - 1);
    const auto end = reinterpret_cast<std::uintptr_t>(data) + bytes;
    if (bytes >= (std::size_t{1} << 21))
        // NOLINTNEXTLINE(performance-no-int-to-ptr): the page start may lie before the array
        ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// A distribution that the step fills before reading it: not initialised.
math::AlignedBuffer scratch_state(std::size_t size) {
    math::AlignedBuffer buffer(size);
    prefer_huge_pages(buffer.data(), size * sizeof(Complex));
    return buffer;
}

// The step's two scratch distributions (the stage sums and one stage), kept by the calling thread
// between steps so that repeated steps do not fault in fresh pages each time: up to those of the
// built-in configuration (64 MiB each), larger ones are released after the step. Every element is
// written before it is read, so no result depends on what they held.
struct GkStepScratch {
    // One distribution of the built-in configuration: 2 species x 16 kx x 16 ky x 64 theta x
    // 16 v_par x 8 mu = 4 Mi values (written out: a GkConfig, holding strings, is not a constant
    // expression for every compiler).
    static constexpr std::size_t kBuiltinStateSize = std::size_t{2} * 16 * 16 * 64 * 16 * 8;
    static constexpr std::size_t kKeptBytes = 2 * kBuiltinStateSize * sizeof(Complex);
    math::AlignedBuffer sum;
    math::AlignedBuffer stage;
    std::size_t bytes() const { return (sum.size() + stage.size()) * sizeof(Complex); }
};

enum class Stage { First, Second, Third, Fourth };

// One component (or a group of lanes of components) of the stage update: the first stage sets
// sum = k1, the next two add (k + k), the last adds k4; each writes the next stage's distribution
// f + (k 0.5) h, f + k h, or the new distribution f + S (h/6). Real and imaginary parts take the
// same operations.
template <Stage K, class V>
[[gnu::always_inline]] inline void stage_point(const V& f, const V& k, V& sum, V& next,
                                               const V& half, const V& h, const V& sixth) {
    if constexpr (K == Stage::First) {
        sum = k;
        next = f + (k * half) * h;
    } else if constexpr (K == Stage::Second) {
        sum = sum + (k + k);
        next = f + (k * half) * h;
    } else if constexpr (K == Stage::Third) {
        sum = sum + (k + k);
        next = f + k * h;
    } else {
        next = f + (sum + k) * sixth;
    }
}

// `count` components of one block, four at a time in lanes (the same operations lane by lane).
template <Stage K>
[[gnu::always_inline]] inline void stage_components(const double* f, const double* k, double* sum,
                                                    double* next, std::size_t count, double h,
                                                    double sixth) {
    using math::Lanes;
    const Lanes half_v = math::splat(0.5), h_v = math::splat(h), sixth_v = math::splat(sixth);
    std::size_t i = 0;
    for (; i + math::kLanes <= count; i += math::kLanes) {
        Lanes s = K == Stage::First ? Lanes{} : math::load_lanes(sum + i);
        Lanes n;
        stage_point<K>(math::load_lanes(f + i), math::load_lanes(k + i), s, n, half_v, h_v,
                       sixth_v);
        if constexpr (K != Stage::Fourth) math::store_lanes(sum + i, s);
        math::store_lanes(next + i, n);
    }
    for (; i < count; ++i) stage_point<K>(f[i], k[i], sum[i], next[i], 0.5, h, sixth);
}

ROZUDE_LANE_KERNEL void stage_block(Stage stage, const double* f, const double* k, double* sum,
                                    double* next, std::size_t count, double h, double sixth) {
    switch (stage) {
    case Stage::First:
        stage_components<Stage::First>(f, k, sum, next, count, h, sixth);
        break;
    case Stage::Second:
        stage_components<Stage::Second>(f, k, sum, next, count, h, sixth);
        break;
    case Stage::Third:
        stage_components<Stage::Third>(f, k, sum, next, count, h, sixth);
        break;
    case Stage::Fourth:
        stage_components<Stage::Fourth>(f, k, sum, next, count, h, sixth);
        break;
    }
}

// The stage sums, made as each block of a stage derivative k arrives (k is never stored whole);
// each block of the next distribution also goes to the moments of its field solve while it is at
// hand.
class StageSink final : public RhsBlockSink {
public:
    StageSink(const Complex* f, Complex* sum, std::size_t block, std::size_t species_size, double h)
        : f_(f), sum_(sum), block_(block), species_size_(species_size), h_(h), sixth_(h / 6.0) {}

    void begin(Stage stage, Complex* next, FieldMoments& moments) {
        stage_ = stage;
        next_ = next;
        moments_ = &moments;
    }

    void take(std::size_t offset, const Complex* k) override {
        stage_block(stage_, reinterpret_cast<const double*>(f_ + offset),
                    reinterpret_cast<const double*>(k), reinterpret_cast<double*>(sum_ + offset),
                    reinterpret_cast<double*>(next_ + offset), 2 * block_, h_, sixth_);
        const std::size_t species = offset / species_size_;
        moments_->add_block(species, (offset - species * species_size_) / block_, next_ + offset);
    }

private:
    const Complex* f_;
    Complex* sum_;
    Complex* next_ = nullptr;
    FieldMoments* moments_ = nullptr;
    std::size_t block_;
    std::size_t species_size_;
    double h_;
    double sixth_;
    Stage stage_ = Stage::First;
};

// The potential (and A_par when electromagnetic) of a distribution whose blocks went to `moments`.
struct StageFields {
    std::vector<Complex> phi;
    std::vector<Complex> a_par;  // empty when electrostatic
    StageFields(const NonlinearGkSolver& solver, const FieldMoments& moments)
        : phi(moments.potential()) {
        if (solver.config.electromagnetic) a_par = moments.a_par();
    }
};

}  // namespace

// Idle blocks (an unevaluated species without drive, off the zonal column) have k = +0 in every
// stage, so their sum S is +0 and f_new = f + 0 (h/6); the stages never read them (only the zonal
// damping reads that species), so they are formed once, at the end.
Result<GkState> gk_rk4_step(const NonlinearGkSolver& solver, const GkState& state, double dt,
                            Interrupt& stop) {
    const std::span<const Complex> a_par = state.a_par.has_value()
                                               ? std::span<const Complex>(*state.a_par)
                                               : std::span<const Complex>();
    return gk_rk4_step(solver, GkStateView{state.f, state.phi, state.time, a_par}, dt, stop);
}

Result<GkState> gk_rk4_step(const NonlinearGkSolver& solver, const GkStateView& state, double dt,
                            Interrupt& stop) {
    if (auto accepted = check_gk_state(solver, state.f, state.phi, state.a_par); !accepted)
        return std::move(accepted).failure();
    const double h = dt;
    const std::size_t size = solver.state_size();
    const auto work = static_cast<std::int64_t>(size);
    const Complex* f = state.f.data();
    const GkConfig& c = solver.config;
    const std::size_t block = c.n_vpar * c.n_mu;
    const std::size_t planes = c.n_kx * c.n_ky;
    const std::size_t pair_size = c.n_theta * block;  // one kx-ky pair of one species

    // The thread's scratch, or arrays of this step's own when the thread's are held by a step whose
    // poll runs this one (a Python signal handler may step again).
    const ScratchLease<GkStepScratch> lease;
    GkStepScratch& buffers = lease.scratch();
    // Charged before anything is made: scratch arrays made anew, the new distribution, and the
    // evaluator's buffers with the field moments and the stage fields (five fields at most).
    const std::uint64_t made_scratch = buffers.sum.size() == size ? 0 : bytes_of<Complex>(2 * size);
    const std::uint64_t field_bytes = bytes_of<Complex>(5 * solver.field_size());
    charge_or_refuse(add_bytes(add_bytes(made_scratch, bytes_of<Complex>(size)),
                               add_bytes(GkRhsEvaluator::work_bytes(solver), field_bytes)),
                     [&] {
                         return "a gyrokinetic step of " + std::to_string(size) +
                                " distribution values cannot be held in memory";
                     });
    GkRhsEvaluator evaluator(solver);
    if (buffers.sum.size() != size) {
        buffers.sum = math::AlignedBuffer();
        buffers.stage = math::AlignedBuffer();
        buffers.sum = scratch_state(size);
        buffers.stage = scratch_state(size);
    }
    math::AlignedBuffer& sum = buffers.sum;
    math::AlignedBuffer& stage_a = buffers.stage;
    std::vector<Complex> stage_b;  // the second stage's distribution, then the result
    stage_b.reserve(size);
    prefer_huge_pages(stage_b.data(), size * sizeof(Complex));
    stage_b.resize(size);
    StageSink sink(f, sum.data(), block, solver.species_size(), h);
    const std::span<const Complex> a_view(stage_a.data(), size);

    FieldMoments moments(solver);  // of the stage being written
    sink.begin(Stage::First, stage_a.data(), moments);
    evaluator.run(state.f, state.phi, state.a_par, false, sink);  // k1: the given state as it is
    if (stop.poll(work)) return interrupted();

    StageFields fields(solver, moments);
    sink.begin(Stage::Second, stage_b.data(), moments);
    evaluator.run(a_view, fields.phi, fields.a_par, false, sink);  // k2
    if (stop.poll(work)) return interrupted();

    fields = StageFields(solver, moments);
    sink.begin(Stage::Third, stage_a.data(), moments);
    evaluator.run(stage_b, fields.phi, fields.a_par, false, sink);  // k3
    if (stop.poll(work)) return interrupted();

    fields = StageFields(solver, moments);
    sink.begin(Stage::Fourth, stage_b.data(), moments);
    evaluator.run(a_view, fields.phi, fields.a_par, false, sink);  // k4: the new distribution
    if (stop.poll(work)) return interrupted();

    const double idle_increment = 0.0 * (h / 6.0);
    for (std::size_t species = 0; species < c.n_species; ++species)
        for (std::size_t ij = 0; ij < planes; ++ij) {
            if (!evaluator.idle_block(species, ij)) continue;
            const std::size_t first = (species * planes + ij) * pair_size;
            for (std::size_t n = first; n < first + pair_size; ++n)
                stage_b[n] = Complex(f[n].real() + idle_increment, f[n].imag() + idle_increment);
        }

    // The idle blocks belong to no species that a field solve reads.
    GkState next{std::move(stage_b), {}, state.time + h, std::nullopt};
    fields = StageFields(solver, moments);
    next.phi = std::move(fields.phi);
    if (c.electromagnetic) next.a_par = std::move(fields.a_par);
    return next;
}

}  // namespace rozude::physics::gk
