// Native checks of the controllers where Python cannot look: the spike-count ring against full
// histories across its wrap and its bounded memory over 10^7 steps, the potentials a failed
// negative part leaves, the digital twin's field after a step, and an interrupted plan.
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/control/mpc.hpp"
#include "rozude/control/plasma2d.hpp"
#include "rozude/control/snn.hpp"

namespace {

using namespace rozude;
using namespace rozude::control;

template <class T>
std::string failure_text(const Result<T>& outcome) {
    return outcome ? std::string("(no failure)") : outcome.error().message();
}

SnnPool make_pool(std::uint64_t n, double gain, std::uint64_t window) {
    auto pool = snn_pool_new(n, gain, window);
    CHECK(pool.has_value());
    return std::move(pool).value();
}

// Counts pushed through the ring, compared after every push with the sum of the newest
// `window` entries of the whole sequence; the ring never holds more than the window.
void ring_sums_match_full_histories() {
    for (std::uint64_t window : {1u, 2u, 3u, 15u, 16u, 17u, 33u, 100u}) {
        SpikeWindow ring(window);
        std::vector<std::uint64_t> all;
        bool sums_ok = true;
        for (std::uint64_t k = 0; k < 500; ++k) {
            const std::uint64_t count = (k * 7919) % 13;
            ring.reserve_next();
            ring.push(count);
            all.push_back(count);
            const std::size_t held = all.size() < window ? all.size() : window;
            std::uint64_t want = 0;
            for (std::size_t i = all.size() - held; i < all.size(); ++i) want += all[i];
            sums_ok = sums_ok && ring.sum() == want && ring.size() == held;
        }
        CHECK(sums_ok);
        CHECK(ring.capacity() <= window);
    }
    // A window longer than any run allocates only for the steps taken.
    SpikeWindow endless(std::numeric_limits<std::uint64_t>::max());
    for (int k = 0; k < 40; ++k) {
        endless.reserve_next();
        endless.push(1);
    }
    CHECK(endless.size() == 40 && endless.sum() == 40 && endless.capacity() < 128);
}

// A long-lived controller keeps a constant footprint: 10^7 steps, histories of 20 entries.
void long_runs_keep_constant_memory() {
    SnnPool pool = make_pool(1, 10.0, 20);
    bool ok = true;
    double last = 0.0;
    for (int k = 0; k < 10'000'000; ++k) {
        const auto out = snn_pool_step(pool, 1.0);
        ok = ok && out.has_value();
        last = *out;
    }
    CHECK(ok);
    CHECK(last == 2.0);  // one spike every five steps, times the gain
    CHECK(pool.pos_spike_history.capacity() == 20 && pool.neg_spike_history.capacity() == 20);

    auto made = snn_controller_new(6.2, 0.0);
    CHECK(made.has_value());
    SnnController controller = std::move(made).value();
    std::pair<double, double> out{};
    for (int k = 0; k < 10'000'000; ++k) {
        const auto step = snn_controller_step(controller, 5.2, 1.0);
        ok = ok && step.has_value();
        out = *step;
    }
    CHECK(ok);
    CHECK(out.first == 2.0 && out.second == -4.0);
    for (const SnnPool* p : {&controller.pool_r, &controller.pool_z})
        CHECK(p->pos_spike_history.capacity() == 20 && p->neg_spike_history.capacity() == 20);
}

// -1e308: the positive population integrates its bias current, to -0.0649, the negative one and
// the histories stay as they were.
void negative_overflow_keeps_the_positive_step() {
    SnnPool pool = make_pool(4, 10.0, 20);
    CHECK_TEXT(failure_text(snn_pool_step(pool, -1e308)),
               "Configuration error: snn neuron current must be finite");
    const double integrated = (0.1 - (-0.065 - -0.065) / 0.02) * 0.001 + -0.065;
    CHECK(integrated == -0.0649);
    bool ok = true;
    for (const LifNeuron& n : pool.pos_population) ok = ok && n.v == integrated;
    for (const LifNeuron& n : pool.neg_population) ok = ok && n.v == -0.065;
    CHECK(ok);
    CHECK(pool.pos_spike_history.size() == 0 && pool.neg_spike_history.size() == 0);
    CHECK_TEXT(failure_text(snn_pool_step(pool, 1e308)),
               "Configuration error: snn neuron current must be finite");
    CHECK(pool.pos_population[0].v == integrated);
}

void pool_refusals() {
    CHECK_TEXT(failure_text(snn_pool_new(0, 1.0, 1)),
               "Configuration error: snn n_neurons must be > 0");
    bool refused = false;
    try {
        (void)snn_pool_new(std::uint64_t{1} << 62, 1.0, 1);
    } catch (const AllocationFailure& failure) {
        refused =
            std::string(failure.what()).find("4611686018427387904 neurons") != std::string::npos;
    }
    CHECK(refused);
}

// After any step that accepts its action, every cell outside the region is exactly 0 and every
// cell inside lies in [0, 100].
void field_after_steps() {
    Plasma2D model = Plasma2D::create();
    std::size_t region = 0;
    for (double m : model.mask) region += m == 1.0 ? 1 : 0;
    CHECK(region == 793);
    bool ok = true;
    for (int k = 0; k < 300; ++k) {
        const auto out = plasma2d_step(model, std::sin(k * 0.21) * 4.0);
        ok = ok && out.has_value();
        for (std::size_t c = 0; c < kPlasma2DCells; ++c) {
            const double t = model.temperature[c];
            ok = ok &&
                 (model.mask[c] == 1.0 ? (t >= 0.0 && t <= 100.0) : t == 0.0 && !std::signbit(t));
        }
    }
    CHECK(ok);
    // A NaN in the field is taken to the floor by the sub-step, so the step's own finiteness check
    // has nothing left to find.
    model.temperature[20 * kPlasma2DSide + 21] = std::numeric_limits<double>::quiet_NaN();
    const auto out = plasma2d_step(model, 0.0);
    CHECK(out.has_value() && std::isfinite(out->second));
    CHECK(model.temperature[20 * kPlasma2DSide + 21] >= 0.0);
}

bool stop_now(void*) { return true; }

// A vector's values as the view the controller reads.
StridedVector view_of(const std::vector<double>& values) {
    return {reinterpret_cast<const unsigned char*>(values.data()), values.size(), sizeof(double)};
}

// A plan stopped by its Interrupt reports it and leaves the controller as it was.
void interrupted_plan() {
    const std::vector<double> b = {1.0, 0.5, 0.0, 2.0};
    const std::vector<double> target = {1.0, -1.0};
    auto made = MpcController::create(StridedMatrix::row_major(b.data(), 2, 2), view_of(target));
    CHECK(made.has_value());
    const MpcController& mpc = *made;
    const std::vector<double> zeros = {0.0, 0.0};
    const StridedVector state = view_of(zeros);
    const auto before = mpc.plan(state);
    Interrupt stop(&stop_now, nullptr, 1);
    const auto stopped = mpc.plan(state, stop);
    CHECK(!stopped && stopped.error().is<Interrupted>());
    const auto after = mpc.plan(state);
    CHECK(before.has_value() && after.has_value() && *before == *after);
}

}  // namespace

int main() {
    ring_sums_match_full_histories();
    long_runs_keep_constant_memory();
    negative_overflow_keeps_the_positive_step();
    pool_refusals();
    field_after_steps();
    interrupted_plan();
    return rozude_test::finish("test_controllers");
}
