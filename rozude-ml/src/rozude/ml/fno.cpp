// The Fourier neural operator's forward pass in its three phases (lift, spectral layers,
// projection) and the suppression level of its output.
#include "rozude/ml/fno.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "rozude/base/numeric.hpp"
#include "rozude/math/fft.hpp"

namespace rozude::ml {

namespace {

using math::Complex;

// The sizes of one forward pass, every product of them checked before anything is allocated:
// the hidden state holds points * width values and the transforms points complex values.
struct Shape {
    std::size_t rows;
    std::size_t cols;
    std::size_t points;
    std::size_t width;
};

[[noreturn]] void refuse(const StridedView2D& field, std::uint64_t width) {
    throw AllocationFailure("the hidden state of a " + std::to_string(field.rows) + " x " +
                            std::to_string(field.cols) + " field with " + std::to_string(width) +
                            " channels cannot be held in memory");
}

// An array of `count` elements of `size` bytes that a vector can be asked for (larger requests
// end in length_error, not bad_alloc).
bool allocatable(std::optional<std::size_t> count, std::size_t size) {
    if (!count) return false;
    const auto bytes = checked_mul(*count, size);
    return bytes && *bytes <= static_cast<std::size_t>(PTRDIFF_MAX);
}

Shape checked_shape(const StridedView2D& field, std::uint64_t width) {
    const auto points = checked_mul(field.rows, field.cols);
    if (!points || width > SIZE_MAX) refuse(field, width);
    if (!allocatable(checked_mul(*points, static_cast<std::size_t>(width)), sizeof(double)) ||
        !allocatable(points, sizeof(Complex))) {
        refuse(field, width);
    }
    return {field.rows, field.cols, *points, static_cast<std::size_t>(width)};
}

// Clamps to [0, 1] by comparisons, so NaN passes unchanged.
double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

// 1. Lift: every point's value to `width` channels, h[point][ch] = f * lift_w[ch] + lift_b[ch].
std::vector<double> lift(const FnoWeights& weights, const StridedView2D& field,
                         const Shape& shape) {
    std::vector<double> hidden(shape.points * shape.width);
    std::size_t at = 0;
    for (std::size_t r = 0; r < shape.rows; ++r) {
        for (std::size_t c = 0; c < shape.cols; ++c) {
            const double f = field(r, c);
            for (std::size_t ch = 0; ch < shape.width; ++ch) {
                hidden[at++] = f * weights.lift_w[ch] + weights.lift_b[ch];
            }
        }
    }
    return hidden;
}

// 2.1 Spectral part of one layer, channel by channel: the plane's spectrum, its low-index corner
// (the first min(rows, M) row modes and min(cols, M) column modes in FFT order, no mirrored
// block) times the channel's complex weights, every other mode zero, back to real space. Returns
// false when interrupted.
bool spectral_part(const FnoLayer& layer, std::uint64_t modes, const std::vector<double>& hidden,
                   const Shape& shape, std::vector<double>& spectral, Interrupt& stop) {
    const std::size_t row_modes =
        static_cast<std::size_t>(std::min<std::uint64_t>(shape.rows, modes));
    const std::size_t col_modes =
        static_cast<std::size_t>(std::min<std::uint64_t>(shape.cols, modes));
    if (row_modes == 0 || col_modes == 0) {
        // No mode takes part: every channel's spectral part is the inverse transform of an
        // all-zero spectrum (zeros, up to their signs), the same for all channels, so it is
        // computed once.
        const std::vector<double> back =
            math::ifft2_to_real(std::vector<Complex>(shape.points), shape.rows, shape.cols);
        for (std::size_t k = 0; k < shape.points; ++k) {
            std::fill_n(spectral.begin() + static_cast<std::ptrdiff_t>(k * shape.width),
                        shape.width, back[k]);
        }
        return true;
    }
    const std::size_t m = static_cast<std::size_t>(modes);
    std::vector<double> plane(shape.points);
    std::vector<Complex> weighted(shape.points);  // entries outside the corner stay zero
    for (std::size_t ch = 0; ch < shape.width; ++ch) {
        for (std::size_t k = 0; k < shape.points; ++k) plane[k] = hidden[k * shape.width + ch];
        const std::vector<Complex> spectrum =
            math::fft2_real_forward(plane, shape.rows, shape.cols);
        for (std::size_t p = 0; p < row_modes; ++p) {
            for (std::size_t q = 0; q < col_modes; ++q) {
                const std::size_t at = p * shape.cols + q;
                const std::size_t w = (ch * m + p) * m + q;
                const double re = spectrum[at].real();
                const double im = spectrum[at].imag();
                const double wr = layer.wr[w];
                const double wi = layer.wi[w];
                weighted[at] = Complex(wr * re - wi * im, wr * im + wi * re);
            }
        }
        const std::vector<double> back = math::ifft2_to_real(weighted, shape.rows, shape.cols);
        for (std::size_t k = 0; k < shape.points; ++k) spectral[k * shape.width + ch] = back[k];
        // Two transforms of the plane: a few node updates' worth of work per point.
        if (stop.poll(static_cast<std::int64_t>(4 * shape.points))) return false;
    }
    return true;
}

// 2.2-2.3 Skip part and activation, point by point: k[o] = skip_b[o] + sum_i h[i] skip_w[i][o],
// summed from the bias in input-channel order, then h[o] = gelu(s[o] + k[o]). A point's new
// values replace its old ones once its skip sums are complete. Returns false when interrupted.
bool skip_and_activate(const FnoLayer& layer, const Shape& shape,
                       const std::vector<double>& spectral, std::vector<double>& hidden,
                       Interrupt& stop) {
    const std::size_t width = shape.width;
    std::vector<double> skip(width);
    for (std::size_t k = 0; k < shape.points; ++k) {
        double* h = hidden.data() + k * width;
        const double* s = spectral.data() + k * width;
        std::copy(layer.skip_b.begin(), layer.skip_b.begin() + static_cast<std::ptrdiff_t>(width),
                  skip.begin());
        for (std::size_t i = 0; i < width; ++i) {
            const double hi = h[i];
            const double* row = layer.skip_w.data() + i * width;
            for (std::size_t o = 0; o < width; ++o) skip[o] += hi * row[o];
        }
        for (std::size_t o = 0; o < width; ++o) h[o] = gelu(s[o] + skip[o]);
        if (stop.poll(static_cast<std::int64_t>(width))) return false;
    }
    return true;
}

// 3. Projection: out[point] = project_b + sum_ch h[point][ch] project_w[ch], summed from the
// bias in channel order.
std::vector<double> project(const FnoWeights& weights, const Shape& shape,
                            const std::vector<double>& hidden) {
    std::vector<double> out(shape.points);
    for (std::size_t k = 0; k < shape.points; ++k) {
        double sum = weights.project_b;
        for (std::size_t ch = 0; ch < shape.width; ++ch) {
            sum += hidden[k * shape.width + ch] * weights.project_w[ch];
        }
        out[k] = sum;
    }
    return out;
}

}  // namespace

double gelu(double v) {
    return (std::tanh(((v * v * v) * 0.044715 + v) * 0.7978845608028654) + 1.0) * (0.5 * v);
}

Result<NdArray<double>> fno_forward(const FnoWeights& weights, const StridedView2D& field,
                                    Interrupt& stop) {
    const Shape shape = checked_shape(field, weights.width);

    std::vector<double> hidden = lift(weights, field, shape);
    std::vector<double> spectral(hidden.size());
    for (const FnoLayer& layer : weights.layers) {
        if (!spectral_part(layer, weights.modes, hidden, shape, spectral, stop)) {
            return interrupted();
        }
        if (!skip_and_activate(layer, shape, spectral, hidden, stop)) return interrupted();
    }
    return NdArray<double>(project(weights, shape, hidden), {shape.rows, shape.cols});
}

double fno_suppression(const NdArray<double>& output) {
    double sigma = 0.0;
    for (const double v : output.data) sigma += v * v;
    const double mean = sigma / static_cast<double>(output.data.size());  // 0/0 = NaN when empty
    return clamp_unit(std::tanh(mean * 10.0));
}

Result<std::tuple<double, NdArray<double>>> fno_predict_and_suppress(const FnoWeights& weights,
                                                                     const StridedView2D& field,
                                                                     Interrupt& stop) {
    auto output = fno_forward(weights, field, stop);
    if (!output) return std::move(output).failure();
    const double level = fno_suppression(*output);
    return std::tuple<double, NdArray<double>>{level, std::move(output).value()};
}

}  // namespace rozude::ml
