// State of the closed-loop flight simulator: two PID position loops, the PF actuator's transport
// delay and lag, four telemetry rings, the actuator limits and the plasma column; construction,
// the ring operations and the resets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/numeric.hpp"

namespace rozude::control {

inline double clamp_to(double lo, double hi, double x) { return min_of(hi, max_of(lo, x)); }

// One position loop. `ki` and `kd` already carry the control step; `integral` is the plain sum
// of the errors of every step since construction (never reset).
struct PidAxis {
    double kp = 0.0;
    double ki = 0.0;
    double kd = 0.0;
    double integral = 0.0;
    double prev_error = 0.0;
};

// A PF command: [radial, vertical].
using PfCommand = std::array<double, 2>;

// First-in-first-out queue of PF commands: a ring over a buffer that doubles only when full. The
// delay line holds at most delay_steps + 1 commands, so once a shot has filled it, pushing and
// popping never allocate.
class CommandQueue {
public:
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return slots_.size(); }
    bool empty() const { return size_ == 0; }
    // Makes room for `commands` in all: a queue without it moves its commands, oldest first, into
    // a buffer twice as large (or as capacity_for says), or as large as fits where that does not,
    // never larger than `most` commands (the most it will hold) nor smaller than `commands`, with
    // `beside` bytes that the call holds after; charged to the call first (AllocationFailure when
    // not even `commands` can be held).
    void reserve(std::uint64_t commands,
                 std::uint64_t most = std::numeric_limits<std::uint64_t>::max(),
                 std::uint64_t beside = 0);
    // The buffer, in commands, that the queue grows to while it comes to hold `commands`.
    std::uint64_t capacity_for(std::uint64_t commands) const;
    void push_back(const PfCommand& command);
    PfCommand pop_front();  // the queue must not be empty
    void clear() {
        head_ = 0;
        size_ = 0;
    }

private:
    std::vector<PfCommand> slots_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// The PF actuator: a transport delay of `delay_steps` control steps followed by a first-order
// lag whose output, `lag_state`, is what moves the column.
//
// A delay of 2^64 - 1 steps, the saturated count of a control rate above about 3.7e20 Hz, never
// ends: a command would come out only once the queue held more than 2^64 - 1 commands, a count
// that no queue reaches. Such a line keeps no commands, and its lag sees the zeros it would see
// anyway; kept, the commands would grow the queue by one every step for the whole shot.
inline constexpr std::uint64_t kEndlessDelaySteps = std::numeric_limits<std::uint64_t>::max();

struct ActuatorDelayLine {
    CommandQueue queue;
    std::vector<double> lag_state = {0.0, 0.0};
    std::uint64_t delay_steps = 0;
    double lag_alpha = 0.5;
};

void clear_delay_line(ActuatorDelayLine& line);

// Room for the next command the line queues (an endless line queues none), made before a step
// changes anything, so that a refusal leaves the simulator as it was.
inline void reserve_delay_slot(ActuatorDelayLine& line) {
    if (line.delay_steps != kEndlessDelaySteps)
        line.queue.reserve(line.queue.size() + 1, line.delay_steps + 1);
}

// The most commands the line queues over `n_steps` steps from empty: the delayed command leaves
// only once delay_steps + 1 are queued.
std::uint64_t delay_line_peak(const ActuatorDelayLine& line, std::uint64_t n_steps);

// Room for all the commands a shot of `n_steps` queues, made before its first step (and after its
// report is made): grown once, where step after step the line would double only as far as its
// doublings fit.
void reserve_delay_line(ActuatorDelayLine& line, std::uint64_t n_steps);

// A fixed-capacity ring of samples, allocated once and never resized. While `count` < `capacity`
// the samples are buffer[0 .. count) and write_index == count.
struct TelemetryRing {
    std::vector<double> buffer;
    std::uint64_t capacity = 0;
    std::uint64_t write_index = 0;
    std::uint64_t count = 0;

    explicit TelemetryRing(std::uint64_t capacity_samples)
        : buffer(capacity_samples), capacity(capacity_samples) {}

    void push(double value) {
        buffer[write_index] = value;
        write_index = write_index + 1 == capacity ? 0 : write_index + 1;
        if (count < capacity) ++count;
    }
    // Empties the ring; the old samples stay in the buffer, out of reach.
    void clear() {
        write_index = 0;
        count = 0;
    }
};

// The valid samples of a ring, oldest first.
std::vector<double> telemetry_snapshot(const TelemetryRing& ring);
// The same into `samples`, which it fills from empty: no allocation within its capacity.
void telemetry_snapshot_into(const TelemetryRing& ring, std::vector<double>& samples);

// Samples each telemetry ring keeps: the last 1,000,000 steps (8 MB per ring), in each of the
// four rings r, z, ip_ma and beta.
inline constexpr std::uint64_t kTelemetryCapacity = 1'000'000;
inline constexpr std::uint64_t kTelemetryRings = 4;

struct FlightSimState {
    PidAxis radial_pid;
    PidAxis vertical_pid;
    double target_r = 0.0;
    double target_z = 0.0;
    ActuatorDelayLine delay_line;
    TelemetryRing telemetry_r{kTelemetryCapacity};
    TelemetryRing telemetry_z{kTelemetryCapacity};
    TelemetryRing telemetry_ip_ma{kTelemetryCapacity};
    TelemetryRing telemetry_beta{kTelemetryCapacity};
    std::vector<double> actuator_command = {0.0,
                                            0.0};  // limited PF command entering the delay line
    double pf_max = 50000.0;
    double pf_min = -50000.0;
    double pf_slew_per_s = 10000.0;
    double heating_max = 100.0;        // MW
    double heating_min = 0.0;          // MW
    double heating_slew_per_s = 10.0;  // MW/s
    double control_dt = 0.0;           // s
    double r = 0.0;                    // radial position of the column, m
    double z = 0.0;                    // vertical position of the column, m
    double ip_ma = 5.0;                // plasma current, MA
    double beta = 1.0;
    double heating_mw = 20.0;  // heating power, MW

    // Checks the set points and the control rate, then builds the state of a new simulator.
    static Result<FlightSimState> create(double target_r, double target_z, double control_hz);
};

// Appends one sample to each ring, in the order r, z, ip_ma, beta.
void telemetry_push(FlightSimState& state, double r, double z, double ip_ma, double beta);

// Empties the telemetry rings, clears the delay line and zeroes the actuator command; the PID
// records and the plasma state stay.
void reset_for_shot(FlightSimState& state);

// reset_for_shot, then the column back at the set points and the plasma at its starting values.
// The PID integrals and previous errors stay.
void reset_plasma_state(FlightSimState& state);

}  // namespace rozude::control
