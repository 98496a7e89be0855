// Batched in-place complex transforms of small arrays stored interleaved (element k of every
// array side by side), on FFTW plans from the process's cache (fft_plan.hpp).
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

#include "rozude/math/fft_plan.hpp"

namespace rozude::math {

enum class BatchDirection { Forward, Inverse };

// Where a plan may run: on any array (Unaligned), or only on the start of an AlignedBuffer
// (Aligned), which lets FFTW use its vector codelets, several times faster on small transforms.
enum class BatchMemory { Unaligned, Aligned };

// Complex values on memory aligned as FFTW's vector codelets want it, for Aligned plans. The
// values are not initialised.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    explicit AlignedBuffer(std::size_t count);  // std::bad_alloc when it cannot be had
    std::complex<double>* data() const { return data_.get(); }
    std::size_t size() const { return size_; }

private:
    struct Free {
        void operator()(std::complex<double>* p) const;
    };
    std::unique_ptr<std::complex<double>, Free> data_;
    std::size_t size_ = 0;
};

// `count` complex arrays of shape (n0, n1) stored interleaved: element (m, k) of array b at
// data[(m * n1 + k) * count + b]. n1 = 1 gives `count` one-dimensional transforms of length n0
// (lanes along the first axis of a row-major (n0, count) block). The transforms are unscaled:
// Forward is sum x exp(-2 pi i ...), Inverse the same with +i and no 1/n.
//
// Plans are made with FFTW_ESTIMATE, so the algorithm, and with it every bit of a result, depends
// only on the layout, the direction and the memory kind, never on timing; an Unaligned plan
// (FFTW_UNALIGNED) not on the address of the data either, and an Aligned plan runs only on
// AlignedBuffer starts, whose alignment it was planned for. Planning runs under one lock; running a
// plan takes none, so threads may share a plan.
class FftBatchPlan {
public:
    FftBatchPlan() = default;
    // Finds or makes the plan of this layout. Sizes beyond the planner's int range throw
    // std::length_error; a layout with a zero size gives a plan that does nothing. A plan whose
    // planning or runs cannot be held in memory throws AllocationFailure ("an FFT plan of C
    // N0 x N1 transforms (B bytes) cannot be held in memory") before FFTW is called.
    FftBatchPlan(std::size_t n0, std::size_t n1, std::size_t count, BatchDirection direction,
                 BatchMemory memory = BatchMemory::Unaligned);

    // Transforms the data in place; `data` holds n0 * n1 * count values (for an Aligned plan, the
    // start of an AlignedBuffer: another address throws std::invalid_argument).
    void run(std::complex<double>* data) const;

    std::size_t n0() const { return n0_; }
    std::size_t n1() const { return n1_; }
    std::size_t count() const { return count_; }

private:
    SharedPlan plan_;  // shared with the process's cache; none for an empty layout
    std::size_t n0_ = 0;
    std::size_t n1_ = 0;
    std::size_t count_ = 0;
    bool aligned_ = false;
};

}  // namespace rozude::math
