// The PILT step: validation, the layers' order parameters, the layer coupling, the Euler update
// and the misalignment, with the element-wise passes on the worker pool for large populations.
#include "rozude/phase/pilt.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "rozude/phase/pilt_step.hpp"
#include "rozude/phase/sincos.hpp"
#include "rozude/phase/worker_pool.hpp"

namespace rozude::phase {

namespace {

// L*L of an offsets list of 2^32 or more entries does not fit 64 bits.
__extension__ using Count128 = unsigned __int128;

std::string decimal(Count128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

}  // namespace

Result<PiltShape> validate_pilt_inputs(std::size_t theta_len, std::size_t omega_len,
                                       std::span<const std::uint64_t> offsets, std::size_t k_len,
                                       std::size_t alpha_len, std::size_t zeta_len, double dt) {
    if (offsets.size() < 2)
        return config_error("pilt_tick: offsets must delimit at least one layer");
    const std::uint64_t total = offsets.back();
    if (theta_len != total || omega_len != total) {
        return config_error("pilt_tick: theta (" + std::to_string(theta_len) + ") / omega (" +
                            std::to_string(omega_len) + ") must match offsets total (" +
                            std::to_string(total) + ")");
    }
    bool ordered = offsets[0] == 0;
    for (std::size_t l = 1; ordered && l < offsets.size(); ++l)
        ordered = offsets[l] >= offsets[l - 1];
    if (!ordered) return config_error("pilt_tick: offsets must start at 0 and be non-decreasing");
    const std::size_t layers = offsets.size() - 1;
    const auto pairs = static_cast<Count128>(layers) * layers;
    if (k_len != pairs || alpha_len != pairs || zeta_len != layers) {
        return config_error("pilt_tick: expected k/alpha of length " + decimal(pairs) +
                            " and zeta of length " + std::to_string(layers));
    }
    if (!std::isfinite(dt)) return config_error("pilt_tick: dt must be finite");
    return PiltShape{layers, static_cast<std::size_t>(total)};
}

void layer_coupling_into(std::size_t layers, std::span<const double> k,
                         std::span<const double> alpha, std::span<const double> zeta,
                         double actuation_gain, double pac_gamma, double psi_global,
                         std::span<const double> R_layer, std::span<const double> Psi_layer,
                         std::span<double> drive_sin, std::span<double> drive_cos) {
    const double sin_psi = std::sin(psi_global);
    const double cos_psi = std::cos(psi_global);
    const double g = actuation_gain;
    const double gamma = pac_gamma;
    for (std::size_t i = 0; i < layers; ++i) {
        double sin_acc = 0.0;
        double cos_acc = 0.0;
        for (std::size_t j = 0; j < layers; ++j) {
            const std::size_t e = j * layers + i;
            // The self-weight uses the target's own coherence and no boost; a source layer of
            // coherence R_j is boosted by 1 + gamma (1 - R_j).
            const double w = j == i
                                 ? (k[e] * g) * R_layer[i]
                                 : (((((1.0 - R_layer[j]) * gamma) + 1.0) * g) * k[e]) * R_layer[j];
            const double a = Psi_layer[j] - alpha[e];
            sin_acc = sin_acc + std::sin(a) * w;
            cos_acc = cos_acc + std::cos(a) * w;
        }
        if (zeta[i] == 0.0) {
            drive_sin[i] = sin_acc;
            drive_cos[i] = cos_acc;
        } else {
            drive_sin[i] = (zeta[i] * sin_psi) + sin_acc;
            drive_cos[i] = (cos_psi * zeta[i]) + cos_acc;
        }
    }
}

LayerDrive layer_coupling(std::size_t layers, std::span<const double> k,
                          std::span<const double> alpha, std::span<const double> zeta,
                          double actuation_gain, double pac_gamma, double psi_global,
                          std::span<const double> R_layer, std::span<const double> Psi_layer) {
    LayerDrive drive{std::vector<double>(layers), std::vector<double>(layers)};
    layer_coupling_into(layers, k, alpha, zeta, actuation_gain, pac_gamma, psi_global, R_layer,
                        Psi_layer, drive.drive_sin, drive.drive_cos);
    return drive;
}

Result<PiltTickResult> pilt_tick(std::span<const double> theta, std::span<const double> omega,
                                 std::span<const std::uint64_t> offsets, std::span<const double> k,
                                 std::span<const double> alpha, std::span<const double> zeta,
                                 double dt, double psi_global, double actuation_gain,
                                 double pac_gamma, bool wrap) {
    auto shape = validate_pilt_inputs(theta.size(), omega.size(), offsets, k.size(), alpha.size(),
                                      zeta.size(), dt);
    if (!shape) return shape.failure();
    const std::size_t layers = shape->layers;
    const std::size_t n = shape->oscillators;

    PiltTickResult out;
    // The result vectors are reserved here and zeroed to length later: on the pool by two of its
    // threads while this thread forms the order parameters (page faults included, that is a few
    // milliseconds at 10^6 oscillators that the caller no longer spends).
    out.theta1.reserve(n);
    out.dtheta.reserve(n);
    // Working vectors left uninitialised: their first writes come from the passes, so on the
    // pool the fresh pages are touched by its threads in parallel, not zeroed by the caller.
    // `misalignment` holds 1 - cos(theta1 - psi_global) of every oscillator, formed in the update
    // pass (where the pool shares the work of the library cosine) and summed in order afterwards.
    const auto working = std::make_unique_for_overwrite<double[]>(3 * n);
    const std::span<double> cos_theta(working.get(), n);
    const std::span<double> sin_theta(working.get() + n, n);
    const std::span<double> misalignment(working.get() + 2 * n, n);

    // The pool's chunks: max(ceil(N / T), 512) oscillators, the last one possibly shorter.
    WorkerPool* pool = nullptr;
    std::size_t chunk = n;
    std::size_t chunks = 1;
    if (n >= kPiltPoolThreshold) {
        pool = &worker_pool();
        const std::size_t threads = std::max<std::size_t>(pool->thread_count(), 1);
        chunk = std::max((n + threads - 1) / threads, kPiltMinChunk);
        chunks = (n + chunk - 1) / chunk;
    }

    auto sincos_pass = [&](std::size_t c) noexcept {
        const std::size_t begin = c * chunk;
        const std::size_t end = std::min(begin + chunk, n);
        sincos_into(theta.subspan(begin, end - begin), cos_theta.subspan(begin, end - begin),
                    sin_theta.subspan(begin, end - begin));
    };
    if (pool != nullptr) {
        pool->run(chunks, sincos_pass);
    } else if (n > 0) {
        sincos_pass(0);
    }

    LayerDrive drive;
    auto order_and_drive = [&] {
        out.R_layer.resize(layers);
        out.Psi_layer.resize(layers);
        const OrderSums sums =
            layer_order_parameters(offsets, cos_theta, sin_theta, out.R_layer, out.Psi_layer);
        const OrderParameter global = order_parameter(sums.cos_sum, sums.sin_sum, n);
        out.R_global = global.R;
        out.Psi_r_global = global.Psi;
        drive = layer_coupling(layers, k, alpha, zeta, actuation_gain, pac_gamma, psi_global,
                               out.R_layer, out.Psi_layer);
    };
    // Within the reserved capacity resize neither allocates nor throws.
    auto zero_results = [&](std::size_t task) noexcept {
        (task == 0 ? out.theta1 : out.dtheta).resize(n);
    };
    if (pool != nullptr) {
        const auto zeroing = pool->start(2, zero_results);
        order_and_drive();
    } else {
        zero_results(0);
        zero_results(1);
        order_and_drive();
    }

    const EulerStep step{dt, psi_global, wrap};
    auto update_pass = [&](std::size_t c) noexcept {
        const std::size_t begin = c * chunk;
        const std::size_t end = std::min(begin + chunk, n);
        for_each_layer_segment(
            offsets, begin, end, [&](std::size_t l, std::size_t from, std::size_t to) {
                const double s_l = drive.drive_sin[l];
                const double c_l = drive.drive_cos[l];
                for (std::size_t i = from; i < to; ++i) {
                    const PhaseUpdate u =
                        step.advance(cos_theta[i], sin_theta[i], s_l, c_l, omega[i], theta[i]);
                    out.theta1[i] = u.theta1;
                    out.dtheta[i] = u.rate;
                    misalignment[i] = u.misalignment;
                }
            });
    };
    if (pool != nullptr) {
        pool->run(chunks, update_pass);
    } else if (n > 0) {
        update_pass(0);
    }

    out.V_layer.resize(layers);
    const double v_total = layer_means(offsets, misalignment, out.V_layer);
    out.V_global = n == 0 ? 0.0 : v_total / static_cast<double>(n);
    return out;
}

}  // namespace rozude::phase
