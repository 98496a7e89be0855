// Batched in-place complex transforms of small arrays stored interleaved (element k of every
// array side by side), on FFTW plans made once per layout and kept for the process.
#pragma once

#include <complex>
#include <cstddef>

namespace rozude::math {

enum class BatchDirection { Forward, Inverse };

// `count` complex arrays of shape (n0, n1) stored interleaved: element (m, k) of array b at
// data[(m * n1 + k) * count + b]. n1 = 1 gives `count` one-dimensional transforms of length n0
// (lanes along the first axis of a row-major (n0, count) block). The transforms are unscaled:
// Forward is sum x exp(-2 pi i ...), Inverse the same with +i and no 1/n.
//
// Plans are made with FFTW_ESTIMATE and FFTW_UNALIGNED, so the algorithm, and with it every bit of
// a result, depends only on the layout and the direction, never on timing or on the address of
// the data. Planning runs under one lock; running a plan takes none, so threads may share a plan.
class FftBatchPlan {
public:
    FftBatchPlan() = default;
    // Finds or makes the plan of this layout. Sizes beyond the planner's int range throw
    // std::length_error; a layout with a zero size gives a plan that does nothing.
    FftBatchPlan(std::size_t n0, std::size_t n1, std::size_t count, BatchDirection direction);

    // Transforms the data in place; `data` holds n0 * n1 * count values.
    void run(std::complex<double>* data) const;

    std::size_t n0() const { return n0_; }
    std::size_t n1() const { return n1_; }
    std::size_t count() const { return count_; }

private:
    void* plan_ = nullptr;  // fftw_plan owned by the process-wide cache; null for an empty layout
    std::size_t n0_ = 0;
    std::size_t n1_ = 0;
    std::size_t count_ = 0;
};

}  // namespace rozude::math
