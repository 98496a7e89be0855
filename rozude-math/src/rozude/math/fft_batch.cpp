// Batched in-place complex transforms on cached FFTW plans: one plan per interleaved layout and
// direction, made with FFTW_ESTIMATE so that results never depend on timing.
#include "rozude/math/fft_batch.hpp"

#include <fftw3.h>

#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>

#include "rozude/math/fft.hpp"

namespace rozude::math {

namespace {

using Key = std::tuple<std::size_t, std::size_t, std::size_t, BatchDirection, BatchMemory>;

// Plans live until the process ends and are shared by every caller; they are made under the
// process-wide planner lock, which also guards this cache.
class BatchPlanCache {
public:
    fftw_plan plan(std::size_t n0, std::size_t n1, std::size_t count, BatchDirection direction,
                   BatchMemory memory) {
        std::lock_guard<std::mutex> lock(fftw_planner_mutex());
        const Key key{n0, n1, count, direction, memory};
        auto found = plans_.find(key);
        if (found != plans_.end()) return found->second;

        constexpr auto kMax = static_cast<std::size_t>(std::numeric_limits<int>::max());
        if (n0 > kMax || n1 > kMax || count > kMax || n0 * n1 > kMax / count)
            throw std::length_error("FFT batch exceeds the planner's range");
        const std::size_t total = n0 * n1 * count;
        // Planning with FFTW_ESTIMATE does not touch the array. The unaligned in-place plan then
        // runs on any array of this layout; the aligned one on arrays aligned as fftw_malloc's.
        fftw_complex* buffer = fftw_alloc_complex(total);
        if (buffer == nullptr) throw std::bad_alloc();
        const int dims[2] = {static_cast<int>(n0), static_cast<int>(n1)};
        const int stride = static_cast<int>(count);
        const int sign = direction == BatchDirection::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
        fftw_plan made =
            fftw_plan_many_dft(2, dims, static_cast<int>(count), buffer, nullptr, stride, 1, buffer,
                               nullptr, stride, 1, sign, FFTW_ESTIMATE | FFTW_UNALIGNED);
        fftw_free(buffer);
        if (made == nullptr) throw std::runtime_error("FFTW could not plan a batched transform");
        plans_.emplace(key, made);
        return made;
    }

private:
    std::map<Key, fftw_plan> plans_;
};

BatchPlanCache& batch_plan_cache() {
    static BatchPlanCache cache;
    return cache;
}

}  // namespace

AlignedBuffer::AlignedBuffer(std::size_t count) : size_(count) {
    if (count == 0) return;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(fftw_complex))
        throw std::bad_alloc();
    auto* raw = fftw_alloc_complex(count);
    if (raw == nullptr) throw std::bad_alloc();
    data_.reset(reinterpret_cast<std::complex<double>*>(raw));
}

void AlignedBuffer::Free::operator()(std::complex<double>* p) const { fftw_free(p); }

FftBatchPlan::FftBatchPlan(std::size_t n0, std::size_t n1, std::size_t count,
                           BatchDirection direction, BatchMemory memory)
    : n0_(n0), n1_(n1), count_(count), aligned_(memory == BatchMemory::Aligned) {
    if (n0 == 0 || n1 == 0 || count == 0) return;
    plan_ = batch_plan_cache().plan(n0, n1, count, direction, memory);
}

void FftBatchPlan::run(std::complex<double>* data) const {
    if (plan_ == nullptr) return;
    auto* raw = reinterpret_cast<fftw_complex*>(data);
    // An aligned plan may use vector loads that need the alignment it was planned for.
    if (aligned_ && fftw_alignment_of(reinterpret_cast<double*>(raw)) != 0)
        throw std::invalid_argument("aligned FFT plan run on unaligned data");
    fftw_execute_dft(static_cast<fftw_plan>(plan_), raw, raw);
}

}  // namespace rozude::math
