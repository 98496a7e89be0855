// The E x B bracket of one theta plane on a 16 x 16 spectral grid (the built-in one), with its
// transforms written out for four velocity points side by side, one per vector lane.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>

namespace rozude::physics::gk {

// The grid the lane transforms are written for: n_kx = n_ky = 16.
inline constexpr std::size_t kBracketSide = 16;

// What one plane's bracket reads: wavenumbers, the mask and the two potential derivatives of the
// plane, already in real space and scaled (pairs px, py per kx-ky pair, row-major (kx, ky)).
struct BracketPlane {
    const double* kx;
    const double* ky;
    const std::uint8_t* mask;
    const std::complex<double>* pxy;
    double scale;  // 1/(n_kx n_ky), applied to the distribution's real-space derivatives
};

// N of `count` velocity points: element b of kx-ky pair ij is read at g[ij g_stride + b] and
// written to out[ij out_stride + b]; 0 where the mask is false. The same operations in the same
// order as the batched path, element by element, apart from the transforms: the 16-point transforms
// here are a radix-4 decomposition, equal to any other up to rounding and the same on every run and
// instruction set. The forward transform skips the ky columns that the mask removes entirely.
void bracket16_plane(const BracketPlane& plane, const std::complex<double>* g, std::size_t g_stride,
                     std::complex<double>* out, std::size_t out_stride, std::size_t count);

// The inverse (sign +1, unscaled) or forward (sign -1) 16 x 16 transform of one array, rows first,
// through the same lane code: the transforms' own test.
void transform16(std::complex<double>* data, bool inverse);

}  // namespace rozude::physics::gk
