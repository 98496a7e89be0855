// Batched in-place complex transforms on FFTW plans from the process's cache: one plan per
// interleaved layout and direction, made with FFTW_ESTIMATE so that results never depend on timing.
#include "rozude/math/fft_batch.hpp"

#include <fftw3.h>

#include <limits>
#include <new>
#include <stdexcept>

#include "rozude/math/fft_plan.hpp"

namespace rozude::math {

AlignedBuffer::AlignedBuffer(std::size_t count) : size_(count) {
    if (count == 0) return;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(fftw_complex))
        throw std::bad_alloc();
    // The caller charges the values; FFTW's allocation is never refused.
    fftw_complex* raw = nullptr;
    {
        const CountOnly counted;
        raw = fftw_alloc_complex(count);
    }
    if (raw == nullptr) throw std::bad_alloc();
    data_.reset(reinterpret_cast<std::complex<double>*>(raw));
}

void AlignedBuffer::Free::operator()(std::complex<double>* p) const { fftw_free(p); }

FftBatchPlan::FftBatchPlan(std::size_t n0, std::size_t n1, std::size_t count,
                           BatchDirection direction, BatchMemory memory)
    : n0_(n0), n1_(n1), count_(count), aligned_(memory == BatchMemory::Aligned) {
    if (n0 == 0 || n1 == 0 || count == 0) return;
    constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
    if (n0 > kMax || n1 > kMax || count > kMax || n0 * n1 > kMax / count)
        throw std::length_error("FFT batch exceeds the planner's range");
    const int sign = direction == BatchDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    // Planning with FFTW_ESTIMATE does not touch the array. The unaligned in-place plan then runs
    // on any array of this layout; the aligned one on arrays aligned as fftw_malloc's.
    plan_ = PlanCache::process().plan(
        {PlanKey::Kind::Batch, n0, n1, count, sign, aligned_}, [&](void* buffer) {
            auto* data = static_cast<fftw_complex*>(buffer);
            const int dims[2] = {static_cast<int>(n0), static_cast<int>(n1)};
            const int stride = static_cast<int>(count);
            return static_cast<void*>(fftw_plan_many_dft(2, dims, stride, data, nullptr, stride, 1,
                                                         data, nullptr, stride, 1, sign,
                                                         FFTW_ESTIMATE | FFTW_UNALIGNED));
        });
}

void FftBatchPlan::run(std::complex<double>* data) const {
    if (plan_.get() == nullptr) return;
    auto* raw = reinterpret_cast<fftw_complex*>(data);
    // An aligned plan may use vector loads that need the alignment it was planned for.
    if (aligned_ && fftw_alignment_of(reinterpret_cast<double*>(raw)) != 0)
        throw std::invalid_argument("aligned FFT plan run on unaligned data");
    const RunScope counted;
    fftw_execute_dft(static_cast<fftw_plan>(plan_.get()), raw, raw);
}

}  // namespace rozude::math
