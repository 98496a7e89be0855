// The Fourier neural operator's forward pass in its three phases (lift, spectral layers,
// projection) and the suppression level of its output.
#include "rozude/ml/fno.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/base/scratch.hpp"
#include "rozude/math/fft.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/ml/pruned_fourier_sums.hpp"

namespace rozude::ml {

namespace {

using math::Complex;
using math::kWidth;
using math::load_lanes;
using math::store_lanes;

// The refusal of a forward pass whose arrays cannot be held.
std::string pass_too_large(const StridedMatrix& field, std::uint64_t width) {
    return "the hidden state of a " + std::to_string(field.rows) + " x " +
           std::to_string(field.cols) + " field with " + std::to_string(width) +
           " channels cannot be held in memory";
}

// The sizes of a forward pass: a count of its hidden state that overflows stands for more than any
// memory holds and is refused with AllocationFailure.
FnoShape checked_shape(const StridedMatrix& field, std::uint64_t width) {
    const auto points = checked_mul(field.rows, field.cols);
    const auto padded = width <= SIZE_MAX
                            ? checked_add(static_cast<std::size_t>(width), kChannelGroup - 1)
                            : std::nullopt;
    const std::size_t lanes = padded.value_or(0) / kChannelGroup * kChannelGroup;
    const auto values = points && padded ? checked_mul(*points, lanes) : std::nullopt;
    if (!values || !checked_mul(*values, 2)) throw AllocationFailure(pass_too_large(field, width));
    return {field.rows, field.cols, *points, static_cast<std::size_t>(width), lanes};
}

// Clamps to [0, 1] by comparisons, so NaN passes unchanged.
double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

// Points of a field between two polls while an array of the pass is set up or read out: a few
// milliseconds of work.
constexpr std::size_t kPointChunk = 4096;

// 1. Lift: every point's value to `width` channels, h[point][ch] = f * lift_w[ch] + lift_b[ch];
// padding channels 0. The hidden state grows by a chunk of points at a time, zeros first. False
// when interrupted.
bool lift(const FnoWeights& weights, const StridedMatrix& field, const FnoShape& shape,
          std::vector<double>& hidden, Interrupt& stop) {
    hidden.clear();
    hidden.reserve(shape.points * shape.lanes);
    std::size_t r = 0;
    std::size_t c = 0;
    const auto lift_points = [&](std::size_t first, std::size_t last) {
        hidden.resize(last * shape.lanes, 0.0);
        for (std::size_t k = first; k < last; ++k) {
            const double f = field(r, c);
            double* h = hidden.data() + k * shape.lanes;
            for (std::size_t ch = 0; ch < shape.width; ++ch) {
                h[ch] = f * weights.lift_w[ch] + weights.lift_b[ch];
            }
            if (++c == shape.cols) {
                c = 0;
                ++r;
            }
        }
    };
    return for_each_block(shape.points, kPointChunk, polling(stop, shape.lanes), lift_points);
}

// ---- spectral part ------------------------------------------------------------------------------
//
// Only the low-index corner of each channel's spectrum takes part (the first P = min(rows, M) row
// modes and Q = min(cols, M) column modes in FFT order), and only the real part of the inverse is
// kept. With few modes the transforms are evaluated as pruned discrete Fourier sums over all
// channels at once (pruned_fourier_sums.hpp); with many, the full two-dimensional transforms are
// cheaper.

// The spectral part of one layer by full two-dimensional transforms, channel by channel: the
// plane's spectrum, its corner times the channel's weights, every other mode zero, back to real
// space. Returns false when interrupted.
bool full_spectral_part(const FnoLayer& layer, std::size_t modes, std::size_t row_modes,
                        std::size_t col_modes, const std::vector<double>& hidden,
                        const FnoShape& shape, std::vector<double>& spectral, Interrupt& stop) {
    std::vector<double> plane(shape.points);
    std::vector<Complex> weighted(shape.points);  // entries outside the corner stay zero
    for (std::size_t ch = 0; ch < shape.width; ++ch) {
        for (std::size_t k = 0; k < shape.points; ++k) plane[k] = hidden[k * shape.lanes + ch];
        const std::vector<Complex> spectrum =
            math::fft2_real_forward(plane, shape.rows, shape.cols);
        // One transform of the plane: a few node updates' worth of work per point.
        if (stop.poll(static_cast<std::int64_t>(2 * shape.points))) return false;
        for (std::size_t p = 0; p < row_modes; ++p) {
            for (std::size_t q = 0; q < col_modes; ++q) {
                const std::size_t at = p * shape.cols + q;
                const std::size_t w = (ch * modes + p) * modes + q;
                const double re = spectrum[at].real();
                const double im = spectrum[at].imag();
                const double wr = layer.wr[w];
                const double wi = layer.wi[w];
                weighted[at] = Complex(wr * re - wi * im, wr * im + wi * re);
            }
        }
        const std::vector<double> back = math::ifft2_to_real(weighted, shape.rows, shape.cols);
        for (std::size_t k = 0; k < shape.points; ++k) spectral[k * shape.lanes + ch] = back[k];
        if (stop.poll(static_cast<std::int64_t>(2 * shape.points))) return false;
    }
    return true;
}

// The mode counts of a forward pass, and the pruned sums with their twiddle factors made once
// where they serve.
struct Spectral {
    std::size_t modes;
    std::size_t row_modes;  // P
    std::size_t col_modes;  // Q
    std::optional<PrunedFourierSums> pruned;

    Spectral(std::uint64_t m, const FnoShape& shape, SpectralWork& work)
        : modes(static_cast<std::size_t>(std::min<std::uint64_t>(m, SIZE_MAX))),
          row_modes(std::min(shape.rows, modes)), col_modes(std::min(shape.cols, modes)) {
        if (row_modes == 0 || col_modes == 0) return;
        if (row_modes <= kPrunedModes && col_modes <= kPrunedModes)
            pruned.emplace(shape, row_modes, col_modes, work);
    }

    // False when interrupted while the pruned sums are prepared.
    bool ready(Interrupt& stop) { return !pruned || pruned->prepare(stop); }
};

// The spectral part of one layer into `spectral`. Returns false when interrupted.
bool spectral_part(const FnoLayer& layer, const std::vector<double>& hidden, const FnoShape& shape,
                   Spectral& sp, std::vector<double>& spectral, Interrupt& stop) {
    if (sp.row_modes == 0 || sp.col_modes == 0) {
        // No mode takes part: every channel's spectral part is the inverse transform of an
        // all-zero spectrum (zeros, up to their signs), the same for all channels, so it is
        // computed once.
        const std::vector<double> back =
            math::ifft2_to_real(std::vector<Complex>(shape.points), shape.rows, shape.cols);
        for (std::size_t k = 0; k < shape.points; ++k) {
            std::fill_n(spectral.begin() + static_cast<std::ptrdiff_t>(k * shape.lanes),
                        shape.width, back[k]);
            if (k % kPointChunk == 0 &&
                stop.poll(static_cast<std::int64_t>(kPointChunk * shape.width)))
                return false;
        }
        return true;
    }
    if (sp.pruned) return sp.pruned->spectral_part(layer, sp.modes, hidden, spectral, stop);
    return full_spectral_part(layer, sp.modes, sp.row_modes, sp.col_modes, hidden, shape, spectral,
                              stop);
}

// ---- skip part and activation ------------------------------------------------------------------
//
// Point by point: k[o] = skip_b[o] + sum_i h[i] skip_w[i][o], summed from the bias in input-channel
// order, then h[o] = gelu(s[o] + k[o]). The sums run for eight output channels at once in the
// lanes of a group, four points side by side (independent chains of additions); each output's own
// sum stays in input order. A point's new values replace its old ones once its sums are complete.

// The layer's skip weights and biases with the padded output count: padding outputs get 0.
struct PaddedSkip {
    std::vector<double> w;  // [input][padded output]
    std::vector<double> b;  // [padded output]
};

PaddedSkip pad_skip(const FnoLayer& layer, const FnoShape& shape) {
    PaddedSkip padded{std::vector<double>(shape.width * shape.lanes, 0.0),
                      std::vector<double>(shape.lanes, 0.0)};
    for (std::size_t i = 0; i < shape.width; ++i) {
        std::copy_n(layer.skip_w.begin() + static_cast<std::ptrdiff_t>(i * shape.width),
                    shape.width, padded.w.begin() + static_cast<std::ptrdiff_t>(i * shape.lanes));
    }
    std::copy_n(layer.skip_b.begin(), shape.width, padded.b.begin());
    return padded;
}

// Skip sums of `P` points starting at h (consecutive points, `lanes` apart) into k.
template <class V, std::size_t P>
[[gnu::always_inline]] inline void skip_sums(const PaddedSkip& skip, const FnoShape& shape,
                                             const double* h, double* k) {
    const std::size_t lanes = shape.lanes;
    for (std::size_t g = 0; g < lanes; g += kWidth<V>) {
        std::array<V, P> acc;
        for (std::size_t pt = 0; pt < P; ++pt) acc[pt] = load_lanes<V>(skip.b.data() + g);
        for (std::size_t i = 0; i < shape.width; ++i) {
            const V w = load_lanes<V>(skip.w.data() + i * lanes + g);
#pragma GCC unroll 4
            for (std::size_t pt = 0; pt < P; ++pt) acc[pt] = acc[pt] + h[pt * lanes + i] * w;
        }
        for (std::size_t pt = 0; pt < P; ++pt) store_lanes(k + pt * lanes + g, acc[pt]);
    }
}

// The argument of the hyperbolic tangent in the tanh form of GELU, on a double or in lanes
// (0.7978845608028654 is sqrt(2 / pi) in double precision).
template <class V>
[[gnu::always_inline]] inline V gelu_tanh_argument(const V& v) {
    return ((v * v * v) * 0.044715 + v) * 0.7978845608028654;
}

// gelu(s + k) for the `lanes` channels of one point, into h: the polynomial and the final product
// in groups, the hyperbolic tangent channel by channel (the library's, whose result is part of the
// model); padding channels are set to 0.
template <class V>
[[gnu::always_inline]] inline void activate(const FnoShape& shape, const double* s, const double* k,
                                            double* tanh_arg, double* h) {
    for (std::size_t g = 0; g < shape.lanes; g += kWidth<V>) {
        const V v = load_lanes<V>(s + g) + load_lanes<V>(k + g);
        store_lanes(tanh_arg + g, gelu_tanh_argument(v));
    }
    for (std::size_t o = 0; o < shape.width; ++o) tanh_arg[o] = std::tanh(tanh_arg[o]);
    for (std::size_t g = 0; g < shape.lanes; g += kWidth<V>) {
        const V v = load_lanes<V>(s + g) + load_lanes<V>(k + g);
        store_lanes(h + g, (load_lanes<V>(tanh_arg + g) + 1.0) * (0.5 * v));
    }
    for (std::size_t o = shape.width; o < shape.lanes; ++o) h[o] = 0.0;
}

// What skip_and_activate works in, made by its caller: the layer's padded skip weights, the sums of
// kSkipPoints points and the arguments of one point's hyperbolic tangents.
constexpr std::size_t kSkipPoints = 4;
struct SkipWork {
    PaddedSkip skip;
    std::vector<double> sums;
    std::vector<double> tanh_arg;

    SkipWork(const FnoLayer& layer, const FnoShape& shape)
        : skip(pad_skip(layer, shape)), sums(kSkipPoints * shape.lanes), tanh_arg(shape.lanes) {}
};

template <class V>
[[gnu::always_inline]] inline bool skip_and_activate_in(SkipWork& work, const FnoShape& shape,
                                                        const std::vector<double>& spectral,
                                                        std::vector<double>& hidden,
                                                        Interrupt& stop) {
    constexpr std::size_t kPoints = kSkipPoints;
    const std::size_t lanes = shape.lanes;
    const PaddedSkip& skip = work.skip;
    std::vector<double>& sums = work.sums;
    std::vector<double>& tanh_arg = work.tanh_arg;
    for (std::size_t first = 0; first < shape.points; first += kPoints) {
        const std::size_t count = std::min(kPoints, shape.points - first);
        double* h = hidden.data() + first * lanes;
        if (count == kPoints) {
            skip_sums<V, kPoints>(skip, shape, h, sums.data());
        } else {
            for (std::size_t pt = 0; pt < count; ++pt) {
                skip_sums<V, 1>(skip, shape, h + pt * lanes, sums.data() + pt * lanes);
            }
        }
        const double* s = spectral.data() + first * lanes;
        for (std::size_t pt = 0; pt < count; ++pt) {
            activate<V>(shape, s + pt * lanes, sums.data() + pt * lanes, tanh_arg.data(),
                        h + pt * lanes);
        }
        if (stop.poll(static_cast<std::int64_t>(count * shape.width))) return false;
    }
    return true;
}

// Built in versions, it must not throw (lanes.hpp): the caller makes its work arrays.
ROZUDE_WIDE_KERNEL bool skip_and_activate(SkipWork& work, const FnoShape& shape,
                                          const std::vector<double>& spectral,
                                          std::vector<double>& hidden, Interrupt& stop) {
    return math::with_wide_width([&](auto tag) __attribute__((always_inline)) {
        return skip_and_activate_in<typename decltype(tag)::type>(work, shape, spectral, hidden,
                                                                  stop);
    });
}

// 3. Projection: out[point] = project_b + sum_ch h[point][ch] project_w[ch], summed from the
// bias in channel order. Nothing when interrupted.
std::optional<std::vector<double>> project(const FnoWeights& weights, const FnoShape& shape,
                                           const std::vector<double>& hidden, Interrupt& stop) {
    std::vector<double> out(shape.points);
    for (std::size_t k = 0; k < shape.points; ++k) {
        if (k % kPointChunk == 0 && stop.poll(static_cast<std::int64_t>(kPointChunk * shape.width)))
            return std::nullopt;
        double sum = weights.project_b;
        for (std::size_t ch = 0; ch < shape.width; ++ch) {
            sum += hidden[k * shape.lanes + ch] * weights.project_w[ch];
        }
        out[k] = sum;
    }
    return out;
}

// The large work arrays of a forward pass, kept by the calling thread for its next pass (see
// ScratchLease): fresh arrays of megabytes cost the operating system's page faults on every call, a
// sixth of a pass on a 128 x 128 field. After a pass that needed more than kKeptBytes they are
// released.
struct Scratch {
    static constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
    std::vector<double> hidden;
    std::vector<double> spectral;
    SpectralWork work;

    std::size_t bytes() const {
        std::size_t count = hidden.capacity() + spectral.capacity();
        for (const std::vector<double>* v :
             {&work.r_re, &work.r_im, &work.b_re, &work.b_im, &work.c_re, &work.c_im, &work.w_re,
              &work.w_im, &work.pairs}) {
            count += v->capacity();
        }
        return count * sizeof(double);
    }
};

// What a forward pass allocates: the hidden state and the spectral part beside it (points x lanes
// each) and the pruned sums' work arrays, less what the thread's kept arrays hold already; the
// spectral part's own arrays (the pruned sums' twiddle factors, or the temporaries of one channel's
// full transforms); a layer's padded skip weights and sums; the output.
std::uint64_t pass_bytes(const FnoWeights& weights, const FnoShape& shape, const Spectral& sp,
                         const Scratch& kept) {
    const std::uint64_t state = bytes_of<double>(2 * shape.points * shape.lanes);
    const std::uint64_t scratch = add_bytes(state, sp.pruned ? sp.pruned->work_bytes() : 0);
    const std::uint64_t grown = scratch > kept.bytes() ? scratch - kept.bytes() : 0;
    // Per point at once, with full transforms: the plane, its spectrum, the weighted corner, a
    // transform's copy and scratch, and the real field back; with no mode: the zero spectrum, a
    // transform's copy and scratch, and the real field.
    constexpr std::size_t kFullBytes = 2 * sizeof(double) + 4 * sizeof(Complex);
    constexpr std::size_t kNoModeBytes = sizeof(double) + 3 * sizeof(Complex);
    std::uint64_t spectral_part = 0;
    if (sp.pruned)
        spectral_part = sp.pruned->twiddle_bytes();
    else if (sp.row_modes == 0 || sp.col_modes == 0)
        spectral_part = bytes_of<std::array<std::byte, kNoModeBytes>>(shape.points);
    else
        spectral_part = bytes_of<std::array<std::byte, kFullBytes>>(shape.points);
    const std::uint64_t skip =
        weights.layers.empty()
            ? 0
            : bytes_of<double>(add_bytes(checked_mul(shape.width, shape.lanes).value_or(SIZE_MAX),
                                         6 * shape.lanes));
    return add_bytes(add_bytes(grown, spectral_part),
                     add_bytes(skip, bytes_of<double>(shape.points)));
}

}  // namespace

double gelu(double v) { return (std::tanh(gelu_tanh_argument(v)) + 1.0) * (0.5 * v); }

Result<NdArray<double>> fno_forward(const FnoWeights& weights, const StridedMatrix& field,
                                    Interrupt& stop) {
    const FnoShape shape = checked_shape(field, weights.width);
    const ScratchLease<Scratch> lease;
    Scratch& scratch = lease.scratch();
    Spectral sp(weights.modes, shape, scratch.work);
    // The whole pass is charged before its first array is made.
    charge_or_refuse(pass_bytes(weights, shape, sp, scratch),
                     [&] { return pass_too_large(field, weights.width); });

    std::vector<double>& hidden = scratch.hidden;
    std::vector<double>& spectral = scratch.spectral;
    if (!lift(weights, field, shape, hidden, stop)) return interrupted();
    spectral.clear();
    if (!resize_in_blocks(spectral, hidden.size(), stop)) return interrupted();
    if (!sp.ready(stop)) return interrupted();
    for (const FnoLayer& layer : weights.layers) {
        if (!spectral_part(layer, hidden, shape, sp, spectral, stop)) return interrupted();
        SkipWork work(layer, shape);
        if (!skip_and_activate(work, shape, spectral, hidden, stop)) return interrupted();
    }
    auto out = project(weights, shape, hidden, stop);
    if (!out) return interrupted();
    return NdArray<double>(std::move(*out), {shape.rows, shape.cols});
}

double fno_suppression(const NdArray<double>& output) {
    double sigma = 0.0;
    for (const double v : output.data) sigma += v * v;
    const double mean = sigma / static_cast<double>(output.data.size());  // 0/0 = NaN when empty
    return clamp_unit(std::tanh(mean * 10.0));
}

Result<std::tuple<double, NdArray<double>>> fno_predict_and_suppress(const FnoWeights& weights,
                                                                     const StridedMatrix& field,
                                                                     Interrupt& stop) {
    auto output = fno_forward(weights, field, stop);
    if (!output) return std::move(output).failure();
    const double level = fno_suppression(*output);
    return std::tuple<double, NdArray<double>>{level, std::move(output).value()};
}

}  // namespace rozude::ml
