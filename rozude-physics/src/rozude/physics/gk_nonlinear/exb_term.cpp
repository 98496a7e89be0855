// The E x B term of one theta plane: the potential's two derivatives transformed once, then the
// distribution's derivatives in chunks of velocity points, multiplied in real space and masked.
#include "rozude/physics/gk_nonlinear/exb_term.hpp"

#include <algorithm>

#include "rozude/base/memory.hpp"
#include "rozude/physics/gk_nonlinear/bracket16.hpp"
#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

namespace {

using math::BatchDirection;
using math::BatchMemory;
using math::FftBatchPlan;

// Planes per batched transform: eight 16 x 16 planes side by side (32 KiB) stay in the first-level
// cache through both passes, and FFTW's vector codelets run across them on aligned buffers.
constexpr std::size_t kChunkPlanes = 8;

}  // namespace

// Computes the E x B term of one theta plane. exb_plane forms i kx phi and i ky phi for every
// kx-ky pair and inverse-transforms them together. On a 16 x 16 grid it then hands them, scaled,
// to bracket16_plane. On other grids it walks the velocity block in chunks of up to eight points:
// it transforms i kx g and i ky g, combines them with the potential in real space through
// exb_point, and transforms the result back. ExbWork's plans and buffers are sized from the Dims
// it was built with and are overwritten on every call.
ExbWork::ExbWork(const Dims& d)
    : potential(d.nkx, d.nky, 2, BatchDirection::Inverse, BatchMemory::Aligned),
      chunk(std::min(kChunkPlanes, d.block)), rest(chunk == 0 ? 0 : d.block % chunk),
      lane_grid(d.nkx == kBracketSide && d.nky == kBracketSide), pxy(2 * d.planes),
      bx(d.planes * chunk), by(d.planes * chunk) {
    inverse = FftBatchPlan(d.nkx, d.nky, chunk, BatchDirection::Inverse, BatchMemory::Aligned);
    forward = FftBatchPlan(d.nkx, d.nky, chunk, BatchDirection::Forward, BatchMemory::Aligned);
    // For block = 20 the chunk is 8 and rest is 4; for block = 3 the chunk is 3 and rest is 0, so
    // the rest plans serve only a final short chunk.
    inverse_rest = FftBatchPlan(d.nkx, d.nky, rest, BatchDirection::Inverse, BatchMemory::Aligned);
    forward_rest = FftBatchPlan(d.nkx, d.nky, rest, BatchDirection::Forward, BatchMemory::Aligned);
}

std::uint64_t ExbWork::bytes(const Dims& d) {
    const std::size_t chunk = std::min(kChunkPlanes, d.block);
    return add_bytes(bytes_of<Complex>(2 * d.planes), bytes_of<Complex>(2 * d.planes * chunk));
}

void exb_plane(const NonlinearGkSolver& s, const Dims& d, const Complex* f_s, const Complex* phi,
               std::size_t t, Complex* out, std::size_t pair_stride, ExbWork& w) {
    // On a 16 x 16 grid this is 1/256, the factor applied to the real-space fields as they are
    // read.
    const double scale = 1.0 / static_cast<double>(d.nkx * d.nky);
    for (std::size_t ij = 0; ij < d.planes; ++ij) {
        const Complex p = phi[ij * d.n_theta + t];
        // ij / nky picks the kx index and ij % nky the ky index: with nky = 16, ij = 35 reads
        // kx[2] and ky[3]. A pair's two derivatives sit side by side, with the batch index running
        // fastest.
        w.pxy.data()[2 * ij] = times_i(s.kx[ij / d.nky], p);
        w.pxy.data()[2 * ij + 1] = times_i(s.ky[ij % d.nky], p);
    }
    w.potential.run(w.pxy.data());
    if (w.lane_grid) {
        // The lane path expects the derivatives already scaled. Scaling in place repeats correctly
        // on each call because pxy is refilled from phi every time.
        for (std::size_t q = 0; q < 2 * d.planes; ++q)
            w.pxy.data()[q] = scaled(w.pxy.data()[q], scale);
        const BracketPlane plane{s.kx.data(), s.ky.data(), s.dealias_mask.data(), w.pxy.data(),
                                 scale};
        // Element b of pair ij is read at f_s[t block + ij n_theta block + b].
        bracket16_plane(plane, f_s + t * d.block, d.n_theta * d.block, out, pair_stride, d.block);
        return;
    }
    for (std::size_t first = 0; first < d.block; first += w.chunk) {
        const std::size_t count = std::min(w.chunk, d.block - first);
        // Only the final chunk can be shorter: with block = 20 the chunks start at 0, 8 and 16
        // with counts 8, 8 and 4, and the last one uses the rest plans.
        const FftBatchPlan& inverse = count == w.chunk ? w.inverse : w.inverse_rest;
        const FftBatchPlan& forward = count == w.chunk ? w.forward : w.forward_rest;
        for (std::size_t ij = 0; ij < d.planes; ++ij) {
            const Complex* g = f_s + d.at(ij, t) + first;
            const double kx = s.kx[ij / d.nky];
            const double ky = s.ky[ij % d.nky];
            // Pair ij owns count consecutive slots, so a short chunk packs the buffer to the rest
            // plans' batch of count.
            Complex* bx = w.bx.data() + ij * count;
            Complex* by = w.by.data() + ij * count;
            for (std::size_t b = 0; b < count; ++b) {
                bx[b] = times_i(kx, g[b]);
                by[b] = times_i(ky, g[b]);
            }
        }
        inverse.run(w.bx.data());
        inverse.run(w.by.data());
        for (std::size_t ij = 0; ij < d.planes; ++ij) {
            // Here the potential derivatives are scaled as they are read, not in place as on the
            // lane path.
            const Complex px = scaled(w.pxy.data()[2 * ij], scale);
            const Complex py = scaled(w.pxy.data()[2 * ij + 1], scale);
            Complex* bx = w.bx.data() + ij * count;
            const Complex* by = w.by.data() + ij * count;
            for (std::size_t b = 0; b < count; ++b)
                bx[b] = exb_point(scaled(bx[b], scale), scaled(by[b], scale), px, py);
        }
        // Only bx is transformed back, because it now holds the real-space bracket; by is refilled
        // in the next chunk.
        forward.run(w.bx.data());
        for (std::size_t ij = 0; ij < d.planes; ++ij) {
            Complex* n = out + ij * pair_stride + first;
            const Complex* q = w.bx.data() + ij * count;
            // Masked pairs are zeroed over this chunk's range, so out needs no clearing
            // beforehand.
            if (s.dealias_mask[ij])
                std::copy(q, q + count, n);
            else
                std::fill(n, n + count, Complex(0.0, 0.0));
        }
    }
}

}  // namespace rozude::physics::gk
