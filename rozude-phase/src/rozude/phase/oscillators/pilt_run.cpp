// The PILT run driver: the serial path of chained steps and the threaded path of W workers that
// meet at a barrier twice per step.
#include "rozude/phase/oscillators/pilt_run.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <string>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/phase/oscillators/pilt.hpp"
#include "rozude/phase/oscillators/pilt_step.hpp"
#include "rozude/phase/oscillators/sincos.hpp"
#include "rozude/phase/parallel/thread_team.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

namespace rozude::phase {

namespace {

// Builds the refusal text for histories too large to hold; columns is the count of values per
// step, so check_run_size names all the histories of a run together and zeroed_history names one
// of them.
std::string histories_text(std::uint64_t rows, std::uint64_t columns, const char* what) {
    return std::string(what) + ": histories of " + std::to_string(rows) + " steps x " +
           std::to_string(columns) + " values cannot be held in memory";
}

}  // namespace

std::string run_refusal(const char* what, std::size_t oscillators, std::uint64_t steps) {
    return std::string(what) + ": a run of " + std::to_string(oscillators) + " oscillators over " +
           std::to_string(steps) + " steps cannot be held in memory";
}

void check_run_size(std::uint64_t rows, std::uint64_t columns, std::uint64_t others,
                    std::size_t oscillators, const char* what) {
    // An overflowing rows x columns product becomes SIZE_MAX rather than wrapping around to a
    // small count.
    const std::uint64_t histories = bytes_of<double>(checked_mul(rows, columns).value_or(SIZE_MAX));
    // The histories are tested alone first, so a run refused for its histories alone gets the
    // histories text; only a run whose histories fit but whose histories plus `others` do not gets
    // the run text.
    refuse_unless_available(histories, [&] { return histories_text(rows, columns, what); });
    refuse_unless_available(add_bytes(histories, others),
                            [&] { return run_refusal(what, oscillators, rows); });
}

bool zeroed_history(std::vector<double>& history, std::uint64_t rows, std::size_t columns,
                    const char* what, Interrupt& stop) {
    // Saturated on overflow, as in check_run_size, so a product that does not fit is not reserved
    // as a wrapped small count.
    const std::uint64_t count = checked_mul(rows, columns).value_or(SIZE_MAX);
    reserve_or_refuse(history, count, [&] { return histories_text(rows, columns, what); });
    // False means `stop` asked to stop while the zeros were being written; the room already
    // reserved stays with the vector.
    return resize_in_blocks(history, static_cast<std::size_t>(count), stop);
}

namespace {

// The run's inputs besides theta, shared by reference between the serial path and every worker;
// the spans point at the caller's data, which must outlive the run.
struct RunInputs {
    std::span<const double> omega;
    std::span<const std::uint64_t> offsets;
    std::span<const double> k;
    std::span<const double> alpha;
    std::span<const double> zeta;
    std::uint64_t n_steps;
    double dt;
    double psi_global;
    double actuation_gain;
    double pac_gamma;
    bool wrap;
};

// Writes `row` as row i of a row-major history, at i * row.size(); with L = 3 and i = 2 that is
// elements 6 to 8. The history must already hold at least (i + 1) * row.size() values, as the
// zeroed histories of n_steps x L do.
void copy_row(const std::vector<double>& row, std::vector<double>& history, std::uint64_t i) {
    std::copy(row.begin(), row.end(),
              history.begin() + static_cast<std::ptrdiff_t>(i * row.size()));
}

// The final phases, charged to the call and copied from theta.
void start_phases(std::span<const double> theta, std::uint64_t steps, std::vector<double>& phases) {
    // The N phases stay charged for the whole run; only each step's results are given back.
    reserve_or_refuse(phases, theta.size(),
                      [&] { return run_refusal("pilt_run", theta.size(), steps); });
    phases.assign(theta.begin(), theta.end());
}

// n_steps chained steps, each one pilt_tick on the phases the last one left. A step's results
// replace the phases, and what it freed (the former phases, its rates and layer vectors, as much
// as its results took) goes back to the call, so that its charges do not pile up.
Result<PiltRunResult> serial_run(std::span<const double> theta, const RunInputs& in,
                                 PiltRunResult out, Interrupt& stop) {
    start_phases(theta, in.n_steps, out.theta_final);
    // L is offsets.size() - 1, at least 1 once validation has passed; the byte count is the same
    // for every step, so it is taken once.
    const std::uint64_t freed_per_step = tick_result_bytes({in.offsets.size() - 1, theta.size()});
    // The weight passed to each poll, e.g. N = 1000 with L = 2 (k of 4 values) gives 1005.
    const auto work = static_cast<std::int64_t>(theta.size() + in.k.size() + 1);
    for (std::uint64_t i = 0; i < in.n_steps; ++i) {
        // Polled before every step, so a request to stop between steps ends the run without
        // starting another step.
        if (stop.poll(work)) return interrupted();
        auto tick = pilt_tick(out.theta_final, in.omega, in.offsets, in.k, in.alpha, in.zeta, in.dt,
                              in.psi_global, in.actuation_gain, in.pac_gamma, in.wrap, stop);
        if (!tick) return tick.failure();  // interrupted: the inputs passed before the run
        // Row i records R_layer from before step i and V_layer from after it, as pilt_tick reports
        // them.
        copy_row(tick->R_layer, out.R_layer_hist, i);
        copy_row(tick->V_layer, out.V_layer_hist, i);
        out.R_global_hist[i] = tick->R_global;
        out.V_global_hist[i] = tick->V_global;
        // The new phases take the place of the old, which are freed by this assignment; the next
        // step starts from them.
        out.theta_final = std::move(tick->theta1);
        give_back(freed_per_step);
    }
    return out;
}

// What one worker keeps for the whole run, allocated by the caller before any thread starts.
struct WorkerScratch {
    // Sized to the worker's own block; only the last worker's block can be shorter than `block`.
    std::vector<double> cos_theta, sin_theta;  // of the worker's block
    std::vector<double> cos_acc, sin_acc, v_acc;
    std::vector<double> R, Psi, drive_sin, drive_cos;

    WorkerScratch(std::size_t block, std::size_t layers)
        : cos_theta(block), sin_theta(block), cos_acc(layers), sin_acc(layers), v_acc(layers),
          R(layers), Psi(layers), drive_sin(layers), drive_cos(layers) {}
};

// The state shared by the workers of a threaded run.
struct SharedRun {
    // Worker w writes only its own block of `phase` and its own L slots of each partial array; the
    // histories in `out` are written by worker 0 alone.
    const RunInputs& in;
    std::size_t n, layers, block, workers;
    std::vector<double>& phase;
    std::vector<double> layer_size;                           // n_l as float64
    std::vector<double> cos_partial, sin_partial, v_partial;  // slot w L + l
    PiltRunResult& out;
};

// Worker w owns oscillators [w B, min((w + 1) B, N)) for the whole run; e.g. N = 10000, B = 3334
// gives worker 2 the range [6668, 10000) of 3332. Each step has two passes split by barriers: the
// layer sums, then the phase update.
void pilt_worker(SharedRun& run, std::vector<WorkerScratch>& scratch, std::size_t w, Team& team) {
    const RunInputs& in = run.in;
    const std::size_t layers = run.layers;
    const std::size_t begin = w * run.block;
    const std::size_t end = std::min(begin + run.block, run.n);
    const std::size_t length = end - begin;
    const double n_all = static_cast<double>(run.n);
    WorkerScratch& own = scratch[w];
    const EulerStep step{in.dt, in.psi_global, in.wrap};
    double* const phase = run.phase.data();

    for (std::uint64_t i = 0; i < in.n_steps; ++i) {
        // Only the worker's own block is read, and only this worker writes it, so these are the
        // phases left by the previous step.
        sincos_into(std::span<const double>(phase + begin, length), own.cos_theta, own.sin_theta);
        std::fill(own.cos_acc.begin(), own.cos_acc.end(), 0.0);
        std::fill(own.sin_acc.begin(), own.sin_acc.end(), 0.0);
        for_each_layer_segment(in.offsets, begin, end,
                               [&](std::size_t l, std::size_t from, std::size_t to) {
                                   for (std::size_t j = from - begin; j < to - begin; ++j) {
                                       own.cos_acc[l] = own.cos_theta[j] + own.cos_acc[l];
                                       own.sin_acc[l] = own.sin_theta[j] + own.sin_acc[l];
                                   }
                               });
        // A worker next writes these slots after the second barrier of this step, by which time
        // every worker has finished reading them.
        std::copy(own.cos_acc.begin(), own.cos_acc.end(), run.cos_partial.begin() + w * layers);
        std::copy(own.sin_acc.begin(), own.sin_acc.end(), run.sin_partial.begin() + w * layers);
        // The first barrier: after it, every worker's partials are in place. When sync reports
        // false, the worker returns without going further.
        if (!team.sync()) return;

        // Every worker forms the same layer sums from the same partials in worker order.
        double cos_all = 0.0;
        double sin_all = 0.0;
        for (std::size_t l = 0; l < layers; ++l) {
            double cos_sum = 0.0;
            double sin_sum = 0.0;
            // Summing in a fixed worker order gives every worker the same bits, and a run with the
            // same W the same results.
            for (std::size_t v = 0; v < run.workers; ++v) {
                cos_sum = cos_sum + run.cos_partial[v * layers + l];
                sin_sum = sin_sum + run.sin_partial[v * layers + l];
            }
            own.R[l] = 0.0;
            own.Psi[l] = 0.0;
            // An empty layer gets R = 0 and Psi = 0, as order_parameter gives for no oscillator.
            if (run.layer_size[l] > 0.0) {
                const double c = cos_sum / run.layer_size[l];
                const double s = sin_sum / run.layer_size[l];
                own.R[l] = std::sqrt(c * c + s * s);
                own.Psi[l] = std::atan2(s, c);
            }
            cos_all = cos_all + cos_sum;
            sin_all = sin_all + sin_sum;
        }
        // Every worker computes its own identical copy of the drives from identical R and Psi, so
        // no third barrier is needed to share them.
        layer_coupling_into(layers, in.k, in.alpha, in.zeta, in.actuation_gain, in.pac_gamma,
                            in.psi_global, own.R, own.Psi, own.drive_sin, own.drive_cos);
        // Worker 0 alone writes the shared history rows, so no two threads write the same element.
        if (w == 0) {
            std::copy(own.R.begin(), own.R.end(), run.out.R_layer_hist.begin() + i * layers);
            run.out.R_global_hist[i] = std::sqrt((sin_all / n_all) * (sin_all / n_all) +
                                                 (cos_all / n_all) * (cos_all / n_all));
        }

        std::fill(own.v_acc.begin(), own.v_acc.end(), 0.0);
        for_each_layer_segment(
            in.offsets, begin, end, [&](std::size_t l, std::size_t from, std::size_t to) {
                const double s_l = own.drive_sin[l];
                const double c_l = own.drive_cos[l];
                for (std::size_t x = from; x < to; ++x) {
                    const PhaseUpdate u =
                        step.advance(own.cos_theta[x - begin], own.sin_theta[x - begin], s_l, c_l,
                                     in.omega[x], phase[x]);
                    // Updated in place; no other worker reads this element during the step.
                    phase[x] = u.theta1;
                    own.v_acc[l] = u.misalignment + own.v_acc[l];
                }
            });
        std::copy(own.v_acc.begin(), own.v_acc.end(), run.v_partial.begin() + w * layers);
        // The second barrier: after it, every worker's misalignment slots are written. Worker 0
        // finishes reading them before the next step's first barrier, which every worker must
        // reach before it can overwrite them.
        if (!team.sync()) return;

        if (w == 0) {
            double v_all = 0.0;
            for (std::size_t l = 0; l < layers; ++l) {
                double total = 0.0;
                for (std::size_t v = 0; v < run.workers; ++v) {
                    total = total + run.v_partial[v * layers + l];
                }
                run.out.V_layer_hist[i * layers + l] =
                    run.layer_size[l] > 0.0 ? total / run.layer_size[l] : 0.0;
                v_all = v_all + total;
            }
            // The mean over all N new phases, summed layer by layer in worker order.
            run.out.V_global_hist[i] = v_all / n_all;
        }
    }
}

// The threaded run of `workers` workers of `block` oscillators on out.theta_final, its work
// arrays (`work_bytes`) charged while it runs.
TeamReport team_run(const RunInputs& in, std::size_t n, std::size_t block, std::size_t workers,
                    std::uint64_t work_bytes, PiltRunResult& out, Interrupt& stop) {
    const std::size_t layers = in.offsets.size() - 1;
    // The work arrays are charged before any of them is allocated, with the run's refusal text.
    const ScopedCharge held_while_running(work_bytes,
                                          [&] { return run_refusal("pilt_run", n, in.n_steps); });
    SharedRun run{in,
                  n,
                  layers,
                  block,
                  workers,
                  out.theta_final,
                  std::vector<double>(layers),
                  std::vector<double>(workers * layers),
                  std::vector<double>(workers * layers),
                  std::vector<double>(workers * layers),
                  out};
    for (std::size_t l = 0; l < layers; ++l) {
        // The layer sizes as doubles, for the workers' divisions.
        run.layer_size[l] = static_cast<double>(in.offsets[l + 1] - in.offsets[l]);
    }
    std::vector<WorkerScratch> scratch;
    scratch.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
        // W = ceil(N / B) keeps N - w B positive for every worker; with N = 10000 and B = 3334,
        // the last block is 3332.
        scratch.emplace_back(std::min(block, n - w * block), layers);
    }
    // The lambda captures `run` and `scratch` by reference; both live until run_team returns.
    return run_team(
        workers, [&](std::size_t w, Team& team) { pilt_worker(run, scratch, w, team); }, stop);
}

}  // namespace

Result<PiltRunResult> pilt_run(std::span<const double> theta, std::span<const double> omega,
                               std::span<const std::uint64_t> offsets, std::span<const double> k,
                               std::span<const double> alpha, std::span<const double> zeta,
                               std::uint64_t n_steps, double dt, double psi_global,
                               double actuation_gain, double pac_gamma, bool wrap,
                               Interrupt& stop) {
    // Validation comes before anything is allocated or any thread is asked for.
    auto shape = validate_pilt_inputs(theta.size(), omega.size(), offsets, k.size(), alpha.size(),
                                      zeta.size(), dt);
    if (!shape) return shape.failure();
    const std::size_t layers = shape->layers;
    const std::size_t n = shape->oscillators;
    const std::size_t threads = pool_thread_count();
    const RunInputs in{omega,      offsets,        k,         alpha, zeta, n_steps, dt,
                       psi_global, actuation_gain, pac_gamma, wrap};

    // Blocks of B = ceil(N / T) oscillators, W = ceil(N / B) <= T workers when threaded.
    const bool threaded = n >= kPiltThreadThreshold && threads >= 2;
    // E.g. N = 10000 with T = 3 gives B = 3334 and W = 3, while N = 5000 with T = 4096 gives B = 2
    // and W = 2500, fewer workers than threads.
    const std::size_t block = threaded ? (n + threads - 1) / threads : n;
    const std::size_t workers = threaded ? (n + block - 1) / block : 1;
    // Beside the histories: the final phases, and the work of the threaded run (the blocks' sines
    // and cosines, ten vectors of L per worker and the layer sizes) or of the serial one, a step
    // (which a threaded run falls back to when its threads cannot be started).
    const PiltShape population{layers, n};
    // Seven vectors of L in each worker's scratch, plus three partial arrays of W L, make the ten
    // per worker; the one more is the layer sizes.
    const std::uint64_t team_work =
        add_bytes(bytes_of<double>(2 * std::uint64_t{n}),
                  bytes_of<double>((10 * std::uint64_t{workers} + 1) * layers));
    const std::uint64_t serial_work =
        add_bytes(tick_result_bytes(population), tick_work_bytes(population));
    // Each step keeps 2L + 2 values, L for each layer history plus the two global ones, e.g. 8 for
    // L = 3. A threaded run reserves room for the larger of the two works, since it may fall back
    // to the serial path.
    check_run_size(
        n_steps, 2 * std::uint64_t{layers} + 2,
        add_bytes(bytes_of<double>(n), threaded ? std::max(team_work, serial_work) : serial_work),
        n, "pilt_run");

    PiltRunResult out;
    // Filled in this order; on a stop, histories already filled are dropped along with `out`.
    if (!zeroed_history(out.R_layer_hist, n_steps, layers, "pilt_run", stop) ||
        !zeroed_history(out.R_global_hist, n_steps, 1, "pilt_run", stop) ||
        !zeroed_history(out.V_layer_hist, n_steps, layers, "pilt_run", stop) ||
        !zeroed_history(out.V_global_hist, n_steps, 1, "pilt_run", stop)) {
        return interrupted();
    }
    if (!threaded) return serial_run(theta, in, std::move(out), stop);

    // The workers update these phases in place, so they must hold theta before the team starts.
    start_phases(theta, n_steps, out.theta_final);
    const TeamReport report = team_run(in, n, block, workers, team_work, out, stop);
    // A worker's exception is rethrown on the calling thread.
    if (report.end == TeamEnd::Failed) std::rethrow_exception(report.failure);
    // Once stop reports stopped, the histories are discarded and Interrupted is returned.
    if (stop.stopped()) return interrupted();
    if (report.end == TeamEnd::NotStarted) {
        // No worker has done anything: the same run on the calling thread alone.
        if (report.not_held) forget_refusal("the thread team's threads");
        return serial_run(theta, in, std::move(out), stop);
    }
    return out;
}

}  // namespace rozude::phase
