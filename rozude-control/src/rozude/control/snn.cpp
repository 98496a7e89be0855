// Spiking-neuron pool and position controller: the LIF step, the push-pull populations, the
// windowed rates and the two-axis controller.
#include "rozude/control/snn.hpp"

#include <array>
#include <cmath>
#include <limits>

#include "rozude/base/format.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::control {

namespace {

constexpr double kStepS = 0.001;
constexpr double kCurrentPerError = 5.0;
constexpr double kBiasCurrent = 0.1;

// The position controller's fixed pools.
constexpr std::uint64_t kAxisNeurons = 50;
constexpr double kRadialGain = 10.0;
constexpr double kVerticalGain = 20.0;
constexpr std::uint64_t kAxisWindow = 20;

// The ring starts with room for this many steps and doubles up to the window.
constexpr std::size_t kFirstWindowRoom = 16;

// One LIF step under input current `current`; true when the neuron fires. A refractory neuron
// only counts down; a NaN potential never reaches the threshold.
bool lif_step(LifNeuron& n, double current) {
    if (n.refractory_left != 0) {
        n.refractory_left -= 1;
        return false;
    }
    n.v = (current - (n.v - n.v_rest) / n.tau_m) * kStepS + n.v;
    if (n.v >= n.v_threshold) {
        n.v = n.v_reset;
        n.refractory_left = n.refractory_steps;
        return true;
    }
    return false;
}

std::uint64_t advance_population(std::vector<LifNeuron>& population, double current) {
    std::uint64_t spikes = 0;
    for (LifNeuron& n : population) spikes += lif_step(n, current) ? 1 : 0;
    return spikes;
}

// I = max(±error, 0) * 5 + 0.1; overflows to infinity for |error| beyond a fifth of the largest
// double.
double drive_current(double error_part) {
    return max_of(error_part, 0.0) * kCurrentPerError + kBiasCurrent;
}

}  // namespace

std::size_t SpikeWindow::grown_capacity() const {
    const std::size_t held = counts_.size();
    if (held >= window_ || held < counts_.capacity()) return 0;
    const std::size_t grown = held < kFirstWindowRoom ? kFirstWindowRoom : held * 2;
    return grown < window_ ? grown : static_cast<std::size_t>(window_);
}

void SpikeWindow::reserve_next() {
    std::vector<std::uint64_t> grown = room_for(grown_capacity());
    take_room(grown);
}

std::vector<std::uint64_t> SpikeWindow::room_for(std::size_t entries) const {
    std::vector<std::uint64_t> grown;
    if (entries != 0)
        grown.reserve(entries < window_ ? entries : static_cast<std::size_t>(window_));
    return grown;
}

// A ring grows only before its window is full, while its entries are in order.
void SpikeWindow::take_room(std::vector<std::uint64_t>& grown) {
    if (grown.capacity() == 0) return;
    grown.assign(counts_.begin(), counts_.end());
    counts_.swap(grown);
}

void SpikeWindow::push(std::uint64_t count) {
    if (counts_.size() < window_) {
        counts_.push_back(count);
    } else {
        sum_ -= counts_[oldest_];
        counts_[oldest_] = count;
        oldest_ = oldest_ + 1 == counts_.size() ? 0 : oldest_ + 1;
    }
    sum_ += count;
}

Result<SnnPool> snn_pool_new(std::uint64_t n_neurons, double gain, std::uint64_t window_size) {
    if (n_neurons == 0) return config_error("snn n_neurons must be > 0");
    if (!std::isfinite(gain)) return config_error("snn gain must be finite");
    if (window_size == 0) return config_error("snn window_size must be > 0");
    // Both populations are filled as they are allocated, so a pool larger than the machine's
    // memory would not fail cleanly but exhaust it: it is refused beforehand.
    // One neuron per element in each population.
    charge_or_refuse<std::array<LifNeuron, 2>>(n_neurons, [&] {
        return "a spiking-neuron pool of " + std::to_string(n_neurons) +
               " neurons per population cannot be held in memory";
    });
    SnnPool pool;
    pool.pos_population.assign(n_neurons, LifNeuron{});
    pool.neg_population.assign(n_neurons, LifNeuron{});
    pool.pos_spike_history = SpikeWindow(window_size);
    pool.neg_spike_history = SpikeWindow(window_size);
    pool.n_neurons = n_neurons;
    pool.gain = gain;
    pool.window_size = window_size;
    return pool;
}

namespace {

// The arrays a pool's two rings grow into for the next step (empty while they have room).
struct PoolRoom {
    std::vector<std::uint64_t> pos;
    std::vector<std::uint64_t> neg;
};

// Charged and made, not yet taken, so that several rings grow together or not at all. The two
// rings hold the same number of steps and grow together; a window far longer than the run grows
// them call after call, so the growth is charged. They double where that fits, and else grow by
// what fits, down to this step's entry.
PoolRoom room_for_step(const SnnPool& pool) {
    PoolRoom room;
    const std::size_t wanted = pool.pos_spike_history.grown_capacity();
    if (wanted == 0) return room;
    const Growth growth{pool.pos_spike_history.size() + 1, wanted, sizeof(std::uint64_t), 2};
    // The text names the size tried last: this step's entry when not even that fits.
    std::uint64_t tried = growth.needed;
    const auto what = [&] {
        return "spike histories of " + std::to_string(tried) + " steps cannot be held in memory";
    };
    const std::uint64_t grown =
        fitting_capacity_or_refuse(growth, 0, std::vector<std::uint64_t>().max_size(), what);
    tried = grown;
    charge_or_refuse<std::array<std::uint64_t, 2>>(grown, what);
    room.pos = pool.pos_spike_history.room_for(static_cast<std::size_t>(grown));
    room.neg = pool.neg_spike_history.room_for(static_cast<std::size_t>(grown));
    return room;
}

void take_room(SnnPool& pool, PoolRoom& room) {
    pool.pos_spike_history.take_room(room.pos);
    pool.neg_spike_history.take_room(room.neg);
}

}  // namespace

Result<double> snn_pool_step(SnnPool& pool, double error) {
    if (!std::isfinite(error)) return config_error("snn error input must be finite");
    const double current_pos = drive_current(error);
    if (!std::isfinite(current_pos)) return config_error("snn neuron current must be finite");
    // Room for this step's counts before any neuron moves, so that running out of memory leaves
    // the pool as it was.
    PoolRoom room = room_for_step(pool);
    take_room(pool, room);

    const std::uint64_t spikes_pos = advance_population(pool.pos_population, current_pos);
    const double current_neg = drive_current(-error);
    // The positive population has already taken its step; the histories do not record it.
    if (!std::isfinite(current_neg)) return config_error("snn neuron current must be finite");
    const std::uint64_t spikes_neg = advance_population(pool.neg_population, current_neg);
    pool.pos_spike_history.push(spikes_pos);
    pool.neg_spike_history.push(spikes_neg);

    // Spikes per neuron per step over the newest k = min(steps, window) steps.
    const double den =
        static_cast<double>(pool.n_neurons) * static_cast<double>(pool.pos_spike_history.size());
    const double rate_pos = static_cast<double>(pool.pos_spike_history.sum()) / den;
    const double rate_neg = static_cast<double>(pool.neg_spike_history.sum()) / den;
    return (rate_pos - rate_neg) * pool.gain;
}

std::string snn_pool_repr(const SnnPool& pool) {
    return "PySnnPool(n_neurons=" + std::to_string(pool.n_neurons) +
           ", gain=" + format_fixed(pool.gain, 1) + ")";
}

Result<SnnController> snn_controller_new(double target_r, double target_z) {
    if (!std::isfinite(target_r) || !std::isfinite(target_z))
        return config_error("snn targets must be finite");
    auto pool_r = snn_pool_new(kAxisNeurons, kRadialGain, kAxisWindow);
    if (!pool_r) return pool_r.failure();
    auto pool_z = snn_pool_new(kAxisNeurons, kVerticalGain, kAxisWindow);
    if (!pool_z) return pool_z.failure();
    return SnnController{std::move(pool_r).value(), std::move(pool_z).value(), target_r, target_z};
}

Result<std::pair<double, double>> snn_controller_step(SnnController& controller, double measured_r,
                                                      double measured_z) {
    if (!std::isfinite(measured_r) || !std::isfinite(measured_z))
        return config_error("snn measured positions must be finite");
    // Both pools' room before either steps: a refusal leaves the controller as it was.
    PoolRoom room_r = room_for_step(controller.pool_r);
    PoolRoom room_z = room_for_step(controller.pool_z);
    take_room(controller.pool_r, room_r);
    take_room(controller.pool_z, room_z);
    const auto ctrl_r = snn_pool_step(controller.pool_r, controller.target_r - measured_r);
    if (!ctrl_r) return ctrl_r.failure();
    const auto ctrl_z = snn_pool_step(controller.pool_z, controller.target_z - measured_z);
    if (!ctrl_z) return ctrl_z.failure();
    return std::pair{*ctrl_r, *ctrl_z};
}

std::string snn_controller_repr(const SnnController& controller) {
    return "PySnnController(target_r=" + format_fixed(controller.target_r, 3) +
           ", target_z=" + format_fixed(controller.target_z, 3) + ")";
}

}  // namespace rozude::control
