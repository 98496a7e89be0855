// Dense kernels of a stochastic Petri-net controller: the seeded Bernoulli estimate of every
// transition's firing probability, the marking update through the arc matrices (or one weight per
// place) and the activation product. The net is the caller's; arrays come in any memory layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/strided.hpp"

namespace rozude::phase {

// Mean of n_passes Bernoulli samples per transition, p clipped to [0, 1] (NaN never fires). One
// uniform draw per transition and pass from ChaCha12::from_seed(seed), passes one after the
// other; with `antithetic` and n_passes >= 2, each draw u also gives the sample 1 - u, so
// ceil(n_passes / 2) passes of draws give the n_passes samples.
Result<std::vector<double>> sample_firing(StridedVector p_fire, std::uint64_t n_passes,
                                          std::uint64_t seed, bool antithetic,
                                          Interrupt& stop = Interrupt::never());

// Matrix mode: clip((m - W_in^T f) + W_out f, 0, 1) with W_in of T x P and W_out of P x T.
// Shapes that do not fit are refused (ArgumentRefused).
Result<std::vector<double>> marking_update(StridedVector marking, StridedMatrix w_in,
                                           StridedMatrix w_out, StridedVector firing,
                                           Interrupt& stop = Interrupt::never());

// Vector mode: (m - pre f) + post f element by element, not clipped; all four of one length.
Result<std::vector<double>> marking_update(StridedVector marking, StridedVector pre,
                                           StridedVector post, StridedVector firing);

// W v; the columns of W must match the length of v (ArgumentRefused otherwise).
Result<std::vector<double>> dense_activations(StridedMatrix w, StridedVector v,
                                              Interrupt& stop = Interrupt::never());

// y = A x for any layout of A (rows read as contiguous runs where either stride allows); the
// order of the additions inside a row is this kernel's own. Stopped by `stop`, it gives nothing.
Result<std::vector<double>> matrix_vector(StridedMatrix a, StridedVector x,
                                          Interrupt& stop = Interrupt::never());

// The integer form of the sampler's comparisons: with k the top 53 bits of a draw (u = k 2^-53),
// u < q exactly when k < threshold(q), and 1 - u < q exactly when 2^53 - k < threshold(q).
std::uint64_t firing_threshold(double q);

}  // namespace rozude::phase
