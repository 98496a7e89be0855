// The design scan: random design points drawn uniformly from half-open ranges of major radius,
// field and current, kept when their safety factor is at least 3, and evaluated with the default
// caps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/design/design_point.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::design {

// The sampled box: R in [2, 9) m, B in [4, 12) T, Ip in [5, 25) MA.
inline constexpr double kScanRMin = 2.0, kScanRMax = 9.0;
inline constexpr double kScanBMin = 4.0, kScanBMax = 12.0;
inline constexpr double kScanIpMin = 5.0, kScanIpMax = 25.0;
// Attempts per requested point before the scan gives up; about half the attempts pass.
inline constexpr std::uint64_t kScanAttemptsPerSample = 10;

// The cylindrical safety factor 10 a^2 B / (R Ip) at aspect ratio 3, in its written grouping.
inline double scan_safety_factor(double r_m, double b_t, double ip_ma) {
    const double a = r_m / 3.0;
    const double q = (((a * 5.0) * a) * b_t) / (r_m * ip_ma);
    return q + q;
}

// "a design scan of N samples cannot be held in memory".
std::string design_scan_refusal(std::uint64_t n_samples);

// Room for n points, reserved before the first draw; a count whose points cannot be held in memory
// throws AllocationFailure (design_scan_refusal).
std::vector<DesignPoint> reserve_design_points(std::uint64_t n_samples);

// Up to n_samples accepted points from `gen`, in the order drawn; stops after n_samples
// acceptances or 10 n_samples attempts. Each attempt draws R, B and Ip in this order.
template <class Gen>
Result<std::vector<DesignPoint>> design_scan(Gen& gen, std::uint64_t n_samples,
                                             Interrupt& stop = Interrupt::never()) {
    std::vector<DesignPoint> points = reserve_design_points(n_samples);
    if (n_samples == 0) return points;
    // The reserve above already bounds n_samples far below 2^64 / 10; the product is checked all
    // the same, so the bound never wraps to a small count.
    const std::uint64_t max_attempts =
        checked_mul(n_samples, kScanAttemptsPerSample).value_or(SIZE_MAX);
    for (std::uint64_t attempt = 0; attempt < max_attempts && points.size() < n_samples;
         ++attempt) {
        if (stop.poll(16)) return interrupted();
        const double r = random::uniform_range(gen, kScanRMin, kScanRMax);
        const double b = random::uniform_range(gen, kScanBMin, kScanBMax);
        const double ip = random::uniform_range(gen, kScanIpMin, kScanIpMax);
        if (scan_safety_factor(r, b, ip) < 3.0) continue;
        points.push_back(evaluate_design(r, b, ip, kDivertorFluxCapMwM2, kZeffCap, kHtsPeakCapT));
    }
    return points;
}

// The scan on the calling thread's generator (keyed by the operating system on the thread's
// first use; an Io error when that fails).
Result<std::vector<DesignPoint>> run_design_scan(std::uint64_t n_samples,
                                                 Interrupt& stop = Interrupt::never());

}  // namespace rozude::design
