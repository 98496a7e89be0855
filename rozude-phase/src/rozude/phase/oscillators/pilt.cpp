// The PILT step: validation, the layers' order parameters, the layer coupling, the Euler update
// and the misalignment, with the element-wise passes on the worker pool for large populations.
#include "rozude/phase/oscillators/pilt.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/spin.hpp"
#include "rozude/phase/oscillators/pilt_step.hpp"
#include "rozude/phase/oscillators/sincos.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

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

std::uint64_t tick_result_bytes(PiltShape shape) {
    return add_bytes(bytes_of<double>(2 * std::uint64_t{shape.oscillators}),
                     bytes_of<double>(3 * std::uint64_t{shape.layers}));
}

std::uint64_t tick_work_bytes(PiltShape shape) {
    return add_bytes(bytes_of<double>(3 * std::uint64_t{shape.oscillators}),
                     bytes_of<double>(2 * std::uint64_t{shape.layers}));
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

namespace {

// The blocks of one pass: taken in index order by whichever thread asks, each marked finished.
// Threads that the system wakes late or runs slowly take fewer of them, and the caller, which
// forms the sums in index order, finds them finished about in the order it needs them.
class BlockQueue {
public:
    explicit BlockQueue(std::size_t blocks)
        : blocks_(blocks), finished_(std::make_unique<std::atomic<bool>[]>(blocks)) {}

    // Runs work(b) on blocks that nobody has taken until none is left.
    template <class Work>
    void drain(Work&& work) noexcept {
        for (std::size_t b = take(); b < blocks_; b = take()) {
            work(b);
            finished_[b].store(true, std::memory_order_release);
        }
    }

    // Runs consume(b) for every block in index order once it is finished; while the next one is
    // not, the caller works on blocks that nobody has taken rather than wait.
    // `stopped(oscillators)` is asked before each block: once it says so, the queue is closed and
    // the call returns false.
    template <class Work, class Consume, class Stopped>
    bool consume_in_order(Work&& work, Consume&& consume, Stopped&& stopped) noexcept {
        for (std::size_t b = 0; b < blocks_; ++b) {
            if (stopped(kPiltBlock)) {
                close();
                return false;
            }
            for (unsigned spin = 1; !finished_[b].load(std::memory_order_acquire); ++spin) {
                const std::size_t own = take();
                if (own < blocks_) {
                    work(own);
                    finished_[own].store(true, std::memory_order_release);
                } else {
                    // Taken by a thread that is still on it.
                    spin_hint();
                    if (spin % 1024 == 0) std::this_thread::yield();
                }
            }
            consume(b);
        }
        return true;
    }

    // No block is taken any more; those taken are finished by their threads.
    void close() noexcept { next_.store(blocks_, std::memory_order_relaxed); }

private:
    std::size_t take() noexcept { return next_.fetch_add(1, std::memory_order_relaxed); }

    std::size_t blocks_;
    std::unique_ptr<std::atomic<bool>[]> finished_;
    std::atomic<std::size_t> next_{0};
};

// One step as the caller and the pool's threads share it. The threads compute the sines and
// cosines and then, once the caller has formed the drives, the Euler update, both block by block;
// the caller takes blocks too while it waits, and forms every sum in index order as the blocks
// arrive.
class TickWork {
public:
    TickWork(std::span<const double> theta, std::span<const double> omega,
             std::span<const std::uint64_t> offsets, std::size_t n, const EulerStep& step,
             PiltTickResult& out)
        : theta_(theta), omega_(omega), offsets_(offsets), n_(n),
          blocks_((n + kPiltBlock - 1) / kPiltBlock), step_(step), out_(out),
          // Left uninitialised: their first writes come from the passes, so the fresh pages are
          // touched by the threads that fill them. `misalignment` holds 1 - cos(theta1 - psi) of
          // every oscillator, formed in the update (where the threads share the work of the
          // library cosine) and only summed by the caller.
          working_(std::make_unique_for_overwrite<double[]>(3 * n)), cos_theta_(working_.get(), n),
          sin_theta_(working_.get() + n, n), misalignment_(working_.get() + 2 * n, n),
          sincos_(blocks_), update_(blocks_) {
        // Reserved here, zeroed to length by a pool thread (page faults included) while the
        // caller forms the order parameters.
        out_.theta1.reserve(n);
        out_.dtheta.reserve(n);
        // Every vector of L values is allocated before any thread takes part. The layer vectors
        // start as sums from +0.0: R_layer holds the cosine sums until it holds R, Psi_layer the
        // sine sums, V_layer the misalignment sums.
        const std::size_t layers = offsets.size() - 1;
        out_.R_layer.assign(layers, 0.0);
        out_.Psi_layer.assign(layers, 0.0);
        out_.V_layer.assign(layers, 0.0);
        drive_sin_.resize(layers);
        drive_cos_.resize(layers);
    }

    // A pool thread's share: sines and cosines, the zeroing of the results, then the update;
    // nothing more once the caller has stopped the step.
    void help() noexcept {
        sincos_.drain([&](std::size_t b) { sincos_block(b); });
        if (!zero_results([&](std::size_t) { return abandoned_.load(std::memory_order_acquire); }))
            return;
        wait_for_drive();
        update_.drain([&](std::size_t b) { update_block(b); });
    }

    // The caller's share: every sum in index order, and the drives between the two passes.
    // `stop` is polled before each block the caller sums; false when it asked to stop, the step
    // then unfinished and the pool's threads let go.
    bool lead(std::span<const double> k, std::span<const double> alpha,
              std::span<const double> zeta, double actuation_gain, double pac_gamma,
              Interrupt& stop) noexcept {
        const std::size_t layers = offsets_.size() - 1;
        // Asked with the oscillators done since the last question.
        const auto stopped = polling(stop);
        OrderSums all;
        const bool summed = sincos_.consume_in_order(
            [&](std::size_t b) { sincos_block(b); },
            [&](std::size_t b) {
                add_order_sums(offsets_, begin(b), end(b), cos_theta_, sin_theta_, out_.R_layer,
                               out_.Psi_layer, all);
            },
            stopped);
        if (!summed) return abandon();
        layer_order_parameters(offsets_, out_.R_layer, out_.Psi_layer, out_.R_layer,
                               out_.Psi_layer);
        const OrderParameter global = order_parameter(all.cos_sum, all.sin_sum, n_);
        out_.R_global = global.R;
        out_.Psi_r_global = global.Psi;
        layer_coupling_into(layers, k, alpha, zeta, actuation_gain, pac_gamma, step_.psi_global,
                            out_.R_layer, out_.Psi_layer, drive_sin_, drive_cos_);

        if (!zero_results(stopped)) return abandon();
        for (unsigned spin = 1; zeroed_.load(std::memory_order_acquire) < 2; ++spin) {
            spin_hint();
            if (spin % 1024 == 0) {
                if (stopped(1024)) return abandon();
                std::this_thread::yield();
            }
        }
        drive_ready_.store(true, std::memory_order_release);
        drive_ready_.notify_all();

        double v_total = 0.0;
        const bool updated = update_.consume_in_order(
            [&](std::size_t b) { update_block(b); },
            [&](std::size_t b) {
                add_layer_sums(offsets_, begin(b), end(b), misalignment_, out_.V_layer, v_total);
            },
            stopped);
        if (!updated) return abandon();
        layer_means(offsets_, out_.V_layer);
        out_.V_global = n_ == 0 ? 0.0 : v_total / static_cast<double>(n_);
        return true;
    }

private:
    // Lets the pool's threads go when the caller stops the step: no block is taken any more, and
    // a thread that has not zeroed the results skips that, and any waiting for the drives ends.
    // Returns false, the step unfinished.
    bool abandon() noexcept {
        abandoned_.store(true, std::memory_order_release);
        sincos_.close();
        update_.close();
        drive_ready_.store(true, std::memory_order_release);
        drive_ready_.notify_all();
        return false;
    }

    std::size_t begin(std::size_t b) const { return b * kPiltBlock; }
    std::size_t end(std::size_t b) const { return std::min(begin(b) + kPiltBlock, n_); }

    void sincos_block(std::size_t b) noexcept {
        const std::size_t from = begin(b);
        const std::size_t count = end(b) - from;
        sincos_into(theta_.subspan(from, count), cos_theta_.subspan(from, count),
                    sin_theta_.subspan(from, count));
    }

    // The new phases and rates of the block, then their misalignment terms in a loop of their
    // own (a loop of library calls alone keeps the update's values in registers).
    void update_block(std::size_t b) noexcept {
        double* const theta1 = out_.theta1.data();
        double* const dtheta = out_.dtheta.data();
        for_each_layer_segment(
            offsets_, begin(b), end(b), [&](std::size_t l, std::size_t from, std::size_t to) {
                const double s_l = drive_sin_[l];
                const double c_l = drive_cos_[l];
                for (std::size_t i = from; i < to; ++i) {
                    const PhaseStep u =
                        step_.step(cos_theta_[i], sin_theta_[i], s_l, c_l, omega_[i], theta_[i]);
                    theta1[i] = u.theta1;
                    dtheta[i] = u.rate;
                }
            });
        for (std::size_t i = begin(b); i < end(b); ++i) {
            misalignment_[i] = step_.misalignment(theta1[i]);
        }
    }

    // Zeroes theta1 and dtheta to length N, each by the first thread to come for it, a block at a
    // time with `stopped(oscillators)` asked before each block; false once it says so. Their room
    // is reserved, so nothing here allocates or throws.
    template <class Stopped>
    bool zero_results(Stopped&& stopped) noexcept {
        for (unsigned task = zeroing_.fetch_add(1, std::memory_order_relaxed); task < 2;
             task = zeroing_.fetch_add(1, std::memory_order_relaxed)) {
            if (!resize_in_blocks(task == 0 ? out_.theta1 : out_.dtheta, n_, stopped)) return false;
            zeroed_.fetch_add(1, std::memory_order_release);
        }
        return true;
    }

    // The caller forms the drives in about the time the order sums take: the pool's threads
    // spin that long (a sleep and a wake-up would cost as much again), then sleep.
    void wait_for_drive() noexcept {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        for (unsigned spin = 1; !drive_ready_.load(std::memory_order_acquire); ++spin) {
            spin_hint();
            if (spin % 64 == 0 && std::chrono::steady_clock::now() > give_up) {
                drive_ready_.wait(false, std::memory_order_acquire);
            }
        }
    }

    std::span<const double> theta_;
    std::span<const double> omega_;
    std::span<const std::uint64_t> offsets_;
    std::size_t n_;
    std::size_t blocks_;
    EulerStep step_;
    PiltTickResult& out_;
    std::unique_ptr<double[]> working_;
    std::span<double> cos_theta_;
    std::span<double> sin_theta_;
    std::span<double> misalignment_;
    std::vector<double> drive_sin_;
    std::vector<double> drive_cos_;
    BlockQueue sincos_;
    BlockQueue update_;
    std::atomic<unsigned> zeroing_{0};
    std::atomic<unsigned> zeroed_{0};
    std::atomic<bool> drive_ready_{false};
    std::atomic<bool> abandoned_{false};
};

// Set while this thread leads a step on the pool. A step that a signal handler starts from one of
// its polls then runs without the pool (which is busy with the outer step) and gives the same
// result.
thread_local bool leading_a_pass = false;

struct LeadingAPass {
    LeadingAPass() { leading_a_pass = true; }
    ~LeadingAPass() { leading_a_pass = false; }
    LeadingAPass(const LeadingAPass&) = delete;
    LeadingAPass& operator=(const LeadingAPass&) = delete;
};

}  // namespace

Result<PiltTickResult> pilt_tick(std::span<const double> theta, std::span<const double> omega,
                                 std::span<const std::uint64_t> offsets, std::span<const double> k,
                                 std::span<const double> alpha, std::span<const double> zeta,
                                 double dt, double psi_global, double actuation_gain,
                                 double pac_gamma, bool wrap, Interrupt& stop) {
    auto shape = validate_pilt_inputs(theta.size(), omega.size(), offsets, k.size(), alpha.size(),
                                      zeta.size(), dt);
    if (!shape) return shape.failure();
    const std::size_t n = shape->oscillators;
    const std::uint64_t results = tick_result_bytes(*shape);
    const std::uint64_t working = tick_work_bytes(*shape);
    const auto too_large = [n] {
        return "pilt_tick: a step of " + std::to_string(n) +
               " oscillators cannot be held in memory";
    };
    refuse_unless_available(add_bytes(results, working), too_large);
    charge_or_refuse(results, too_large);
    const ScopedCharge held_while_stepping(working, too_large);

    PiltTickResult out;
    TickWork work(theta, omega, offsets, n, EulerStep{dt, psi_global, wrap}, out);
    // From 4096 oscillators on, T - 1 of the pool's T threads help the caller, so that T threads
    // work in all (the caller never idles: it sums, or takes blocks).
    std::size_t helpers = 0;
    WorkerPool* pool = nullptr;
    if (n >= kPiltPoolThreshold && !leading_a_pass) {
        pool = &worker_pool();
        helpers = std::max<std::size_t>(pool->thread_count(), 1) - 1;
    }
    auto help = [&](std::size_t) noexcept { work.help(); };
    bool finished;
    if (pool != nullptr && helpers > 0) {
        const LeadingAPass leading;
        const auto pass = pool->start(helpers, help, helpers);
        finished = work.lead(k, alpha, zeta, actuation_gain, pac_gamma, stop);
    } else {
        finished = work.lead(k, alpha, zeta, actuation_gain, pac_gamma, stop);
    }
    if (!finished) return interrupted();
    return out;
}

}  // namespace rozude::phase
