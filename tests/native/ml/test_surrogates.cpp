// Native checks of the learned surrogates: the perceptron against a plain forward pass, its
// softplus branches, the fallback's profile rows in lanes against single rows bit for bit, the
// operator against a direct Fourier-sum evaluation and its closed-form special cases, the draw
// order of the default weights, size guards, what a pass charges and interruption.
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/ml/fno.hpp"
#include "rozude/ml/neural_transport.hpp"
#include "rozude/random/chacha.hpp"
#include "rozude/random/samplers.hpp"

using rozude::Interrupt;
using rozude::NdArray;
using rozude::StridedMatrix;
using rozude::ml::FnoLayer;
using rozude::ml::FnoWeights;
using rozude::ml::NeuralTransportWeights;
using rozude::random::ChaCha12;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool close(double got, double want, double rtol) {
    return std::fabs(got - want) <= rtol * std::fmax(std::fabs(want), 1e-300);
}

std::vector<double> normals(ChaCha12& gen, std::size_t count, double scale) {
    std::vector<double> out(count);
    for (double& v : out) v = scale * rozude::random::standard_normal(gen);
    return out;
}

// An Interrupt whose check says stop at once.
bool always_stop(void*) { return true; }

// A check that counts its calls and says stop from the `at`-th on.
struct StopAt {
    std::int64_t at = 0;
    std::int64_t asked = 0;
};
bool stop_at(void* context) {
    auto& s = *static_cast<StopAt*>(context);
    return ++s.asked >= s.at;
}

// ---- neural transport ---------------------------------------------------------------------

// A record of the archive's shapes, with input_std entries that exercise the floor: 0, NaN,
// below 1e-8, negative.
NeuralTransportWeights random_weights(std::uint64_t seed) {
    ChaCha12 gen = ChaCha12::from_seed(seed);
    NeuralTransportWeights w;
    w.w1 = normals(gen, 10 * 64, 0.4);
    w.b1 = normals(gen, 64, 0.1);
    w.w2 = normals(gen, 64 * 32, 0.2);
    w.b2 = normals(gen, 32, 0.1);
    w.w3 = normals(gen, 32 * 3, 0.3);
    w.b3 = normals(gen, 3, 0.1);
    w.input_mean = normals(gen, 10, 1.0);
    w.input_std = {1.5, 0.0, kNaN, 3e-9, -2.0, 0.7, 1.0, 2.5, 0.3, 4.0};
    w.output_scale = {1.0, 2.5, 0.5};
    return w;
}

// The perceptron written out with loops, in the model's own notation.
std::array<double, 3> plain_mlp(const NeuralTransportWeights& w, const std::vector<double>& x) {
    const auto relu = [](double v) { return v > 0.0 ? v : 0.0; };
    std::vector<double> u(10), h1(64), h2(32);
    for (std::size_t i = 0; i < 10; ++i) {
        const double sd = std::fabs(w.input_std[i]);
        const double s = (std::isnan(sd) || sd < 1e-8) ? 1e-8 : sd;
        u[i] = (x[i] - w.input_mean[i]) / s;
    }
    for (std::size_t j = 0; j < 64; ++j) {
        double sum = w.b1[j];
        for (std::size_t i = 0; i < 10; ++i) sum += w.w1[i * 64 + j] * u[i];
        h1[j] = relu(sum);
    }
    for (std::size_t j = 0; j < 32; ++j) {
        double sum = w.b2[j];
        for (std::size_t i = 0; i < 64; ++i) sum += w.w2[i * 32 + j] * h1[i];
        h2[j] = relu(sum);
    }
    std::array<double, 3> y{};
    for (std::size_t k = 0; k < 3; ++k) {
        double z = w.b3[k];
        for (std::size_t i = 0; i < 32; ++i) z += w.w3[i * 3 + k] * h2[i];
        const double soft = z > 20.0 ? z : (z < -20.0 ? std::exp(z) : std::log(std::exp(z) + 1.0));
        y[k] = soft * w.output_scale[k];
    }
    return y;
}

void perceptron_matches_a_plain_forward_pass() {
    const std::optional<NeuralTransportWeights> weights = random_weights(11);
    ChaCha12 gen = ChaCha12::from_seed(12);
    for (int trial = 0; trial < 50; ++trial) {
        const std::vector<double> x = normals(gen, 10, 2.0);
        const auto got = rozude::ml::neural_transport_forward(weights, x);
        const auto want = plain_mlp(*weights, x);
        for (std::size_t k = 0; k < 3; ++k) CHECK(close(got[k], want[k], 1e-12));
    }
    // A NaN input makes every first-layer pre-activation NaN, which relu maps to 0: the result is
    // softplus(w3^T relu(b2) + b3) * output_scale, finite.
    std::vector<double> x(10, 0.5);
    x[4] = kNaN;
    const auto got = rozude::ml::neural_transport_forward(weights, x);
    const auto want = plain_mlp(*weights, x);
    for (std::size_t k = 0; k < 3; ++k) {
        CHECK(std::isfinite(got[k]));
        CHECK(close(got[k], want[k], 1e-12));
    }
}

void softplus_branches_are_exact() {
    // With w3 = 0 the output layer's z is exactly b3.
    NeuralTransportWeights w = random_weights(5);
    w.w3.assign(32 * 3, 0.0);
    w.output_scale = {1.0, 1.0, 1.0};
    const std::vector<double> x(10, 1.0);
    const std::array<std::array<double, 3>, 3> cases = {{
        {25.0, -25.0, 20.0},
        {-20.0, 0.0, 20.000000000000004},
        {-20.000000000000004, 1.5, 700.0},
    }};
    for (const auto& b3 : cases) {
        w.b3.assign(b3.begin(), b3.end());
        const auto y = rozude::ml::neural_transport_forward(w, x);
        for (std::size_t k = 0; k < 3; ++k) {
            const double z = b3[k];
            const double want =
                z > 20.0 ? z : (z < -20.0 ? std::exp(z) : std::log(std::exp(z) + 1.0));
            CHECK(same_bits(y[k], want));
        }
    }
    CHECK(same_bits(rozude::ml::softplus(25.0), 25.0));
    CHECK(same_bits(rozude::ml::softplus(-25.0), std::exp(-25.0)));
    CHECK(same_bits(rozude::ml::softplus(20.0), std::log(std::exp(20.0) + 1.0)));
    CHECK(same_bits(rozude::ml::softplus(-20.0), std::log(std::exp(-20.0) + 1.0)));
    // Just past the cut-offs, not log1p: exp(-21) + 1 rounds to 1 and its log to 0 would be wrong.
    CHECK(same_bits(rozude::ml::softplus(-21.0), std::exp(-21.0)));
}

void nine_or_eleven_values_take_the_fallback() {
    const std::optional<NeuralTransportWeights> weights = random_weights(3);
    const std::optional<NeuralTransportWeights> none;
    const std::vector<double> eleven = {5.0, 4.0, 3.0, 0.0, 0.0, 1.0, 3.0, 0.0, 0.5, 3.0, 99.0};
    const std::span<const double> all(eleven);
    for (std::size_t n : {9u, 11u}) {
        const auto with = rozude::ml::neural_transport_forward(weights, all.first(n));
        const auto without = rozude::ml::neural_transport_forward(none, all.first(n));
        for (std::size_t k = 0; k < 3; ++k) CHECK(same_bits(with[k], without[k]));
    }
    // The eleventh value is ignored.
    const auto ten = rozude::ml::neural_transport_forward(none, all.first(10));
    const auto with_eleven = rozude::ml::neural_transport_forward(none, all);
    for (std::size_t k = 0; k < 3; ++k) CHECK(same_bits(ten[k], with_eleven[k]));
    CHECK(ten[0] == 1.0 && ten[1] == 0.15 && ten[2] == 0.23625000000000002);
}

// The profile evaluates groups of four rows in vector lanes; every row must equal the fallback
// on that row alone, for every column count and at row counts around the group size.
void profile_rows_equal_single_rows() {
    const double specials[] = {kNaN,
                               -kNaN,
                               kInf,
                               -kInf,
                               0.0,
                               -0.0,
                               1e-300,
                               5e-324,
                               4.0,
                               3.5,
                               2.5,
                               1.0,
                               0.1,
                               3.0,
                               2.0,
                               1e300,
                               -1e300,
                               0.5,
                               4.0000000000000009,
                               0.9999999999999999,
                               7.25,
                               -3.0};
    ChaCha12 gen = ChaCha12::from_seed(99);
    const std::size_t special_count = std::size(specials);
    for (std::size_t rows : {0u, 1u, 3u, 4u, 5u, 7u, 8u, 9u, 33u}) {
        for (std::size_t cols = 0; cols <= 12; ++cols) {
            std::vector<double> values(rows * cols);
            for (double& v : values) {
                v = rozude::random::uniform_below(gen, 3) == 0
                        ? specials[rozude::random::uniform_below(gen, special_count)]
                        : rozude::random::uniform_range(gen, -2.0, 8.0);
            }
            const auto view = StridedMatrix::row_major(values.data(), rows, cols);
            const auto profile = rozude::ml::neural_transport_profile(std::nullopt, view);
            CHECK(profile.has_value());
            if (!profile) continue;
            CHECK(profile->size() == rows * 3);
            for (std::size_t i = 0; i < rows; ++i) {
                const std::span<const double> row(values.data() + i * cols, cols);
                const auto single = rozude::ml::neural_transport_forward(std::nullopt, row);
                for (std::size_t k = 0; k < 3; ++k) {
                    CHECK(same_bits((*profile)[i * 3 + k], single[k]));
                    CHECK((*profile)[i * 3 + k] >= 0.0);
                }
            }
        }
    }
}

// The profile runs the perceptron on groups of rows in vector lanes; every row must equal the
// forward pass of that row alone bit for bit, at row counts around the group size, read through a
// strided view (every second column of a wider array, rows reversed), with special values.
void profile_with_weights_and_ten_columns_uses_the_perceptron() {
    const std::optional<NeuralTransportWeights> weights = random_weights(21);
    ChaCha12 gen = ChaCha12::from_seed(22);
    for (std::size_t rows : {1u, 6u, 7u, 8u, 9u, 15u, 16u, 17u, 100u}) {
        std::vector<double> wide = normals(gen, rows * 20, 2.0);
        for (std::size_t k = 0; k < wide.size(); k += 37) wide[k] = k % 3 == 0 ? kNaN : 1e300;
        const auto step = static_cast<std::ptrdiff_t>(sizeof(double));
        const StridedMatrix view{
            reinterpret_cast<const unsigned char*>(wide.data() + (rows - 1) * 20), rows, 10,
            -20 * step, 2 * step};
        const auto profile = rozude::ml::neural_transport_profile(weights, view);
        CHECK(profile.has_value());
        if (!profile) continue;
        for (std::size_t i = 0; i < rows; ++i) {
            std::vector<double> row(10);
            for (std::size_t j = 0; j < 10; ++j) row[j] = view(i, j);
            const auto single = rozude::ml::neural_transport_forward(weights, row);
            for (std::size_t k = 0; k < 3; ++k) CHECK(same_bits((*profile)[i * 3 + k], single[k]));
        }
    }
}

void profile_guards_and_interruption() {
    const double one = 1.0;
    const StridedMatrix huge{reinterpret_cast<const unsigned char*>(&one), std::size_t{1} << 62, 10,
                             0, 0};
    CHECK(rozude_test::throws_bad_alloc(
        [&] { (void)rozude::ml::neural_transport_profile(std::nullopt, huge); }));
    // 2^59 rows: the byte count fits in size_t but exceeds what a vector can be asked for.
    const StridedMatrix large{reinterpret_cast<const unsigned char*>(&one), std::size_t{1} << 59,
                              10, 0, 0};
    CHECK(rozude_test::throws_bad_alloc(
        [&] { (void)rozude::ml::neural_transport_profile(std::nullopt, large); }));

    const std::vector<double> values(100 * 10, 1.0);
    Interrupt stop(&always_stop, nullptr, 1);
    const auto profile = rozude::ml::neural_transport_profile(
        std::nullopt, StridedMatrix::row_major(values.data(), 100, 10), stop);
    CHECK(!profile.has_value() && profile.error().is<rozude::Interrupted>());
}

// ---- Fourier neural operator --------------------------------------------------------------

void gelu_constants() {
    CHECK(same_bits(rozude::ml::gelu(1.0), 0.8411919906082768));
    CHECK(same_bits(rozude::ml::gelu(-1.0), -0.15880800939172324));
    CHECK(same_bits(rozude::ml::gelu(0.0), 0.0));
    CHECK(std::isnan(rozude::ml::gelu(kNaN)));
}

// The default weights take 41,024 normals from the generator in this order: lift_w, project_w,
// then per layer wr, wi, skip_w (1 added on the diagonal); everything else is zero.
void default_weights_draw_order() {
    ChaCha12 gen = ChaCha12::from_seed(2024);
    const FnoWeights w = rozude::ml::fno_default_weights(gen);

    ChaCha12 replay = ChaCha12::from_seed(2024);
    std::size_t draws = 0;
    bool all_equal = true;
    const auto expect = [&](const std::vector<double>& got, std::size_t count, double factor,
                            std::size_t diagonal_every) {
        all_equal &= got.size() == count;
        for (std::size_t k = 0; k < count && k < got.size(); ++k) {
            double want = factor * rozude::random::standard_normal(replay);
            ++draws;
            if (diagonal_every != 0 && k % diagonal_every == k / diagonal_every) want = want + 1.0;
            all_equal &= same_bits(got[k], want);
        }
    };
    CHECK(w.modes == 12 && w.width == 32 && w.n_layers == 4 && w.layers.size() == 4);
    expect(w.lift_w, 32, 0.1, 0);
    expect(w.project_w, 32, 0.1, 0);
    for (const FnoLayer& layer : w.layers) {
        expect(layer.wr, 32 * 12 * 12, 0.03, 0);
        expect(layer.wi, 32 * 12 * 12, 0.03, 0);
        expect(layer.skip_w, 32 * 32, 0.01, 32);
        CHECK(layer.skip_b == std::vector<double>(32, 0.0));
    }
    CHECK(all_equal);
    CHECK(draws == 41024);
    CHECK(w.lift_b == std::vector<double>(32, 0.0));
    CHECK(w.project_b == 0.0);
    // Nothing more was drawn: both generators continue with the same output.
    CHECK(gen.next_u64() == replay.next_u64());
}

// A record of W channels, M modes and `layers` layers from a seeded generator.
FnoWeights small_weights(std::uint64_t seed, std::size_t width, std::size_t modes,
                         std::size_t layers) {
    ChaCha12 gen = ChaCha12::from_seed(seed);
    FnoWeights w;
    w.modes = modes;
    w.width = width;
    w.n_layers = layers;
    w.lift_w = normals(gen, width, 0.8);
    w.lift_b = normals(gen, width, 0.2);
    w.project_w = normals(gen, width, 0.7);
    w.project_b = 0.125;
    for (std::size_t l = 0; l < layers; ++l) {
        FnoLayer layer;
        layer.wr = normals(gen, width * modes * modes, 0.5);
        layer.wi = normals(gen, width * modes * modes, 0.5);
        layer.skip_w = normals(gen, width * width, 0.4);
        layer.skip_b = normals(gen, width, 0.1);
        w.layers.push_back(layer);
    }
    return w;
}

constexpr double kTwoPi = 6.283185307179586;

// The operator with direct Fourier sums in place of the FFT routines.
std::vector<double> direct_fno(const FnoWeights& w, const std::vector<double>& f, std::size_t ny,
                               std::size_t nx) {
    using C = std::complex<double>;
    const std::size_t width = w.width, m = w.modes;
    std::vector<double> h(ny * nx * width);
    for (std::size_t k = 0; k < ny * nx; ++k)
        for (std::size_t ch = 0; ch < width; ++ch)
            h[k * width + ch] = f[k] * w.lift_w[ch] + w.lift_b[ch];
    const auto phase = [&](std::size_t p, std::size_t y, std::size_t q, std::size_t x) {
        return kTwoPi * (static_cast<double>((p * y) % ny) / static_cast<double>(ny) +
                         static_cast<double>((q * x) % nx) / static_cast<double>(nx));
    };
    for (const FnoLayer& layer : w.layers) {
        std::vector<double> next(h.size());
        for (std::size_t ch = 0; ch < width; ++ch) {
            std::vector<C> b(ny * nx);
            for (std::size_t p = 0; p < std::min(ny, m); ++p)
                for (std::size_t q = 0; q < std::min(nx, m); ++q) {
                    C a = 0.0;
                    for (std::size_t y = 0; y < ny; ++y)
                        for (std::size_t x = 0; x < nx; ++x)
                            a += h[(y * nx + x) * width + ch] * std::polar(1.0, -phase(p, y, q, x));
                    const std::size_t at = (ch * m + p) * m + q;
                    b[p * nx + q] = a * C(layer.wr[at], layer.wi[at]);
                }
            // Only the corner of b is non-zero.
            for (std::size_t y = 0; y < ny; ++y)
                for (std::size_t x = 0; x < nx; ++x) {
                    C s = 0.0;
                    for (std::size_t p = 0; p < std::min(ny, m); ++p)
                        for (std::size_t q = 0; q < std::min(nx, m); ++q)
                            s += b[p * nx + q] * std::polar(1.0, phase(p, y, q, x));
                    next[(y * nx + x) * width + ch] = s.real() / static_cast<double>(ny * nx);
                }
        }
        for (std::size_t k = 0; k < ny * nx; ++k)
            for (std::size_t o = 0; o < width; ++o) {
                double sum = layer.skip_b[o];
                for (std::size_t i = 0; i < width; ++i)
                    sum += h[k * width + i] * layer.skip_w[i * width + o];
                next[k * width + o] = rozude::ml::gelu(next[k * width + o] + sum);
            }
        h = next;
    }
    std::vector<double> out(ny * nx);
    for (std::size_t k = 0; k < ny * nx; ++k) {
        double sum = w.project_b;
        for (std::size_t ch = 0; ch < width; ++ch) sum += h[k * width + ch] * w.project_w[ch];
        out[k] = sum;
    }
    return out;
}

std::vector<double> field_values(std::size_t count, std::uint64_t seed) {
    ChaCha12 gen = ChaCha12::from_seed(seed);
    return normals(gen, count, 1.0);
}

NdArray<double> forward(const FnoWeights& w, const std::vector<double>& f, std::size_t ny,
                        std::size_t nx) {
    auto out = rozude::ml::fno_forward(w, StridedMatrix::row_major(f.data(), ny, nx));
    CHECK(out.has_value());
    return out ? std::move(out).value() : NdArray<double>{};
}

// Shapes below, at and above the mode count in each direction, odd and even, lengths 1 and 2;
// channel counts below, at and above the eight channels of a vector group; few modes (the pruned
// Fourier sums) and many (full transforms); rows and columns whose sums are taken in several
// polled ranges of indices.
void operator_matches_direct_fourier_sums() {
    struct Case {
        std::size_t width, modes;
        std::vector<std::array<std::size_t, 2>> shapes;
    };
    const Case cases[] = {
        {3, 3, {{5, 7}, {2, 7}, {6, 2}, {3, 3}, {1, 4}, {4, 4}, {7, 1}, {2, 2}, {1, 1}}},
        {8, 4, {{9, 16}, {16, 9}, {8, 8}}},
        {11, 5, {{13, 12}, {12, 13}, {4, 11}}},
        {2, 17, {{18, 19}, {3, 20}, {17, 4}}},
        {3, 2, {{2, 9001}, {9002, 1}}},
    };
    for (const Case& c : cases) {
        const FnoWeights w = small_weights(8 + c.width, c.width, c.modes, 2);
        for (const auto& shape : c.shapes) {
            const std::size_t ny = shape[0], nx = shape[1];
            const std::vector<double> f = field_values(ny * nx, ny * 16 + nx);
            const NdArray<double> got = forward(w, f, ny, nx);
            const std::vector<double> want = direct_fno(w, f, ny, nx);
            CHECK((got.shape == std::vector<std::size_t>{ny, nx}));
            CHECK(got.data.size() == want.size());
            for (std::size_t k = 0; k < want.size() && k < got.data.size(); ++k) {
                CHECK(std::fabs(got.data[k] - want[k]) <= 1e-10 * (1.0 + std::fabs(want[k])));
            }
        }
    }
}

// 1 x 1 field: both transforms are the identity, so each layer computes
// gelu(wr[ch][0][0] h[ch] + k[ch]) per channel; with modes 0 the spectral part vanishes; without
// layers the output is the pointwise affine map. All exact.
void operator_closed_forms() {
    const auto layer_by_hand = [](const FnoWeights& w, std::vector<double> h, bool spectral) {
        for (const FnoLayer& layer : w.layers) {
            std::vector<double> next(w.width);
            for (std::size_t o = 0; o < w.width; ++o) {
                double sum = layer.skip_b[o];
                for (std::size_t i = 0; i < w.width; ++i)
                    sum += h[i] * layer.skip_w[i * w.width + o];
                const double s = spectral ? layer.wr[o * w.modes * w.modes] * h[o] : 0.0;
                next[o] = rozude::ml::gelu(s + sum);
            }
            h = next;
        }
        double out = w.project_b;
        for (std::size_t ch = 0; ch < w.width; ++ch) out += h[ch] * w.project_w[ch];
        return out;
    };
    const auto lifted = [](const FnoWeights& w, double f) {
        std::vector<double> h(w.width);
        for (std::size_t ch = 0; ch < w.width; ++ch) h[ch] = f * w.lift_w[ch] + w.lift_b[ch];
        return h;
    };

    const FnoWeights w = small_weights(31, 4, 2, 3);
    for (double f : {0.75, -1.25, 0.0}) {
        const NdArray<double> got = forward(w, {f}, 1, 1);
        CHECK(got.data.size() == 1 && same_bits(got.data[0], layer_by_hand(w, lifted(w, f), true)));
    }

    const FnoWeights no_modes = small_weights(32, 3, 0, 2);
    const std::vector<double> f = field_values(3 * 4, 5);
    const NdArray<double> got = forward(no_modes, f, 3, 4);
    for (std::size_t k = 0; k < f.size(); ++k) {
        CHECK(same_bits(got.data[k], layer_by_hand(no_modes, lifted(no_modes, f[k]), false)));
    }

    const FnoWeights no_layers = small_weights(33, 5, 3, 0);
    const NdArray<double> affine = forward(no_layers, f, 4, 3);
    for (std::size_t k = 0; k < f.size(); ++k) {
        double want = no_layers.project_b;
        for (std::size_t ch = 0; ch < 5; ++ch)
            want += (f[k] * no_layers.lift_w[ch] + no_layers.lift_b[ch]) * no_layers.project_w[ch];
        CHECK(same_bits(affine.data[k], want));
    }

    // A NaN spreads over the whole field through the transforms, but with modes 0 it stays at
    // its point.
    std::vector<double> with_nan = f;
    with_nan[5] = kNaN;
    const NdArray<double> spread = forward(w, with_nan, 3, 4);
    const NdArray<double> local = forward(no_modes, with_nan, 3, 4);
    for (std::size_t k = 0; k < f.size(); ++k) {
        CHECK(std::isnan(spread.data[k]));
        CHECK(std::isnan(local.data[k]) == (k == 5));
    }
}

void suppression_levels() {
    const FnoWeights w = small_weights(40, 2, 2, 1);
    const std::vector<double> none;
    const std::array<std::array<std::size_t, 2>, 3> shapes = {{{0, 5}, {4, 0}, {0, 0}}};
    for (const auto& shape : shapes) {
        auto out = rozude::ml::fno_predict_and_suppress(
            w, StridedMatrix::row_major(none.data(), shape[0], shape[1]));
        CHECK(out.has_value());
        if (!out) continue;
        CHECK(std::isnan(std::get<0>(*out)));
        CHECK((std::get<1>(*out).shape == std::vector<std::size_t>{shape[0], shape[1]}));
        CHECK(std::get<1>(*out).data.empty());
    }
    const auto level = [](std::vector<double> values) {
        const std::size_t n = values.size();
        return rozude::ml::fno_suppression(NdArray<double>(std::move(values), {1, n}));
    };
    CHECK(same_bits(level({0.0, 0.0, -0.0}), 0.0));
    CHECK(same_bits(level({1.0, kInf}), 1.0));
    CHECK(std::isnan(level({1.0, kNaN})));
    // The squares summed in order, the mean by the count: (0.09 + 0.16) / 2, then tanh(10 m).
    CHECK(same_bits(level({0.3, -0.4}), std::tanh(((0.3 * 0.3 + -0.4 * -0.4) / 2.0) * 10.0)));
}

void operator_guards_and_interruption() {
    const FnoWeights w = small_weights(50, 3, 2, 1);
    const double one = 1.0;
    const auto broadcast = [&](std::size_t ny, std::size_t nx) {
        return StridedMatrix{reinterpret_cast<const unsigned char*>(&one), ny, nx, 0, 0};
    };
    // ny * nx overflows; ny * nx * W overflows; the byte count overflows.
    CHECK(rozude_test::throws_bad_alloc([&] {
        (void)rozude::ml::fno_forward(w, broadcast(std::size_t{1} << 33, std::size_t{1} << 33));
    }));
    CHECK(rozude_test::throws_bad_alloc([&] {
        (void)rozude::ml::fno_forward(w, broadcast(std::size_t{1} << 31, std::size_t{1} << 31));
    }));
    // 5 * 2^58 values: 5 * 2^61 bytes fit in size_t, but no vector can be asked for them.
    const FnoWeights five = small_weights(51, 5, 2, 1);
    CHECK(rozude_test::throws_bad_alloc([&] {
        (void)rozude::ml::fno_forward(five, broadcast(std::size_t{1} << 29, std::size_t{1} << 29));
    }));
    FnoWeights wide;
    wide.width = std::uint64_t{1} << 60;
    CHECK(rozude_test::throws_bad_alloc(
        [&] { (void)rozude::ml::fno_forward(wide, broadcast(4, 4)); }));

    const std::vector<double> f = field_values(8 * 8, 3);
    Interrupt stop(&always_stop, nullptr, 1);
    const auto out = rozude::ml::fno_forward(w, StridedMatrix::row_major(f.data(), 8, 8), stop);
    CHECK(!out.has_value() && out.error().is<rozude::Interrupted>());
}

// A pass is charged whole before its first array: a pass of a new shape pays for the hidden state
// and the work arrays that the thread then keeps, the next pass of that shape only for what it
// makes anew (the twiddle factors and the output); full transforms pay for a channel's temporaries.
// On a thread of its own, whose kept arrays start empty.
void operator_charges_its_pass() {
    const std::vector<double> f = field_values(96 * 80, 4);
    const StridedMatrix field = StridedMatrix::row_major(f.data(), 96, 80);
    const auto charged = [&](const FnoWeights& w) {
        const rozude::CallBudget call;
        CHECK(rozude::ml::fno_forward(w, field).has_value());
        return rozude::charged_bytes();
    };
    constexpr std::uint64_t kState = 2 * 96 * 80 * 8 * sizeof(double);  // 3 channels padded to 8
    constexpr std::uint64_t kOutput = 96 * 80 * sizeof(double);
    constexpr std::uint64_t kTemporaries =
        96 * 80 * (2 * sizeof(double) + 4 * sizeof(std::complex<double>));
    std::thread([&] {
        const FnoWeights pruned = small_weights(53, 3, 2, 1);
        const std::uint64_t first = charged(pruned);
        const std::uint64_t again = charged(pruned);
        CHECK(first > kState + kOutput && again > kOutput && again < kOutput + kState / 10);
        CHECK(charged(small_weights(54, 3, 17, 1)) >= kOutput + kTemporaries);
    }).join();
}

// A pass whose every poll asks, stopped at one ask after another (every ask of a short pass; of a
// long one the first and last hundred and two hundred between): each stop ends the pass with
// Interrupted, from every phase (lift, work arrays, twiddle factors, the spectral sums, skip and
// activation, projection), and the stopped passes leave the thread's work arrays fit for the next
// pass, which gives the same bits as an unstopped one. Rows and columns longer than a polled range
// of indices, full transforms, no modes.
void operator_stops_at_its_polls() {
    struct Case {
        std::size_t width, modes, ny, nx, layers;
    };
    const Case cases[] = {
        {3, 2, 2, 8200, 1}, {3, 2, 8200, 2, 1}, {2, 17, 18, 19, 2}, {5, 0, 30, 40, 2}};
    for (const Case& c : cases) {
        const FnoWeights w = small_weights(60 + c.width, c.width, c.modes, c.layers);
        const std::vector<double> f = field_values(c.ny * c.nx, 61);
        const StridedMatrix view = StridedMatrix::row_major(f.data(), c.ny, c.nx);
        const NdArray<double> want = forward(w, f, c.ny, c.nx);
        const auto same = [&](const NdArray<double>& got) {
            return got.data.size() == want.data.size() &&
                   std::memcmp(got.data.data(), want.data.data(),
                               want.data.size() * sizeof(double)) == 0;
        };
        StopAt never{std::numeric_limits<std::int64_t>::max()};
        Interrupt counting(&stop_at, &never, 1);
        const auto whole = rozude::ml::fno_forward(w, view, counting);
        CHECK(whole.has_value() && same(*whole));
        const std::int64_t asks = never.asked;
        CHECK(asks > 16);
        const std::int64_t stride = asks <= 400 ? 1 : (asks - 200) / 200;
        for (std::int64_t at = 1; at <= asks; at += at <= 100 || at > asks - 100 ? 1 : stride) {
            StopAt s{at};
            Interrupt stop(&stop_at, &s, 1);
            const auto out = rozude::ml::fno_forward(w, view, stop);
            CHECK(!out.has_value() && out.error().is<rozude::Interrupted>());
        }
        CHECK(same(forward(w, f, c.ny, c.nx)));
    }
}

}  // namespace

int main() {
    perceptron_matches_a_plain_forward_pass();
    softplus_branches_are_exact();
    nine_or_eleven_values_take_the_fallback();
    profile_rows_equal_single_rows();
    profile_with_weights_and_ten_columns_uses_the_perceptron();
    profile_guards_and_interruption();
    gelu_constants();
    default_weights_draw_order();
    operator_matches_direct_fourier_sums();
    operator_closed_forms();
    suppression_levels();
    operator_guards_and_interruption();
    operator_stops_at_its_polls();
    operator_charges_its_pass();
    return rozude_test::finish("test_surrogates");
}
