// The pruned two-dimensional Fourier sums of a neural-operator layer: the four one-dimensional
// passes over the low-mode corner, written out as paired discrete sums in vector lanes.
#include "rozude/ml/pruned_fourier_sums.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "rozude/base/constants.hpp"
#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::ml {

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

bool FourierTwiddles::make(std::size_t length, std::size_t modes, Interrupt& stop) {
    n = length;
    if (!resize_in_blocks(cos, modes * length, stop) ||
        !resize_in_blocks(sin, modes * length, stop))
        return false;
    for (std::size_t m = 0; m < modes; ++m) {
        for (std::size_t k = 0; k < n; ++k) {
            const std::size_t turn = m * k % n;
            const double angle =
                2.0 * constants::kPi * static_cast<double>(turn) / static_cast<double>(n);
            cos[m * n + k] = std::cos(angle);
            sin[m * n + k] = std::sin(angle);
            // A sine and a cosine: a few node updates' worth of work.
            if (k % 1024 == 0 &&
                stop.poll(static_cast<std::int64_t>(4 * std::min<std::size_t>(1024, n - k))))
                return false;
        }
    }
    return true;
}

namespace {

using math::kWidth;
using math::load_lanes;
using math::store_lanes;

// Outputs are worked on in blocks of up to `Size` (modes, or index pairs), so that several
// independent sums are in flight. A body returns false to stop (when interrupted), and so does
// the whole.
template <std::size_t Size, class Body>
[[gnu::always_inline]] inline bool in_blocks(std::size_t count, Body body) {
    std::size_t first = 0;
    for (; first + Size <= count; first += Size) {
        if (!body(first, std::integral_constant<std::size_t, Size>{})) return false;
    }
    for (; first < count; ++first) {
        if (!body(first, std::integral_constant<std::size_t, 1>{})) return false;
    }
    return true;
}

// Index pairs per block of a paired sum, `stop` polled between blocks: a sum over a row of millions
// of entries is interrupted within it.
constexpr std::size_t kPairBlock = 4096;

// Index pairs (k, n - k) for k = 1 ... half(n); an even n also has the middle index n / 2.
constexpr std::size_t half(std::size_t n) { return (n - 1) / 2; }

// R from the hidden state, for each row and channel group. With S_k = h[k] + h[n-k] and
// D_k = h[k] - h[n-k]: R[q] = h[0] + sum_k S_k cos - i sum_k D_k sin (+ (-1)^q h[n/2]).
template <class V>
[[gnu::always_inline]] inline bool forward_rows(const std::vector<double>& hidden,
                                                const FnoShape& shape, std::size_t col_modes,
                                                const FourierTwiddles& tw, SpectralWork& work,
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
            const bool paired = for_each_block(
                pairs, kPairBlock,
                stop, [&](std::size_t lo, std::size_t hi) __attribute__((always_inline)) {
                    for (std::size_t k = lo + 1; k <= hi; ++k) {
                        const V x = load_lanes<V>(h + k * lanes + g);
                        const V y = load_lanes<V>(h + (n - k) * lanes + g);
                        store_lanes(sum + (k - 1) * kWidth<V>, x + y);
                        store_lanes(diff + (k - 1) * kWidth<V>, x - y);
                    }
                });
            if (!paired) return false;
            const V first = load_lanes<V>(h + g);
            const bool summed = in_blocks<4>(
                col_modes, [&](std::size_t q0, auto block) __attribute__((always_inline)) {
                    constexpr std::size_t B = decltype(block)::value;
                    std::array<V, B> re, im;
                    for (std::size_t b = 0; b < B; ++b) {
                        re[b] = first;
                        im[b] = V{};
                    }
                    const bool whole = for_each_block(
                        pairs, kPairBlock, polling(stop, B),
                        [&](std::size_t lo, std::size_t hi) __attribute__((always_inline)) {
                            for (std::size_t k = lo + 1; k <= hi; ++k) {
                                const V x = load_lanes<V>(sum + (k - 1) * kWidth<V>);
                                const V y = load_lanes<V>(diff + (k - 1) * kWidth<V>);
#pragma GCC unroll 4
                                for (std::size_t b = 0; b < B; ++b) {
                                    const std::size_t at = (q0 + b) * n + k;
                                    re[b] = re[b] + x * tw.cos[at];
                                    im[b] = im[b] - y * tw.sin[at];
                                }
                            }
                        });
                    if (!whole) return false;
                    for (std::size_t b = 0; b < B; ++b) {
                        if (n % 2 == 0) {
                            re[b] = re[b] + load_lanes<V>(h + n / 2 * lanes + g) *
                                                FourierTwiddles::middle(q0 + b);
                        }
                        store_lanes(out_re + (q0 + b) * lanes + g, re[b]);
                        store_lanes(out_im + (q0 + b) * lanes + g, im[b]);
                    }
                    return true;
                });
            if (!summed) return false;
        }
        if (stop.poll(static_cast<std::int64_t>(n * lanes))) return false;
    }
    return true;
}

// B from R: the column transform for the P row modes, times the layer's complex weights,
// (wr Re A - wi Im A) + i (wr Im A + wi Re A). With S_k = R[k] + R[n-k] and D_k = R[k] - R[n-k]
// (complex): A[p] = R[0] + sum_k (S_k cos - i D_k sin) (+ (-1)^p R[n/2]).
template <class V>
[[gnu::always_inline]] inline bool forward_columns_weighted(const FnoShape& shape,
                                                            std::size_t row_modes,
                                                            std::size_t col_modes,
                                                            const FourierTwiddles& tw,
                                                            SpectralWork& work, Interrupt& stop) {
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
            const bool paired = for_each_block(
                pairs, kPairBlock, polling(stop, 2),
                [&](std::size_t lo, std::size_t hi) __attribute__((always_inline)) {
                    for (std::size_t k = lo + 1; k <= hi; ++k) {
                        const std::size_t up = k * row;
                        const std::size_t down = (n - k) * row;
                        double* at = sd + (k - 1) * 4 * kWidth<V>;
                        store_lanes(at, load_lanes<V>(x_re + up) + load_lanes<V>(x_re + down));
                        store_lanes(at + kWidth<V>,
                                    load_lanes<V>(x_im + up) + load_lanes<V>(x_im + down));
                        store_lanes(at + 2 * kWidth<V>,
                                    load_lanes<V>(x_re + up) - load_lanes<V>(x_re + down));
                        store_lanes(at + 3 * kWidth<V>,
                                    load_lanes<V>(x_im + up) - load_lanes<V>(x_im + down));
                    }
                });
            if (!paired) return false;
            const bool summed = in_blocks<4>(
                row_modes, [&](std::size_t p0, auto block) __attribute__((always_inline)) {
                    constexpr std::size_t B = decltype(block)::value;
                    std::array<V, B> re, im;
                    for (std::size_t b = 0; b < B; ++b) {
                        re[b] = load_lanes<V>(x_re);
                        im[b] = load_lanes<V>(x_im);
                    }
                    const bool whole = for_each_block(
                        pairs, kPairBlock, polling(stop, 2 * B),
                        [&](std::size_t lo, std::size_t hi) __attribute__((always_inline)) {
                            for (std::size_t k = lo + 1; k <= hi; ++k) {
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
                        });
                    if (!whole) return false;
                    for (std::size_t b = 0; b < B; ++b) {
                        if (n % 2 == 0) {
                            const double sign = FourierTwiddles::middle(p0 + b);
                            re[b] = re[b] + load_lanes<V>(x_re + n / 2 * row) * sign;
                            im[b] = im[b] + load_lanes<V>(x_im + n / 2 * row) * sign;
                        }
                        const std::size_t at = (p0 + b) * row + at_q;
                        const V wr = load_lanes<V>(work.w_re.data() + at);
                        const V wi = load_lanes<V>(work.w_im.data() + at);
                        store_lanes(work.b_re.data() + at, wr * re[b] - wi * im[b]);
                        store_lanes(work.b_im.data() + at, wr * im[b] + wi * re[b]);
                    }
                    return true;
                });
            if (!summed) return false;
        }
    }
    return true;
}

// C from B: the inverse column transform onto every row. With U = sum_p B[p] cos and
// V = sum_p B[p] sin (complex): C[k] = U + i V and C[n-k] = U - i V; C[0] = sum_p B[p] and, for
// an even n, C[n/2] = sum_p (-1)^p B[p].
template <class V>
[[gnu::always_inline]] inline bool inverse_columns(const FnoShape& shape, std::size_t row_modes,
                                                   std::size_t col_modes, const FourierTwiddles& tw,
                                                   SpectralWork& work, Interrupt& stop) {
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
                re_mid = re_mid + b_re * FourierTwiddles::middle(p);
                im_mid = im_mid + b_im * FourierTwiddles::middle(p);
            }
            store_lanes(y_re, re0);
            store_lanes(y_im, im0);
            if (n % 2 == 0 && n > 1) {
                store_lanes(y_re + n / 2 * row, re_mid);
                store_lanes(y_im + n / 2 * row, im_mid);
            }
            const bool summed = in_blocks<2>(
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
                    return !stop.poll(static_cast<std::int64_t>(2 * B * row_modes));
                });
            if (!summed) return false;
        }
    }
    return true;
}

// s from C: the inverse row transform's real part, times 1 / (rows cols). With
// a = sum_q Re C[q] cos and b = sum_q Im C[q] sin: s[k] = a - b and s[n-k] = a + b; s[0] is
// sum_q Re C[q] and, for an even n, s[n/2] = sum_q (-1)^q Re C[q].
template <class V>
[[gnu::always_inline]] inline bool inverse_rows(const FnoShape& shape, std::size_t col_modes,
                                                const FourierTwiddles& tw, const SpectralWork& work,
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
                mid = mid + x * FourierTwiddles::middle(q);
            }
            store_lanes(out + g, first * scale);
            if (n % 2 == 0 && n > 1) store_lanes(out + n / 2 * lanes + g, mid * scale);
            const bool summed = in_blocks<4>(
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
                    return !stop.poll(static_cast<std::int64_t>(B * col_modes));
                });
            if (!summed) return false;
        }
        if (stop.poll(static_cast<std::int64_t>(n * lanes))) return false;
    }
    return true;
}

// The four pruned transforms of one layer, R, B, C, then s. False when interrupted.
ROZUDE_WIDE_KERNEL bool pruned_transforms(const std::vector<double>& hidden, const FnoShape& shape,
                                          std::size_t row_modes, std::size_t col_modes,
                                          const FourierTwiddles& row_twiddles,
                                          const FourierTwiddles& col_twiddles, SpectralWork& work,
                                          std::vector<double>& spectral, Interrupt& stop) {
    return math::with_wide_width([&](auto tag) __attribute__((always_inline)) {
        using V = typename decltype(tag)::type;
        return forward_rows<V>(hidden, shape, col_modes, row_twiddles, work, stop) &&
               forward_columns_weighted<V>(shape, row_modes, col_modes, col_twiddles, work, stop) &&
               inverse_columns<V>(shape, row_modes, col_modes, col_twiddles, work, stop) &&
               inverse_rows<V>(shape, col_modes, row_twiddles, work, spectral, stop);
    });
}

}  // namespace

PrunedFourierSums::PrunedFourierSums(const FnoShape& shape, std::size_t row_modes,
                                     std::size_t col_modes, SpectralWork& work)
    : shape_(shape), row_modes_(row_modes), col_modes_(col_modes), work_(work) {}

namespace {

// The work arrays: R and C (rows x Q), B and the weights (P x Q), real and imaginary parts apart,
// each a padded channel group per entry, and the paired indices of the longer transform.
struct WorkSizes {
    std::size_t spectra, corner, pairs;
};
WorkSizes work_sizes(const FnoShape& shape, std::size_t row_modes, std::size_t col_modes) {
    return {shape.rows * col_modes * shape.lanes, row_modes * col_modes * shape.lanes,
            4 * kChannelGroup * half(std::max(shape.rows, shape.cols))};
}

}  // namespace

std::uint64_t PrunedFourierSums::twiddle_bytes() const {
    return add_bytes(bytes_of<double>(2 * col_modes_ * shape_.cols),
                     bytes_of<double>(2 * row_modes_ * shape_.rows));
}

std::uint64_t PrunedFourierSums::work_bytes() const {
    const WorkSizes w = work_sizes(shape_, row_modes_, col_modes_);
    return add_bytes(add_bytes(bytes_of<double>(4 * w.spectra), bytes_of<double>(4 * w.corner)),
                     bytes_of<double>(w.pairs));
}

bool PrunedFourierSums::prepare(Interrupt& stop) {
    const auto [spectra, corner, pairs] = work_sizes(shape_, row_modes_, col_modes_);
    return row_twiddles_.make(shape_.cols, col_modes_, stop) &&
           col_twiddles_.make(shape_.rows, row_modes_, stop) &&
           resize_in_blocks(work_.pairs, pairs, stop) &&
           resize_in_blocks(work_.r_re, spectra, stop) &&
           resize_in_blocks(work_.r_im, spectra, stop) &&
           resize_in_blocks(work_.c_re, spectra, stop) &&
           resize_in_blocks(work_.c_im, spectra, stop) &&
           resize_in_blocks(work_.b_re, corner, stop) && resize_in_blocks(work_.b_im, corner, stop);
}

bool PrunedFourierSums::spectral_part(const FnoLayer& layer, std::size_t modes,
                                      const std::vector<double>& hidden,
                                      std::vector<double>& spectral, Interrupt& stop) {
    const std::size_t lanes = shape_.lanes;
    // The layer's weights [ch][p][q] as [p][q][ch], zero in the padding channels.
    work_.w_re.assign(row_modes_ * col_modes_ * lanes, 0.0);
    work_.w_im.assign(row_modes_ * col_modes_ * lanes, 0.0);
    for (std::size_t ch = 0; ch < shape_.width; ++ch) {
        for (std::size_t p = 0; p < row_modes_; ++p) {
            for (std::size_t q = 0; q < col_modes_; ++q) {
                const std::size_t from = (ch * modes + p) * modes + q;
                const std::size_t to = (p * col_modes_ + q) * lanes + ch;
                work_.w_re[to] = layer.wr[from];
                work_.w_im[to] = layer.wi[from];
            }
        }
    }
    return pruned_transforms(hidden, shape_, row_modes_, col_modes_, row_twiddles_, col_twiddles_,
                             work_, spectral, stop);
}

}  // namespace rozude::ml
