// The Kuramoto step and run: the serial order parameter, the update of one oscillator, the
// serial run on two exchanged phase buffers and the threaded run with parity slots.
#include "rozude/phase/oscillators/kuramoto.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/phase/oscillators/pilt_run.hpp"
#include "rozude/phase/oscillators/pilt_step.hpp"
#include "rozude/phase/oscillators/sincos.hpp"
#include "rozude/phase/parallel/thread_team.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

namespace rozude::phase {

namespace {

Result<std::size_t> validate(const char* entry, std::size_t theta_len, std::size_t omega_len,
                             double dt) {
    if (theta_len != omega_len) {
        return config_error(std::string(entry) + ": theta (" + std::to_string(theta_len) +
                            ") and omega (" + std::to_string(omega_len) + ") length mismatch");
    }
    if (!std::isfinite(dt)) return config_error(std::string(entry) + ": dt must be finite");
    return theta_len;
}

// The serial order parameter: both sums from -0.0 in index order, fed a range at a time.
struct MeanField {
    double x_sum = -0.0;
    double y_sum = -0.0;

    void add(std::span<const double> cos_theta, std::span<const double> sin_theta) {
        for (std::size_t i = 0; i < cos_theta.size(); ++i) {
            x_sum = x_sum + cos_theta[i];
            y_sum = y_sum + sin_theta[i];
        }
    }

    // R and Psi_r of n oscillators whose cosines and sines were added.
    OrderParameter of(std::size_t n) const {
        if (n == 0) return {};
        const double x = x_sum / static_cast<double>(n);
        const double y = y_sum / static_cast<double>(n);
        return {std::sqrt(x * x + y * y), std::atan2(y, x)};
    }
};

// Oscillators per block of a serial step's two passes, between which the step polls `stop`.
constexpr std::size_t kStepBlock = std::size_t{1} << 14;

// The update of one oscillator from the cosine c and sine s of its phase, for a given order
// parameter: d = (sA c - cA s) kR + omega, plus (c sP - s cP) zeta unless zeta is zero (a NaN
// zeta is added); theta' = theta + dt d, folded when the run wraps.
struct KuramotoUpdate {
    double s_a, c_a, s_p, c_p, k_r, zeta, dt;
    bool wrap;

    KuramotoUpdate(const KuramotoParams& p, OrderParameter op, double sin_psi, double cos_psi)
        : s_a(std::sin(op.Psi - p.alpha)), c_a(std::cos(op.Psi - p.alpha)), s_p(sin_psi),
          c_p(cos_psi), k_r(p.k * op.R), zeta(p.zeta), dt(p.dt), wrap(p.wrap) {}

    double rate(double c, double s, double omega) const {
        double d = (s_a * c - c_a * s) * k_r + omega;
        if (zeta != 0.0) d = d + (c * s_p - s * c_p) * zeta;
        return d;
    }
    double advance(double theta, double d) const {
        const double t = theta + dt * d;
        return wrap ? wrap_phase(t) : t;
    }
};

// One serial step from `theta` into `next` (and the rates into `rates` when given), with the
// cosine and sine buffers of length N: the cosines, sines and their sums, then the update, each
// pass a block at a time with `stop` polled between blocks. Returns the order parameter of
// `theta`, or nothing when `stop` asked to stop.
std::optional<OrderParameter> serial_step(std::span<const double> theta,
                                          std::span<const double> omega, const KuramotoParams& p,
                                          std::span<double> cos_theta, std::span<double> sin_theta,
                                          std::span<double> next, std::span<double> rates,
                                          Interrupt& stop) {
    const std::size_t n = theta.size();
    MeanField sums;
    const bool summed = for_each_block(n, kStepBlock, stop, [&](std::size_t from, std::size_t to) {
        const std::size_t count = to - from;
        sincos_into(theta.subspan(from, count), cos_theta.subspan(from, count),
                    sin_theta.subspan(from, count));
        sums.add(cos_theta.subspan(from, count), sin_theta.subspan(from, count));
    });
    if (!summed) return std::nullopt;
    const OrderParameter op = sums.of(n);
    const KuramotoUpdate update(p, op, std::sin(p.psi), std::cos(p.psi));
    const bool updated = for_each_block(n, kStepBlock, stop, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            const double d = update.rate(cos_theta[i], sin_theta[i], omega[i]);
            if (!rates.empty()) rates[i] = d;
            next[i] = update.advance(theta[i], d);
        }
    });
    if (!updated) return std::nullopt;
    return op;
}

// The phases (the result) are charged to the call, the three work arrays while the run lasts.
Result<KuramotoRunResult> serial_run(std::span<const double> theta, std::span<const double> omega,
                                     std::uint64_t n_steps, const KuramotoParams& p,
                                     KuramotoRunResult out, Interrupt& stop) {
    const std::size_t n = theta.size();
    std::vector<double> current;
    reserve_or_refuse(current, n, [&] { return run_refusal("kuramoto_run", n, n_steps); });
    current.assign(theta.begin(), theta.end());
    const ScopedCharge held_while_running(bytes_of<double>(3 * std::uint64_t{n}),
                                          [&] { return run_refusal("kuramoto_run", n, n_steps); });
    std::vector<double> next(n), cos_theta(n), sin_theta(n);
    for (std::uint64_t s = 0; s < n_steps; ++s) {
        // A step of no oscillators still counts as work, so an endless empty run stops too.
        if (stop.poll(1)) return interrupted();
        const auto op =
            serial_step(current, omega, p, cos_theta, sin_theta, next, std::span<double>(), stop);
        if (!op) return interrupted();
        out.R_hist[s] = op->R;
        out.Psi_r_hist[s] = op->Psi;
        std::swap(current, next);
    }
    out.theta_final = std::move(current);
    return out;
}

struct SharedRun {
    std::span<const double> omega;
    std::uint64_t n_steps;
    const KuramotoParams& params;
    std::size_t n, chunk, workers;
    std::vector<double>& phase;
    std::vector<double> cos_slot, sin_slot;  // 2W each: slots 0..W-1 for even steps, W..2W-1 odd
    KuramotoRunResult& out;
};

struct WorkerScratch {
    std::vector<double> cos_theta, sin_theta;
    explicit WorkerScratch(std::size_t length) : cos_theta(length), sin_theta(length) {}
};

void kuramoto_worker(SharedRun& run, WorkerScratch& own, std::size_t w, Team& team) {
    const std::size_t begin = w * run.chunk;
    const std::size_t end = std::min(begin + run.chunk, run.n);
    const std::size_t length = end - begin;
    const std::size_t workers = run.workers;
    const double n_all = static_cast<double>(run.n);
    const double sin_psi = std::sin(run.params.psi);
    const double cos_psi = std::cos(run.params.psi);
    double* const phase = run.phase.data() + begin;
    const double* const omega = run.omega.data() + begin;

    for (std::uint64_t s = 0; s < run.n_steps; ++s) {
        const std::size_t p = s % 2 == 0 ? 0 : workers;
        sincos_into(std::span<const double>(phase, length), own.cos_theta, own.sin_theta);
        double x_part = -0.0;
        double y_part = -0.0;
        for (std::size_t j = 0; j < length; ++j) {
            x_part = x_part + own.cos_theta[j];
            y_part = y_part + own.sin_theta[j];
        }
        run.cos_slot[p + w] = x_part;
        run.sin_slot[p + w] = y_part;
        if (!team.sync()) return;

        double x_sum = 0.0;
        double y_sum = 0.0;
        for (std::size_t v = 0; v < workers; ++v) {
            x_sum = x_sum + run.cos_slot[p + v];
            y_sum = y_sum + run.sin_slot[p + v];
        }
        const double x = x_sum / n_all;
        const double y = y_sum / n_all;
        const OrderParameter op{std::sqrt(x * x + y * y), std::atan2(y, x)};
        if (w == 0) {
            run.out.R_hist[s] = op.R;
            run.out.Psi_r_hist[s] = op.Psi;
        }
        const KuramotoUpdate update(run.params, op, sin_psi, cos_psi);
        for (std::size_t j = 0; j < length; ++j) {
            phase[j] =
                update.advance(phase[j], update.rate(own.cos_theta[j], own.sin_theta[j], omega[j]));
        }
    }
}

}  // namespace

Result<KuramotoStepResult> kuramoto_step(std::span<const double> theta,
                                         std::span<const double> omega,
                                         const KuramotoParams& params, Interrupt& stop) {
    auto n = validate("kuramoto_step", theta.size(), omega.size(), params.dt);
    if (!n) return n.failure();
    // The new phases and rates, charged to the call; the cosines and sines while the step lasts.
    const auto too_large = [&] {
        return "kuramoto_step: a step of " + std::to_string(*n) +
               " oscillators cannot be held in memory";
    };
    const std::uint64_t pair = bytes_of<double>(2 * std::uint64_t{*n});
    refuse_unless_available(add_bytes(pair, pair), too_large);
    charge_or_refuse(pair, too_large);
    const ScopedCharge held_while_stepping(pair, too_large);
    KuramotoStepResult out;
    std::vector<double> cos_theta, sin_theta;
    if (!resize_in_blocks(out.theta1, *n, stop) || !resize_in_blocks(out.dtheta, *n, stop) ||
        !resize_in_blocks(cos_theta, *n, stop) || !resize_in_blocks(sin_theta, *n, stop)) {
        return interrupted();
    }
    const auto op =
        serial_step(theta, omega, params, cos_theta, sin_theta, out.theta1, out.dtheta, stop);
    if (!op) return interrupted();
    out.R = op->R;
    out.Psi_r = op->Psi;
    return out;
}

Result<KuramotoRunResult> kuramoto_run(std::span<const double> theta, std::span<const double> omega,
                                       std::uint64_t n_steps, const KuramotoParams& params,
                                       Interrupt& stop) {
    auto valid = validate("kuramoto_run", theta.size(), omega.size(), params.dt);
    if (!valid) return valid.failure();
    const std::size_t n = *valid;
    const std::size_t threads = pool_thread_count();

    // Beside the histories: the final phases and three work arrays of N (the threaded run's
    // workers hold two between them, and two sums each).
    check_run_size(n_steps, 2, bytes_of<double>(4 * std::uint64_t{n}), n, "kuramoto_run");
    KuramotoRunResult out;
    if (!zeroed_history(out.R_hist, n_steps, 1, "kuramoto_run", stop) ||
        !zeroed_history(out.Psi_r_hist, n_steps, 1, "kuramoto_run", stop)) {
        return interrupted();
    }
    if (n < kKuramotoThreadThreshold || threads < 2) {
        return serial_run(theta, omega, n_steps, params, std::move(out), stop);
    }

    // Chunks of ceil(N / T) oscillators, W = ceil(N / chunk) <= T workers.
    const std::size_t chunk = (n + threads - 1) / threads;
    const std::size_t workers = (n + chunk - 1) / chunk;
    reserve_or_refuse(out.theta_final, n, [&] { return run_refusal("kuramoto_run", n, n_steps); });
    out.theta_final.assign(theta.begin(), theta.end());
    const ScopedCharge held_while_running(
        add_bytes(bytes_of<double>(2 * std::uint64_t{n}), bytes_of<double>(4 * workers)),
        [&] { return run_refusal("kuramoto_run", n, n_steps); });
    SharedRun run{omega,
                  n_steps,
                  params,
                  n,
                  chunk,
                  workers,
                  out.theta_final,
                  std::vector<double>(2 * workers),
                  std::vector<double>(2 * workers),
                  out};
    std::vector<WorkerScratch> scratch;
    scratch.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) scratch.emplace_back(std::min(chunk, n - w * chunk));

    const TeamReport report = run_team(
        workers, [&](std::size_t w, Team& team) { kuramoto_worker(run, scratch[w], w, team); },
        stop);
    if (report.end == TeamEnd::Failed) std::rethrow_exception(report.failure);
    if (stop.stopped()) return interrupted();
    if (report.end == TeamEnd::NotStarted) {
        throw AllocationFailure(report.not_held
                                    ? "kuramoto_run: a team of " + std::to_string(workers) +
                                          " worker threads cannot be held in memory"
                                    : "kuramoto_run: the system refused to start " +
                                          std::to_string(workers) + " worker threads");
    }
    return out;
}

}  // namespace rozude::phase
