// The design scan on the calling thread's generator, and the up-front reserve of its points.
#include "rozude/design/design_scan.hpp"

#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/random/chacha.hpp"

namespace rozude::design {

std::string design_scan_refusal(std::uint64_t n_samples) {
    return "a design scan of " + std::to_string(n_samples) + " samples cannot be held in memory";
}

std::vector<DesignPoint> reserve_design_points(std::uint64_t n_samples) {
    std::vector<DesignPoint> points;
    reserve_or_refuse(points, n_samples, [&] { return design_scan_refusal(n_samples); });
    return points;
}

Result<std::vector<DesignPoint>> run_design_scan(std::uint64_t n_samples, Interrupt& stop) {
    auto generator = random::thread_generator();
    if (!generator) return std::move(generator).failure();
    return design_scan(**generator, n_samples, stop);
}

}  // namespace rozude::design
