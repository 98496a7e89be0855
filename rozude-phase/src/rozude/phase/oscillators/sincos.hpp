// The phase subsystem's sine and cosine kernel and its phase fold: one formula for every phase,
// evaluated four at a time in vector lanes, with the same bits in every build.
#pragma once

#include <cmath>
#include <cstddef>
#include <span>

#include "rozude/base/constants.hpp"

namespace rozude::phase {

// Cosines and sines of x[i] for every i below the smallest of the three lengths; the first output
// always receives the cosines. Finite phases beyond 2^40 in magnitude take the library's std::cos
// and std::sin: the kernel's reduction by pi/2 loses its accuracy from about 2^48 on. The vector
// build (in the x86 build where the processor has AVX2 and FMA, detected once per process; always
// in the portable build) and the scalar build give every element the same bits, whatever its
// position and the array's length, so a chunked or threaded evaluation never changes a value.
void sincos_into(std::span<const double> x, std::span<double> cos_out, std::span<double> sin_out);

// The two builds on their own, for the tests that prove them equal and for timing. The vector
// build may only be called when sincos_vector_available() says so.
void sincos_scalar(const double* x, double* cos_out, double* sin_out, std::size_t n);
bool sincos_vector_available();
void sincos_vector(const double* x, double* cos_out, double* sin_out, std::size_t n);

// Folds a phase into the closed interval from -pi to pi: r = fmod(t + pi, 2 pi), moved up by 2 pi
// when negative, then shifted back by -pi. +pi arises only from values just below -pi.
inline double wrap_phase(double t) {
    using constants::kPi;
    using constants::kTwoPi;
    const double x = t + kPi;
    // fmod is exact, and for |x| below 2 (2 pi) it is x itself or x -+ 2 pi (exact by Sterbenz's
    // lemma): the library call is needed only for phases more than a period away.
    const double ax = std::fabs(x);
    double r;
    if (ax < kTwoPi) {
        r = x;
    } else if (ax < 2.0 * kTwoPi) {
        r = std::copysign(ax - kTwoPi, x);
    } else {
        r = std::fmod(x, kTwoPi);
    }
    if (r < 0.0) r = r + kTwoPi;
    return r + (-kPi);
}

}  // namespace rozude::phase
