// Construction of the flight simulator, its telemetry rings, command queue and resets.
#include "rozude/control/flight_sim.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::control {

namespace {

// Commands of the first buffer; each later one is twice the one it replaces.
constexpr std::uint64_t kFirstQueueRoom = 16;

}  // namespace

void CommandQueue::reserve(std::uint64_t commands, std::uint64_t most, std::uint64_t beside) {
    if (commands <= slots_.size()) return;
    const std::uint64_t doubled = capacity_for(commands);
    // The text names the size tried last: the commands asked for when not even they fit.
    std::uint64_t tried = commands;
    const auto what = [&] {
        return "a delay line of " + std::to_string(tried) + " PF commands cannot be held in memory";
    };
    const Growth growth{commands, std::max(commands, std::min(doubled, most)), sizeof(PfCommand),
                        1};
    const std::uint64_t room =
        fitting_capacity_or_refuse(growth, beside, std::vector<PfCommand>().max_size(), what);
    tried = room;
    charge_or_refuse<PfCommand>(room, what);
    std::vector<PfCommand> grown(static_cast<std::size_t>(room));
    for (std::size_t i = 0; i < size_; ++i) grown[i] = slots_[(head_ + i) % slots_.size()];
    // The buffer replaced goes back to the call, so that a shot that doubles the line many
    // times is charged for the last buffer only.
    const std::uint64_t freed = bytes_of<PfCommand>(slots_.size());
    slots_ = std::move(grown);
    head_ = 0;
    give_back(freed);
}

std::uint64_t CommandQueue::capacity_for(std::uint64_t commands) const {
    std::uint64_t room = slots_.size();
    while (room < commands) room = room < kFirstQueueRoom ? kFirstQueueRoom : add_bytes(room, room);
    return room;
}

void CommandQueue::push_back(const PfCommand& command) {
    reserve(add_bytes(size_, 1));
    std::size_t tail = head_ + size_;
    if (tail >= slots_.size()) tail -= slots_.size();
    slots_[tail] = command;
    ++size_;
}

PfCommand CommandQueue::pop_front() {
    const PfCommand front = slots_[head_];
    head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
    --size_;
    return front;
}

void clear_delay_line(ActuatorDelayLine& line) {
    line.queue.clear();
    std::fill(line.lag_state.begin(), line.lag_state.end(), 0.0);
}

std::uint64_t delay_line_peak(const ActuatorDelayLine& line, std::uint64_t n_steps) {
    if (line.delay_steps == kEndlessDelaySteps) return 0;
    return std::min(n_steps, line.delay_steps + 1);
}

void reserve_delay_line(ActuatorDelayLine& line, std::uint64_t n_steps) {
    if (line.delay_steps != kEndlessDelaySteps)
        line.queue.reserve(delay_line_peak(line, n_steps), line.delay_steps + 1);
}

void telemetry_snapshot_into(const TelemetryRing& ring, std::vector<double>& samples) {
    samples.clear();
    const auto begin = ring.buffer.begin();
    if (ring.count < ring.capacity) {
        samples.insert(samples.end(), begin, begin + static_cast<std::ptrdiff_t>(ring.count));
        return;
    }
    // Full or wrapped: the oldest sample sits at the write index.
    const auto split = begin + static_cast<std::ptrdiff_t>(ring.write_index);
    samples.insert(samples.end(), split, ring.buffer.end());
    samples.insert(samples.end(), begin, split);
}

std::vector<double> telemetry_snapshot(const TelemetryRing& ring) {
    std::vector<double> samples;
    samples.reserve(std::min(ring.count, ring.capacity));
    telemetry_snapshot_into(ring, samples);
    return samples;
}

Result<FlightSimState> FlightSimState::create(double target_r, double target_z, double control_hz) {
    if (!std::isfinite(target_r) || !std::isfinite(target_z)) {
        return config_error("target_r/target_z must be finite");
    }
    if (!std::isfinite(control_hz) || !(control_hz > 0.0)) {
        return config_error("control_hz must be finite and > 0");
    }
    const double control_dt = 1.0 / control_hz;
    // The integral and derivative gains are tuned at 100 Hz and rescaled to the control step.
    const double slower = control_dt / 0.01;
    const double faster = 0.01 / control_dt;

    // The four rings are zero-filled as they are allocated: 32 MB that every simulator holds.
    charge_or_refuse<double>(kTelemetryRings * kTelemetryCapacity, [] {
        return "a flight simulator's telemetry of " + std::to_string(kTelemetryRings) + " x " +
               std::to_string(kTelemetryCapacity) + " samples cannot be held in memory";
    });
    FlightSimState state;
    state.radial_pid = PidAxis{2.0, 0.1 * slower, 0.5 * faster};
    state.vertical_pid = PidAxis{5.0, 0.2 * slower, 2.0 * faster};
    state.target_r = target_r;
    state.target_z = target_z;
    // A transport delay of 50 ms, in whole control steps.
    state.delay_line.delay_steps = sat_u64(control_hz * 0.05);
    state.control_dt = control_dt;
    state.r = target_r;
    state.z = target_z;
    return state;
}

void telemetry_push(FlightSimState& state, double r, double z, double ip_ma, double beta) {
    state.telemetry_r.push(r);
    state.telemetry_z.push(z);
    state.telemetry_ip_ma.push(ip_ma);
    state.telemetry_beta.push(beta);
}

void reset_for_shot(FlightSimState& state) {
    state.telemetry_r.clear();
    state.telemetry_z.clear();
    state.telemetry_ip_ma.clear();
    state.telemetry_beta.clear();
    clear_delay_line(state.delay_line);
    std::fill(state.actuator_command.begin(), state.actuator_command.end(), 0.0);
}

void reset_plasma_state(FlightSimState& state) {
    reset_for_shot(state);
    state.r = state.target_r;
    state.z = state.target_z;
    state.ip_ma = 5.0;
    state.beta = 1.0;
    state.heating_mw = 20.0;
}

}  // namespace rozude::control
