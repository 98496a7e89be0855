// The E x B nonlinearity of the gyrokinetic right-hand side, one theta plane at a time: on the lane
// transforms of bracket16 for the built-in 16 x 16 grid, on batched FFTW transforms otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rozude/math/fft_batch.hpp"
#include "rozude/physics/gk_nonlinear/layout.hpp"

namespace rozude::physics::gk {

// The transforms and buffers of the E x B term, made once per evaluator.
struct ExbWork {
    math::FftBatchPlan potential;  // the two potential derivatives of one theta plane
    math::FftBatchPlan inverse, forward, inverse_rest, forward_rest;
    std::size_t chunk, rest;
    bool lane_grid;  // 16 x 16: the lane transforms of bracket16 instead of the batched plans
    math::AlignedBuffer pxy, bx, by;
    explicit ExbWork(const Dims& d);
    // The bytes of the buffers (the plans aside).
    static std::uint64_t bytes(const Dims& d);
};

// N of one theta plane t of a species: the masked forward transform of the real-space bracket, 0
// where the mask is false, element b of the kx-ky pair ij written to out[ij pair_stride + b]. The
// inverse transforms are scaled by 1/(n_kx n_ky) as the real-space fields are read.
void exb_plane(const NonlinearGkSolver& s, const Dims& d, const Complex* f_s, const Complex* phi,
               std::size_t t, Complex* out, std::size_t pair_stride, ExbWork& w);

}  // namespace rozude::physics::gk
