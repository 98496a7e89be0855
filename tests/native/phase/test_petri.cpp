// Native checks of the Petri-net kernels: the eight-block keystream against the one-block
// generator (also across the carry of the block counter's low word), the integer form of the
// sampler's comparisons against the floating-point formula, the sampler against a scalar
// estimator on the same draws, and every path of the matrix-vector product against a plain loop.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "check.hpp"
#include "rozude/phase/petri/petri_kernels.hpp"
#include "rozude/phase/petri/petri_stream.hpp"
#include "rozude/random/chacha.hpp"
#include "rozude/random/samplers.hpp"

namespace {

using namespace rozude;
using namespace rozude::phase;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void stream_matches_the_generator() {
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{7}, ~std::uint64_t{0}}) {
        random::ChaCha12 reference = random::ChaCha12::from_seed(seed);
        PetriStream stream(seed);
        // Runs of awkward lengths cross the 64-output batches at every offset.
        bool same = true;
        for (const std::size_t run : {1u, 3u, 64u, 63u, 130u, 5u, 200u, 1u, 64u}) {
            std::vector<std::uint64_t> got(run);
            stream.fill(got.data(), run);
            for (const std::uint64_t value : got) same = same && value == reference.next_u64();
        }
        CHECK(same);
    }
}

void blocks_across_the_counter_carry() {
    const random::Key key = random::key_from_seed(42);
    const std::uint64_t start = 0xfffffffdULL;  // lanes 3.. carry into the counter's high word
    std::uint64_t out[64];
    chacha12_blocks8(key, start, out);
    bool same = true;
    for (std::uint64_t lane = 0; lane < 8; ++lane) {
        random::Block input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
        for (std::size_t k = 0; k < 8; ++k) {
            input[4 + k] = static_cast<std::uint32_t>(key[4 * k]) |
                           static_cast<std::uint32_t>(key[4 * k + 1]) << 8 |
                           static_cast<std::uint32_t>(key[4 * k + 2]) << 16 |
                           static_cast<std::uint32_t>(key[4 * k + 3]) << 24;
        }
        const std::uint64_t block = start + lane;
        input[12] = static_cast<std::uint32_t>(block);
        input[13] = static_cast<std::uint32_t>(block >> 32);
        const random::Block words = random::chacha_block(input, 12);
        for (std::size_t k = 0; k < 8; ++k) {
            const std::uint64_t want = static_cast<std::uint64_t>(words[2 * k]) |
                                       static_cast<std::uint64_t>(words[2 * k + 1]) << 32;
            same = same && out[8 * lane + k] == want;
        }
    }
    CHECK(same);
}

// The integer comparisons equal u < q and 1 - u < q for draws at and around every threshold.
void thresholds_equal_the_float_comparisons() {
    const double qs[] = {0.0,
                         -0.0,
                         kNaN,
                         5e-324,
                         1e-300,
                         0x1.0p-53,
                         0.5,
                         0.3,
                         1.0 - 0x1.0p-53,
                         1.0,
                         std::nextafter(0.5, 1.0),
                         std::nextafter(0.5, 0.0),
                         0.1};
    const std::uint64_t top = std::uint64_t{1} << 53;
    bool same = true;
    for (const double q : qs) {
        const std::uint64_t t = firing_threshold(q);
        std::vector<std::uint64_t> ks = {0,       1,           2,       top / 2 - 1,
                                         top / 2, top / 2 + 1, top - 2, top - 1};
        if (t >= 1) ks.push_back(t - 1);
        if (t < top) ks.push_back(t);
        if (t + 1 < top) ks.push_back(t + 1);
        for (const std::uint64_t k : ks) {
            const double u = static_cast<double>(k) * 0x1.0p-53;
            same = same && (u < q) == (k < t);
            same = same && (1.0 - u < q) == (top - k < t);
        }
    }
    CHECK(same);
}

// The estimator of the sampler written out on the one-block generator and uniform01.
std::vector<double> scalar_estimate(const std::vector<double>& p, std::uint64_t n_passes,
                                    std::uint64_t seed, bool antithetic) {
    auto clip = [](double x) {
        const double lo = 0.0 > x ? 0.0 : x;
        return 1.0 < lo ? 1.0 : lo;
    };
    random::ChaCha12 gen = random::ChaCha12::from_seed(seed);
    std::vector<std::uint64_t> c(p.size(), 0);
    if (n_passes < 2 || !antithetic) {
        for (std::uint64_t pass = 0; pass < n_passes; ++pass)
            for (std::size_t i = 0; i < p.size(); ++i) c[i] += random::uniform01(gen) < clip(p[i]);
    } else {
        const std::uint64_t pairs = (n_passes + 1) / 2;
        for (std::uint64_t j = 0; j < pairs; ++j)
            for (std::size_t i = 0; i < p.size(); ++i) {
                const double u = random::uniform01(gen);
                c[i] += u < clip(p[i]);
                if (!(n_passes % 2 == 1 && j == pairs - 1)) c[i] += 1.0 - u < clip(p[i]);
            }
    }
    std::vector<double> r(p.size());
    for (std::size_t i = 0; i < p.size(); ++i)
        r[i] = static_cast<double>(c[i]) / static_cast<double>(n_passes > 1 ? n_passes : 1);
    return r;
}

void sampler_matches_the_scalar_estimator() {
    // Lengths around the lane width and the draw run, with every kind of probability.
    const double pattern[] = {0.5, 0.0, 1.0, kNaN, -2.0, 3.0, 0.25, 1e-17, 0.999, 0.7};
    for (const std::size_t n : {0u, 1u, 3u, 4u, 5u, 511u, 512u, 513u, 1030u}) {
        std::vector<double> p(n);
        for (std::size_t i = 0; i < n; ++i) p[i] = pattern[i % 10];
        const StridedVector view{reinterpret_cast<const unsigned char*>(p.data()), n,
                                 sizeof(double)};
        for (const std::uint64_t passes : {0u, 1u, 2u, 7u}) {
            for (const bool antithetic : {false, true}) {
                const auto got = sample_firing(view, passes, 99, antithetic);
                CHECK(got.has_value() && *got == scalar_estimate(p, passes, 99, antithetic));
            }
        }
    }
}

double plain_product_row(const StridedMatrix& a, const std::vector<double>& x, std::size_t i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < a.cols; ++j) sum += a(i, j) * x[j];
    return sum;
}

// Row-contiguous, column-contiguous, reversed, strided (either axis the closer one) and broadcast
// views of one matrix.
void products_on_every_path() {
    for (const std::size_t rows : {1u, 3u, 4u, 9u, 17u}) {
        for (const std::size_t cols : {1u, 2u, 5u, 8u, 13u}) {
            // Backing store twice as wide and tall, filled with distinct values.
            std::vector<double> store(4 * rows * cols);
            for (std::size_t k = 0; k < store.size(); ++k)
                store[k] = std::sin(static_cast<double>(k) + 0.5);
            std::vector<double> x(cols);
            for (std::size_t j = 0; j < cols; ++j) x[j] = std::cos(static_cast<double>(j));
            const auto* base = reinterpret_cast<const unsigned char*>(store.data());
            const auto e = static_cast<std::ptrdiff_t>(sizeof(double));
            const auto r = static_cast<std::ptrdiff_t>(rows);
            const auto c = static_cast<std::ptrdiff_t>(cols);
            const StridedMatrix views[] = {
                {base, rows, cols, c * e, e},                      // C order
                {base, rows, cols, e, r * e},                      // Fortran
                {base + (r * c - 1) * e, rows, cols, -c * e, -e},  // reversed
                {base + (r - 1) * e, rows, cols, -e, r * e},       // rows reversed
                {base, rows, cols, 4 * c * e, 2 * e},              // strided
                {base, rows, cols, 0, e},                          // broadcast rows
                {base, rows, cols, 2 * e, 2 * r * e},              // strided, columns closer
            };
            const StridedVector xv{reinterpret_cast<const unsigned char*>(x.data()), cols, e};
            for (const StridedMatrix& a : views) {
                const auto y = matrix_vector(a, xv);
                bool close = y.has_value() && y->size() == rows;
                for (std::size_t i = 0; close && i < rows; ++i)
                    close = std::fabs((*y)[i] - plain_product_row(a, x, i)) <= 1e-13;
                CHECK(close);
            }
        }
    }
}

// Marking update on T = 0 is the clipped marking; NaN stays NaN in both modes.
void marking_edges() {
    const double m[] = {1.7, -0.5, kNaN, 0.25};
    const StridedVector marking{reinterpret_cast<const unsigned char*>(m), 4, sizeof(double)};
    const StridedVector empty{nullptr, 0, sizeof(double)};
    const StridedMatrix w_in{nullptr, 0, 4, 0, 0};
    const StridedMatrix w_out{nullptr, 4, 0, 0, 0};
    const auto clipped = marking_update(marking, w_in, w_out, empty);
    CHECK(clipped.has_value() && (*clipped)[0] == 1.0 && (*clipped)[1] == 0.0 &&
          std::isnan((*clipped)[2]) && (*clipped)[3] == 0.25);
    const double zeros[] = {0.0, 0.0, 0.0, 0.0};
    const StridedVector z{reinterpret_cast<const unsigned char*>(zeros), 4, sizeof(double)};
    const auto unclipped = marking_update(marking, z, z, z);
    CHECK(unclipped.has_value() && (*unclipped)[0] == 1.7 && (*unclipped)[1] == -0.5);
}

// A stop request ends the long loops with Interrupted.
void interruptions() {
    Interrupt stop([](void*) { return true; }, nullptr, 1);
    const double p[] = {0.5};
    const StridedVector view{reinterpret_cast<const unsigned char*>(p), 1, sizeof(double)};
    const auto means =
        sample_firing(view, std::numeric_limits<std::uint64_t>::max(), 1, false, stop);
    CHECK(!means && means.error().is<Interrupted>());
}

}  // namespace

int main() {
    stream_matches_the_generator();
    blocks_across_the_counter_carry();
    thresholds_equal_the_float_comparisons();
    sampler_matches_the_scalar_estimator();
    products_on_every_path();
    marking_edges();
    interruptions();
    return rozude_test::finish("test_petri");
}
