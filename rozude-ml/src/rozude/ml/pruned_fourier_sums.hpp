// Pruned two-dimensional Fourier sums: the spectral part of a neural-operator layer when only a
// small corner of low modes takes part, every channel at once in vector lanes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rozude/base/interrupt.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/ml/fno.hpp"

namespace rozude::ml {

// Channels travel in groups of eight. The hidden state keeps a padded channel count, a multiple of
// eight, whose extra channels hold zeros and are never read into a result.
inline constexpr std::size_t kChannelGroup = math::kWidth<math::WideLanes>;

// The sizes of one forward pass, every product of them checked before anything is allocated:
// the hidden state holds points * width values (padded to `lanes` channels per point) and the
// transforms points complex values.
struct FnoShape {
    std::size_t rows;
    std::size_t cols;
    std::size_t points;
    std::size_t width;
    std::size_t lanes;  // width rounded up to a multiple of kChannelGroup
};

// Mode counts up to this use the pruned sums; with more, full two-dimensional transforms are
// cheaper.
inline constexpr std::size_t kPrunedModes = 16;

// cos and sin of 2 pi (m k mod n) / n for m < modes, k < n: the twiddle factors of mode m of a
// length-n transform, [m][k].
struct FourierTwiddles {
    std::size_t n = 0;
    std::vector<double> cos;
    std::vector<double> sin;
    // The table of `modes` modes of a transform of `length`; false when interrupted.
    bool make(std::size_t length, std::size_t modes, Interrupt& stop);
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

// The pruned sums of one forward pass: the twiddle factors of its shape, made once, and the work
// arrays sized for it. Every entry of the work arrays that a sum reads it has written first.
class PrunedFourierSums {
public:
    // P row modes and Q column modes, each 1 ... kPrunedModes and at most the field's extent.
    PrunedFourierSums(const FnoShape& shape, std::size_t row_modes, std::size_t col_modes,
                      SpectralWork& work);

    // Makes the twiddle factors and sizes the work arrays, before the first spectral_part; for a
    // field of millions of points a matter of seconds. False when interrupted.
    bool prepare(Interrupt& stop);

    // The bytes of what prepare and spectral_part allocate: the twiddle factors, held by this
    // object, and the work arrays, which the caller may keep from one pass to the next.
    std::uint64_t twiddle_bytes() const;
    std::uint64_t work_bytes() const;

    // The spectral part of `layer` (its weights of `modes` modes per axis) from the hidden state
    // into `spectral`, both [point][padded channel]. False when interrupted.
    bool spectral_part(const FnoLayer& layer, std::size_t modes, const std::vector<double>& hidden,
                       std::vector<double>& spectral, Interrupt& stop);

private:
    FnoShape shape_;
    std::size_t row_modes_;         // P
    std::size_t col_modes_;         // Q
    FourierTwiddles row_twiddles_;  // length cols, Q modes
    FourierTwiddles col_twiddles_;  // length rows, P modes
    SpectralWork& work_;
};

}  // namespace rozude::ml
