// The Fourier neural operator's forward pass in its three phases (lift, spectral layers,
// projection) and the suppression level of its output.
#include "rozude/ml/fno.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "rozude/base/constants.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/base/scratch.hpp"
#include "rozude/math/fft.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::ml {

namespace {

using math::Complex;
using math::kWidth;
using math::load_lanes;
using math::store_lanes;

// Channels travel in groups of eight. The hidden state keeps a padded channel count, a multiple of
// eight, whose extra channels hold zeros and are never read into a result.
constexpr std::size_t kChannelGroup = kWidth<math::WideLanes>;

// The sizes of one forward pass, every product of them checked before anything is allocated:
// the hidden state holds points * width values (padded to `lanes` channels per point) and the
// transforms points complex values.
struct Shape {
    std::size_t rows;
    std::size_t cols;
    std::size_t points;
    std::size_t width;
    std::size_t lanes;  // width rounded up to a multiple of kChannelGroup
};

[[noreturn]] void refuse(const StridedMatrix& field, std::uint64_t width) {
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

Shape checked_shape(const StridedMatrix& field, std::uint64_t width) {
    const auto points = checked_mul(field.rows, field.cols);
    if (!points || width > SIZE_MAX) refuse(field, width);
    if (!allocatable(checked_mul(*points, static_cast<std::size_t>(width)), sizeof(double)) ||
        !allocatable(points, sizeof(Complex))) {
        refuse(field, width);
    }
    // The padded state and the complex intermediate spectra (two doubles per padded channel).
    const auto w = static_cast<std::size_t>(width);
    if (w > SIZE_MAX - (kChannelGroup - 1)) refuse(field, width);
    const std::size_t lanes = (w + kChannelGroup - 1) / kChannelGroup * kChannelGroup;
    if (!allocatable(checked_mul(*points, lanes), 2 * sizeof(double))) refuse(field, width);
    return {field.rows, field.cols, *points, w, lanes};
}

// Clamps to [0, 1] by comparisons, so NaN passes unchanged.
double clamp_unit(double v) {
    if (v < 0.0) return 0.0;
    if (v > 1.0) return 1.0;
    return v;
}

// 1. Lift: every point's value to `width` channels, h[point][ch] = f * lift_w[ch] + lift_b[ch];
// padding channels 0.
void lift(const FnoWeights& weights, const StridedMatrix& field, const Shape& shape,
          std::vector<double>& hidden) {
    hidden.assign(shape.points * shape.lanes, 0.0);
    for (std::size_t r = 0; r < shape.rows; ++r) {
        for (std::size_t c = 0; c < shape.cols; ++c) {
            const double f = field(r, c);
            double* h = hidden.data() + (r * shape.cols + c) * shape.lanes;
            for (std::size_t ch = 0; ch < shape.width; ++ch) {
                h[ch] = f * weights.lift_w[ch] + weights.lift_b[ch];
            }
        }
    }
}

// ---- spectral part ------------------------------------------------------------------------------
//
// Only the low-index corner of each channel's spectrum takes part (the first P = min(rows, M) row
// modes and Q = min(cols, M) column modes in FFT order), and only the real part of the inverse is
// kept. With few modes the transforms are therefore evaluated as pruned discrete Fourier sums, all
// channels at once (the channel is the fastest index of the hidden state):
//
//   forward along rows     R[r][q] = sum_c h[r][c] e^{-2 pi i q c / cols},          q < Q
//   forward along columns  A[p][q] = sum_r R[r][q] e^{-2 pi i p r / rows},          p < P
//   weights                B[p][q] = A[p][q] (wr[p][q] + i wi[p][q])
//   inverse along columns  C[r][q] = sum_p B[p][q] e^{+2 pi i p r / rows}
//   inverse along rows     s[r][c] = Re(sum_q C[r][q] e^{+2 pi i q c / cols}) / (rows cols)
//
// the exact transforms of the corner. Each sum pairs index k with n - k, whose twiddle factor is
// the conjugate: x e^{-i t} + y e^{+i t} = (x + y) cos t - i (x - y) sin t, which halves the
// products. Index 0 (factor 1) starts each sum and the middle index of an even length (factor
// (-1)^m) is added with its sign, so a transform of length 1 is a copy and a 1 x 1 field gives
// wr[0][0] times the channel's value exactly. With many modes the full two-dimensional
// transforms are cheaper.

// Mode counts up to this use the pruned sums.
constexpr std::size_t kPrunedModes = 16;

// cos and sin of 2 pi (m k mod n) / n for m < modes, k < n: the twiddle factors of mode m of a
// length-n transform, [m][k].
struct Twiddles {
    std::size_t n = 0;
    std::vector<double> cos;
    std::vector<double> sin;
    Twiddles() = default;
    Twiddles(std::size_t length, std::size_t modes)
        : n(length), cos(modes * length), sin(modes * length) {
        for (std::size_t m = 0; m < modes; ++m) {
            for (std::size_t k = 0; k < n; ++k) {
                const std::size_t turn = m * k % n;
                const double angle =
                    2.0 * constants::kPi * static_cast<double>(turn) / static_cast<double>(n);
                cos[m * n + k] = std::cos(angle);
                sin[m * n + k] = std::sin(angle);
            }
        }
    }
    // (-1)^m, the factor of the middle index n / 2 of an even length.
    static double middle(std::size_t m) { return m % 2 == 0 ? 1.0 : -1.0; }
};

// The intermediate spectra, real and imaginary parts apart, each [index][mode][padded channel],
// and the sums and differences of the paired indices of one transform.
struct SpectralWork {
    std::vector<double> r_re, r_im;  // R: rows x Q
    std::vector<double> b_re, b_im;  // B: P x Q
    std::vector<double> c_re, c_im;  // C: rows x Q
    std::vector<double> w_re, w_im;  // the layer's weights as [p][q][padded channel]
    std::vector<double> pairs;       // sums and differences of paired indices, a channel group each
};

// Outputs are worked on in blocks of up to `Size` (modes, or index pairs), so that several
// independent sums are in flight.
template <std::size_t Size, class Body>
[[gnu::always_inline]] inline void in_blocks(std::size_t count, Body body) {
    std::size_t first = 0;
    for (; first + Size <= count; first += Size) {
        body(first, std::integral_constant<std::size_t, Size>{});
    }
    for (; first < count; ++first) body(first, std::integral_constant<std::size_t, 1>{});
}

// Index pairs (k, n - k) for k = 1 ... half(n); an even n also has the middle index n / 2.
constexpr std::size_t half(std::size_t n) { return (n - 1) / 2; }

// R from the hidden state, for each row and channel group. With S_k = h[k] + h[n-k] and
// D_k = h[k] - h[n-k]: R[q] = h[0] + sum_k S_k cos - i sum_k D_k sin (+ (-1)^q h[n/2]).
template <class V>
[[gnu::always_inline]] inline bool forward_rows(const std::vector<double>& hidden,
                                                const Shape& shape, std::size_t col_modes,
                                                const Twiddles& tw, SpectralWork& work,
                                                Interrupt& stop) {
    const std::size_t lanes = shape.lanes;
    const std::size_t n = shape.cols;
    const std::size_t pairs = half(n);
    for (std::size_t r = 0; r < shape.rows; ++r) {
        const double* h = hidden.data() + r * n * lanes;
        double* out_re = work.r_re.data() + r * col_modes * lanes;
        double* out_im = work.r_im.data() + r * col_modes * lanes;
        for (std::size_t g = 0; g < lanes; g += kWidth<V>) {
            double* sum = work.pairs.data();
            double* diff = sum + pairs * kWidth<V>;
            for (std::size_t k = 1; k <= pairs; ++k) {
                const V x = load_lanes<V>(h + k * lanes + g);
                const V y = load_lanes<V>(h + (n - k) * lanes + g);
                store_lanes(sum + (k - 1) * kWidth<V>, x + y);
                store_lanes(diff + (k - 1) * kWidth<V>, x - y);
            }
            const V first = load_lanes<V>(h + g);
            in_blocks<4>(
                col_modes, [&](std::size_t q0, auto block) __attribute__((always_inline)) {
                    constexpr std::size_t B = decltype(block)::value;
                    std::array<V, B> re, im;
                    for (std::size_t b = 0; b < B; ++b) {
                        re[b] = first;
                        im[b] = V{};
                    }
                    for (std::size_t k = 1; k <= pairs; ++k) {
                        const V x = load_lanes<V>(sum + (k - 1) * kWidth<V>);
                        const V y = load_lanes<V>(diff + (k - 1) * kWidth<V>);
#pragma GCC unroll 4
                        for (std::size_t b = 0; b < B; ++b) {
                            const std::size_t at = (q0 + b) * n + k;
                            re[b] = re[b] + x * tw.cos[at];
                            im[b] = im[b] - y * tw.sin[at];
                        }
                    }
                    for (std::size_t b = 0; b < B; ++b) {
                        if (n % 2 == 0) {
                            re[b] = re[b] +
                                    load_lanes<V>(h + n / 2 * lanes + g) * Twiddles::middle(q0 + b);
                        }
                        store_lanes(out_re + (q0 + b) * lanes + g, re[b]);
                        store_lanes(out_im + (q0 + b) * lanes + g, im[b]);
                    }
                });
        }
        if (stop.poll(static_cast<std::int64_t>(n * lanes))) return false;
    }
    return true;
}

// B from R: the column transform for the P row modes, times the layer's complex weights,
// (wr Re A - wi Im A) + i (wr Im A + wi Re A). With S_k = R[k] + R[n-k] and D_k = R[k] - R[n-k]
// (complex): A[p] = R[0] + sum_k (S_k cos - i D_k sin) (+ (-1)^p R[n/2]).
template <class V>
[[gnu::always_inline]] inline void forward_columns_weighted(const Shape& shape,
                                                            std::size_t row_modes,
                                                            std::size_t col_modes,
                                                            const Twiddles& tw,
                                                            SpectralWork& work) {
    const std::size_t lanes = shape.lanes;
    const std::size_t n = shape.rows;
    const std::size_t pairs = half(n);
    const std::size_t row = col_modes * lanes;  // one index of R or B
    for (std::size_t q = 0; q < col_modes; ++q) {
        for (std::size_t g = 0; g < lanes; g += kWidth<V>) {
            const std::size_t at_q = q * lanes + g;
            const double* x_re = work.r_re.data() + at_q;
            const double* x_im = work.r_im.data() + at_q;
            // Per pair k - 1: Re S, Im S, Re D, Im D.
            double* sd = work.pairs.data();
            for (std::size_t k = 1; k <= pairs; ++k) {
                const std::size_t up = k * row;
                const std::size_t down = (n - k) * row;
                double* at = sd + (k - 1) * 4 * kWidth<V>;
                store_lanes(at, load_lanes<V>(x_re + up) + load_lanes<V>(x_re + down));
                store_lanes(at + kWidth<V>, load_lanes<V>(x_im + up) + load_lanes<V>(x_im + down));
                store_lanes(at + 2 * kWidth<V>,
                            load_lanes<V>(x_re + up) - load_lanes<V>(x_re + down));
                store_lanes(at + 3 * kWidth<V>,
                            load_lanes<V>(x_im + up) - load_lanes<V>(x_im + down));
            }
            in_blocks<4>(
                row_modes, [&](std::size_t p0, auto block) __attribute__((always_inline)) {
                    constexpr std::size_t B = decltype(block)::value;
                    std::array<V, B> re, im;
                    for (std::size_t b = 0; b < B; ++b) {
                        re[b] = load_lanes<V>(x_re);
                        im[b] = load_lanes<V>(x_im);
                    }
                    for (std::size_t k = 1; k <= pairs; ++k) {
                        const double* at_k = sd + (k - 1) * 4 * kWidth<V>;
                        const V s_re = load_lanes<V>(at_k);
                        const V s_im = load_lanes<V>(at_k + kWidth<V>);
                        const V d_re = load_lanes<V>(at_k + 2 * kWidth<V>);
                        const V d_im = load_lanes<V>(at_k + 3 * kWidth<V>);
#pragma GCC unroll 4
                        for (std::size_t b = 0; b < B; ++b) {
                            const std::size_t at = (p0 + b) * n + k;
                            const double c = tw.cos[at];
                            const double s = tw.sin[at];
                            re[b] = (re[b] + s_re * c) + d_im * s;
                            im[b] = (im[b] + s_im * c) - d_re * s;
                        }
                    }
                    for (std::size_t b = 0; b < B; ++b) {
                        if (n % 2 == 0) {
                            const double sign = Twiddles::middle(p0 + b);
                            re[b] = re[b] + load_lanes<V>(x_re + n / 2 * row) * sign;
                            im[b] = im[b] + load_lanes<V>(x_im + n / 2 * row) * sign;
                        }
                        const std::size_t at = (p0 + b) * row + at_q;
                        const V wr = load_lanes<V>(work.w_re.data() + at);
                        const V wi = load_lanes<V>(work.w_im.data() + at);
                        store_lanes(work.b_re.data() + at, wr * re[b] - wi * im[b]);
                        store_lanes(work.b_im.data() + at, wr * im[b] + wi * re[b]);
                    }
                });
        }
    }
}

// C from B: the inverse column transform onto every row. With U = sum_p B[p] cos and
// V = sum_p B[p] sin (complex): C[k] = U + i V and C[n-k] = U - i V; C[0] = sum_p B[p] and, for
// an even n, C[n/2] = sum_p (-1)^p B[p].
template <class V>
[[gnu::always_inline]] inline void inverse_columns(const Shape& shape, std::size_t row_modes,
                                                   std::size_t col_modes, const Twiddles& tw,
                                                   SpectralWork& work) {
    const std::size_t lanes = shape.lanes;
    const std::size_t n = shape.rows;
    const std::size_t row = col_modes * lanes;
    for (std::size_t q = 0; q < col_modes; ++q) {
        for (std::size_t g = 0; g < lanes; g += kWidth<V>) {
            const std::size_t at_q = q * lanes + g;
            const double* x_re = work.b_re.data() + at_q;
            const double* x_im = work.b_im.data() + at_q;
            double* y_re = work.c_re.data() + at_q;
            double* y_im = work.c_im.data() + at_q;
            // The rows whose factors are real: 0, and n / 2 for an even n.
            V re0 = load_lanes<V>(x_re);
            V im0 = load_lanes<V>(x_im);
            V re_mid = re0;
            V im_mid = im0;
            for (std::size_t p = 1; p < row_modes; ++p) {
                const V b_re = load_lanes<V>(x_re + p * row);
                const V b_im = load_lanes<V>(x_im + p * row);
                re0 = re0 + b_re;
                im0 = im0 + b_im;
                re_mid = re_mid + b_re * Twiddles::middle(p);
                im_mid = im_mid + b_im * Twiddles::middle(p);
            }
            store_lanes(y_re, re0);
            store_lanes(y_im, im0);
            if (n % 2 == 0 && n > 1) {
                store_lanes(y_re + n / 2 * row, re_mid);
                store_lanes(y_im + n / 2 * row, im_mid);
            }
            in_blocks<2>(
                half(n), [&](std::size_t k0, auto block) __attribute__((always_inline)) {
                    constexpr std::size_t B = decltype(block)::value;
                    std::array<V, B> u_re{}, u_im{}, v_re{}, v_im{};
                    for (std::size_t p = 0; p < row_modes; ++p) {
                        const V b_re = load_lanes<V>(x_re + p * row);
                        const V b_im = load_lanes<V>(x_im + p * row);
#pragma GCC unroll 2
                        for (std::size_t b = 0; b < B; ++b) {
                            const std::size_t at = p * n + k0 + 1 + b;
                            const double c = tw.cos[at];
                            const double s = tw.sin[at];
                            u_re[b] = u_re[b] + b_re * c;
                            u_im[b] = u_im[b] + b_im * c;
                            v_re[b] = v_re[b] + b_re * s;
                            v_im[b] = v_im[b] + b_im * s;
                        }
                    }
                    for (std::size_t b = 0; b < B; ++b) {
                        const std::size_t k = k0 + 1 + b;
                        store_lanes(y_re + k * row, u_re[b] - v_im[b]);
                        store_lanes(y_im + k * row, u_im[b] + v_re[b]);
                        store_lanes(y_re + (n - k) * row, u_re[b] + v_im[b]);
                        store_lanes(y_im + (n - k) * row, u_im[b] - v_re[b]);
                    }
                });
        }
    }
}

// s from C: the inverse row transform's real part, times 1 / (rows cols). With
// a = sum_q Re C[q] cos and b = sum_q Im C[q] sin: s[k] = a - b and s[n-k] = a + b; s[0] is
// sum_q Re C[q] and, for an even n, s[n/2] = sum_q (-1)^q Re C[q].
template <class V>
[[gnu::always_inline]] inline bool inverse_rows(const Shape& shape, std::size_t col_modes,
                                                const Twiddles& tw, const SpectralWork& work,
                                                std::vector<double>& spectral, Interrupt& stop) {
    const std::size_t lanes = shape.lanes;
    const std::size_t n = shape.cols;
    const double scale = 1.0 / static_cast<double>(shape.rows * shape.cols);
    for (std::size_t r = 0; r < shape.rows; ++r) {
        const double* in_re = work.c_re.data() + r * col_modes * lanes;
        const double* in_im = work.c_im.data() + r * col_modes * lanes;
        double* out = spectral.data() + r * n * lanes;
        for (std::size_t g = 0; g < lanes; g += kWidth<V>) {
            V first = load_lanes<V>(in_re + g);
            V mid = first;
            for (std::size_t q = 1; q < col_modes; ++q) {
                const V x = load_lanes<V>(in_re + q * lanes + g);
                first = first + x;
                mid = mid + x * Twiddles::middle(q);
            }
            store_lanes(out + g, first * scale);
            if (n % 2 == 0 && n > 1) store_lanes(out + n / 2 * lanes + g, mid * scale);
            in_blocks<4>(
                half(n), [&](std::size_t k0, auto block) __attribute__((always_inline)) {
                    constexpr std::size_t B = decltype(block)::value;
                    std::array<V, B> a{}, b_{};
                    for (std::size_t q = 0; q < col_modes; ++q) {
                        const V x_re = load_lanes<V>(in_re + q * lanes + g);
                        const V x_im = load_lanes<V>(in_im + q * lanes + g);
#pragma GCC unroll 4
                        for (std::size_t b = 0; b < B; ++b) {
                            const std::size_t at = q * n + k0 + 1 + b;
                            a[b] = a[b] + x_re * tw.cos[at];
                            b_[b] = b_[b] + x_im * tw.sin[at];
                        }
                    }
                    for (std::size_t b = 0; b < B; ++b) {
                        const std::size_t k = k0 + 1 + b;
                        store_lanes(out + k * lanes + g, (a[b] - b_[b]) * scale);
                        store_lanes(out + (n - k) * lanes + g, (a[b] + b_[b]) * scale);
                    }
                });
        }
        if (stop.poll(static_cast<std::int64_t>(n * lanes))) return false;
    }
    return true;
}

// The four pruned transforms of one layer, R, B, C, then s. False when interrupted.
ROZUDE_WIDE_KERNEL bool pruned_transforms(const std::vector<double>& hidden, const Shape& shape,
                                          std::size_t row_modes, std::size_t col_modes,
                                          const Twiddles& row_twiddles,
                                          const Twiddles& col_twiddles, SpectralWork& work,
                                          std::vector<double>& spectral, Interrupt& stop) {
    return math::with_wide_width([&](auto tag) __attribute__((always_inline)) {
        using V = typename decltype(tag)::type;
        if (!forward_rows<V>(hidden, shape, col_modes, row_twiddles, work, stop)) return false;
        forward_columns_weighted<V>(shape, row_modes, col_modes, col_twiddles, work);
        inverse_columns<V>(shape, row_modes, col_modes, col_twiddles, work);
        return inverse_rows<V>(shape, col_modes, row_twiddles, work, spectral, stop);
    });
}

// The spectral part of one layer by the pruned sums. Returns false when interrupted.
bool pruned_spectral_part(const FnoLayer& layer, std::size_t modes, std::size_t row_modes,
                          std::size_t col_modes, const std::vector<double>& hidden,
                          const Shape& shape, const Twiddles& row_twiddles,
                          const Twiddles& col_twiddles, SpectralWork& work,
                          std::vector<double>& spectral, Interrupt& stop) {
    const std::size_t lanes = shape.lanes;
    // The layer's weights [ch][p][q] as [p][q][ch], zero in the padding channels.
    work.w_re.assign(row_modes * col_modes * lanes, 0.0);
    work.w_im.assign(row_modes * col_modes * lanes, 0.0);
    for (std::size_t ch = 0; ch < shape.width; ++ch) {
        for (std::size_t p = 0; p < row_modes; ++p) {
            for (std::size_t q = 0; q < col_modes; ++q) {
                const std::size_t from = (ch * modes + p) * modes + q;
                const std::size_t to = (p * col_modes + q) * lanes + ch;
                work.w_re[to] = layer.wr[from];
                work.w_im[to] = layer.wi[from];
            }
        }
    }
    return pruned_transforms(hidden, shape, row_modes, col_modes, row_twiddles, col_twiddles, work,
                             spectral, stop);
}

// The spectral part of one layer by full two-dimensional transforms, channel by channel: the
// plane's spectrum, its corner times the channel's weights, every other mode zero, back to real
// space. Returns false when interrupted.
bool full_spectral_part(const FnoLayer& layer, std::size_t modes, std::size_t row_modes,
                        std::size_t col_modes, const std::vector<double>& hidden,
                        const Shape& shape, std::vector<double>& spectral, Interrupt& stop) {
    std::vector<double> plane(shape.points);
    std::vector<Complex> weighted(shape.points);  // entries outside the corner stay zero
    for (std::size_t ch = 0; ch < shape.width; ++ch) {
        for (std::size_t k = 0; k < shape.points; ++k) plane[k] = hidden[k * shape.lanes + ch];
        const std::vector<Complex> spectrum =
            math::fft2_real_forward(plane, shape.rows, shape.cols);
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
        // Two transforms of the plane: a few node updates' worth of work per point.
        if (stop.poll(static_cast<std::int64_t>(4 * shape.points))) return false;
    }
    return true;
}

// The transforms' twiddle factors and work arrays, made once per forward pass.
struct Spectral {
    std::size_t modes;
    std::size_t row_modes;  // P
    std::size_t col_modes;  // Q
    bool pruned;
    Twiddles row_twiddles;  // length cols, Q modes
    Twiddles col_twiddles;  // length rows, P modes
    SpectralWork& work;     // every entry that a kernel reads it has written first

    Spectral(std::uint64_t m, const Shape& shape, SpectralWork& scratch)
        : modes(static_cast<std::size_t>(std::min<std::uint64_t>(m, SIZE_MAX))),
          row_modes(std::min(shape.rows, modes)), col_modes(std::min(shape.cols, modes)),
          pruned(row_modes <= kPrunedModes && col_modes <= kPrunedModes), work(scratch) {
        if (!pruned || row_modes == 0 || col_modes == 0) return;
        row_twiddles = Twiddles(shape.cols, col_modes);
        col_twiddles = Twiddles(shape.rows, row_modes);
        work.pairs.resize(4 * kChannelGroup * half(std::max(shape.rows, shape.cols)));
        work.r_re.resize(shape.rows * col_modes * shape.lanes);
        work.r_im.resize(work.r_re.size());
        work.c_re.resize(work.r_re.size());
        work.c_im.resize(work.r_re.size());
        work.b_re.resize(row_modes * col_modes * shape.lanes);
        work.b_im.resize(work.b_re.size());
    }
};

// The spectral part of one layer into `spectral`. Returns false when interrupted.
bool spectral_part(const FnoLayer& layer, const std::vector<double>& hidden, const Shape& shape,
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
        }
        return true;
    }
    if (sp.pruned) {
        return pruned_spectral_part(layer, sp.modes, sp.row_modes, sp.col_modes, hidden, shape,
                                    sp.row_twiddles, sp.col_twiddles, sp.work, spectral, stop);
    }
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

PaddedSkip pad_skip(const FnoLayer& layer, const Shape& shape) {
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
[[gnu::always_inline]] inline void skip_sums(const PaddedSkip& skip, const Shape& shape,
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

// gelu(s + k) for the `lanes` channels of one point, into h: the polynomial and the final product
// in groups, the hyperbolic tangent channel by channel (the library's, whose result is part of the
// model); padding channels are set to 0.
template <class V>
[[gnu::always_inline]] inline void activate(const Shape& shape, const double* s, const double* k,
                                            double* tanh_arg, double* h) {
    for (std::size_t g = 0; g < shape.lanes; g += kWidth<V>) {
        const V v = load_lanes<V>(s + g) + load_lanes<V>(k + g);
        store_lanes(tanh_arg + g, ((v * v * v) * 0.044715 + v) * 0.7978845608028654);
    }
    for (std::size_t o = 0; o < shape.width; ++o) tanh_arg[o] = std::tanh(tanh_arg[o]);
    for (std::size_t g = 0; g < shape.lanes; g += kWidth<V>) {
        const V v = load_lanes<V>(s + g) + load_lanes<V>(k + g);
        store_lanes(h + g, (load_lanes<V>(tanh_arg + g) + 1.0) * (0.5 * v));
    }
    for (std::size_t o = shape.width; o < shape.lanes; ++o) h[o] = 0.0;
}

template <class V>
[[gnu::always_inline]] inline bool skip_and_activate_in(const FnoLayer& layer, const Shape& shape,
                                                        const std::vector<double>& spectral,
                                                        std::vector<double>& hidden,
                                                        Interrupt& stop) {
    constexpr std::size_t kPoints = 4;
    const std::size_t lanes = shape.lanes;
    const PaddedSkip skip = pad_skip(layer, shape);
    std::vector<double> sums(kPoints * lanes);
    std::vector<double> tanh_arg(lanes);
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

ROZUDE_WIDE_KERNEL bool skip_and_activate(const FnoLayer& layer, const Shape& shape,
                                          const std::vector<double>& spectral,
                                          std::vector<double>& hidden, Interrupt& stop) {
    return math::with_wide_width([&](auto tag) __attribute__((always_inline)) {
        return skip_and_activate_in<typename decltype(tag)::type>(layer, shape, spectral, hidden,
                                                                  stop);
    });
}

// 3. Projection: out[point] = project_b + sum_ch h[point][ch] project_w[ch], summed from the
// bias in channel order.
std::vector<double> project(const FnoWeights& weights, const Shape& shape,
                            const std::vector<double>& hidden) {
    std::vector<double> out(shape.points);
    for (std::size_t k = 0; k < shape.points; ++k) {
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

}  // namespace

double gelu(double v) {
    return (std::tanh(((v * v * v) * 0.044715 + v) * 0.7978845608028654) + 1.0) * (0.5 * v);
}

Result<NdArray<double>> fno_forward(const FnoWeights& weights, const StridedMatrix& field,
                                    Interrupt& stop) {
    const Shape shape = checked_shape(field, weights.width);
    const ScratchLease<Scratch> lease;
    Scratch& scratch = lease.scratch();

    std::vector<double>& hidden = scratch.hidden;
    std::vector<double>& spectral = scratch.spectral;
    lift(weights, field, shape, hidden);
    spectral.assign(hidden.size(), 0.0);
    Spectral sp(weights.modes, shape, scratch.work);
    for (const FnoLayer& layer : weights.layers) {
        if (!spectral_part(layer, hidden, shape, sp, spectral, stop)) return interrupted();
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
                                                                     const StridedMatrix& field,
                                                                     Interrupt& stop) {
    auto output = fno_forward(weights, field, stop);
    if (!output) return std::move(output).failure();
    const double level = fno_suppression(*output);
    return std::tuple<double, NdArray<double>>{level, std::move(output).value()};
}

}  // namespace rozude::ml
