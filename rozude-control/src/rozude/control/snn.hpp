// Spiking-neuron controllers: a push-pull pool of two leaky integrate-and-fire populations that
// turns an error into the gain times the difference of their recent firing rates, and the
// position controller that drives one pool per axis (R, Z).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"

namespace rozude::control {

// Potentials in volts, times in seconds; one step lasts 1 ms. Every neuron starts at rest.
struct LifNeuron {
    double v = -0.065;
    double v_rest = -0.065;
    double v_threshold = -0.055;
    double v_reset = -0.070;
    double tau_m = 0.02;
    std::uint64_t refractory_left = 0;
    std::uint64_t refractory_steps = 2;
};

// Spike counts of the newest `window` steps of one population with their running sum. The rates
// are averaged over that window only, so older counts are dropped: the ring grows as steps come
// (never beyond `window` entries) and then overwrites its oldest entry.
class SpikeWindow {
public:
    explicit SpikeWindow(std::uint64_t window) : window_(window) {}

    // The entries the ring grows to before the next push, or 0 when it has room for it.
    std::size_t grown_capacity() const;
    // Makes room for the next push, so that push itself never allocates (may throw bad_alloc).
    void reserve_next();
    // Growth in two parts, so that several rings grow together or not at all: the array the ring
    // grows into to hold `entries` steps in all, never more than its window (empty for none; may
    // throw bad_alloc), then the ring moved into it (never allocates; nothing for an empty array).
    std::vector<std::uint64_t> room_for(std::size_t entries) const;
    void take_room(std::vector<std::uint64_t>& grown);
    void push(std::uint64_t count);

    // Steps held: min(completed steps, window).
    std::size_t size() const { return counts_.size(); }
    std::uint64_t sum() const { return sum_; }
    // Entries allocated; never more than the window.
    std::size_t capacity() const { return counts_.capacity(); }

private:
    std::vector<std::uint64_t> counts_;
    std::size_t oldest_ = 0;  // next entry to overwrite once the ring is full
    std::uint64_t window_ = 1;
    std::uint64_t sum_ = 0;
};

struct SnnPool {
    std::vector<LifNeuron> pos_population;  // driven by the positive part of the error
    std::vector<LifNeuron> neg_population;  // driven by the negative part
    SpikeWindow pos_spike_history{1};
    SpikeWindow neg_spike_history{1};
    std::uint64_t n_neurons = 0;
    double gain = 0.0;
    std::uint64_t window_size = 1;
};

// Refuses 0 neurons, a non-finite gain and a window of 0, in that order. A population larger
// than the machine's memory is refused with AllocationFailure.
Result<SnnPool> snn_pool_new(std::uint64_t n_neurons, double gain, std::uint64_t window_size);

// One 1 ms step under `error`; returns the control output. A failure of the positive part leaves
// the pool unchanged; one of the negative part leaves the positive population advanced.
Result<double> snn_pool_step(SnnPool& pool, double error);

// "PySnnPool(n_neurons=50, gain=10.0)"
std::string snn_pool_repr(const SnnPool& pool);

struct SnnController {
    SnnPool pool_r;  // radial: 50 neurons, gain 10, window 20
    SnnPool pool_z;  // vertical: 50 neurons, gain 20, window 20
    double target_r = 0.0;
    double target_z = 0.0;
};

Result<SnnController> snn_controller_new(double target_r, double target_z);

// Feeds target - measured of each axis to its pool, R first; returns (ctrl_R, ctrl_Z). A failure
// of the Z pool leaves the R pool advanced.
Result<std::pair<double, double>> snn_controller_step(SnnController& controller, double measured_r,
                                                      double measured_z);

// "PySnnController(target_r=6.200, target_z=0.000)"
std::string snn_controller_repr(const SnnController& controller);

}  // namespace rozude::control
