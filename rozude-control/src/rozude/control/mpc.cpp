// Model-predictive controller: construction checks and the projected-gradient plan.
#include "rozude/control/mpc.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"

namespace rozude::control {

namespace {

// Gradient passes over the whole plan, the step along the negative gradient, the weight of the
// action penalty and the bound of every action component.
constexpr int kPasses = 20;
constexpr double kStepSize = 0.5;
constexpr double kActionPenalty = 0.1;
constexpr double kActionBound = 2.0;

bool finite(const double* values, std::size_t n) {
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) all &= std::isfinite(values[i]);
    return all;
}
bool all_finite(const std::vector<double>& values) { return finite(values.data(), values.size()); }

std::string length_mismatch(const char* what, std::size_t expected, std::size_t got) {
    return std::string("mpc ") + what + " length mismatch: expected " + std::to_string(expected) +
           ", got " + std::to_string(got);
}

Unexpected<RozudeError> not_finite(const char* what) {
    return config_error(std::string("mpc ") + what + " must contain only finite values");
}

// min(hi, max(lo, x)) with max(u, v) = u when u > v else v (and min alike): a NaN x stays NaN.
double clamp_action(double x) {
    const double above = -kActionBound > x ? -kActionBound : x;
    return kActionBound < above ? kActionBound : above;
}

}  // namespace

Result<MpcController> MpcController::create(const StridedMatrix& b_matrix,
                                            const StridedVector& target) {
    const std::size_t n_state = b_matrix.rows;
    const std::size_t n_action = b_matrix.cols;
    if (n_state == 0 || n_action == 0)
        return config_error("mpc b_matrix must have non-zero state and coil dimensions");
    if (target.size != n_state)
        return config_error(length_mismatch("target", n_state, target.size));
    // The matrix is kept twice, by rows and by columns, beside the target. A broadcast view
    // costs its caller nothing, while these copies are full size.
    const std::size_t entries = n_state * n_action;  // NumPy keeps an array's count in range
    const std::uint64_t kept = add_bytes(bytes_of<double>(entries), bytes_of<double>(entries));
    charge_or_refuse(add_bytes(kept, bytes_of<double>(n_state)), [&] {
        return "a b_matrix of " + std::to_string(n_state) + " x " + std::to_string(n_action) +
               " values cannot be held in memory";
    });
    MpcController mpc;
    mpc.b_matrix_.resize(entries);
    mpc.b_transposed_.resize(entries);
    for (std::size_t i = 0; i < n_state; ++i) {
        for (std::size_t j = 0; j < n_action; ++j) {
            const double b = b_matrix(i, j);
            mpc.b_matrix_[i * n_action + j] = b;
            mpc.b_transposed_[j * n_state + i] = b;
        }
    }
    if (!all_finite(mpc.b_matrix_)) return not_finite("b_matrix");
    mpc.target_.resize(n_state);
    for (std::size_t i = 0; i < n_state; ++i) mpc.target_[i] = target[i];
    if (!all_finite(mpc.target_)) return not_finite("target");
    mpc.n_state_ = n_state;
    mpc.n_action_ = n_action;
    return mpc;
}

Result<std::vector<double>> MpcController::plan(const StridedVector& state, Interrupt& stop) const {
    // Read in place: a state of any length, a broadcast one too, is checked without a copy.
    bool state_finite = true;
    const bool scanned =
        for_each_block(state.size, kPollBlock, stop, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) state_finite &= std::isfinite(state[i]);
        });
    if (!scanned) return interrupted();
    if (!state_finite) return not_finite("current_state");
    // Every forward pass starts from a copy of the state, so a wrong length shows at the first
    // forward step of the first pass, before anything is computed.
    if (state.size != n_state_) return config_error(length_mismatch("state", n_state_, state.size));

    const std::size_t ns = n_state_;
    const std::size_t na = n_action_;
    const std::size_t steps = horizon_;
    const double* b = b_matrix_.data();
    const double* bt = b_transposed_.data();
    // One buffer for the plan u(0..9), its gradients g(0..9), the state x, the error e and the
    // state argument s; the first action is returned besides. Ten actions of a wide plant may
    // take far more than the controller itself.
    const std::size_t work_size = 2 * steps * na + 3 * ns;
    charge_or_refuse<double>(work_size + na, [&] {
        return "a plan of " + std::to_string(steps) + " steps of " + std::to_string(na) +
               " actions cannot be held in memory";
    });
    std::vector<double> work(work_size, 0.0);
    double* const u = work.data();
    double* const g = u + steps * na;
    double* const x = g + steps * na;
    double* const e = x + ns;
    double* const s = e + ns;
    for (std::size_t i = 0; i < ns; ++i) s[i] = state[i];
    const std::int64_t work_per_pass = static_cast<std::int64_t>(steps * 2 * ns * na);

    for (int pass = 0; pass < kPasses; ++pass) {
        std::copy(s, s + ns, x);
        for (std::size_t k = 0; k < steps; ++k) {
            double* const uk = u + k * na;
            double* const gk = g + k * na;
            if (!finite(x, ns)) return not_finite("state");
            if (!finite(uk, na)) return not_finite("action");
            // x = x + B u(k); e = x - target.
            for (std::size_t i = 0; i < ns; ++i) {
                const double* row = b + i * na;
                double bu = row[0] * uk[0];
                for (std::size_t j = 1; j < na; ++j) bu += row[j] * uk[j];
                x[i] = x[i] + bu;
                e[i] = x[i] - target_[i];
            }
            // g(k) = B^T e + u(k) * 0.1: the tracking error of the state u(k) leads to directly.
            // Columns of B are the rows of its transposed copy.
            for (std::size_t j = 0; j < na; ++j) {
                const double* column = bt + j * ns;
                double bte = column[0] * e[0];
                for (std::size_t i = 1; i < ns; ++i) bte += column[i] * e[i];
                gk[j] = bte + uk[j] * kActionPenalty;
            }
        }
        // All actions move together after the pass.
        for (std::size_t m = 0; m < steps * na; ++m) u[m] = clamp_action(u[m] - g[m] * kStepSize);
        if (stop.poll(work_per_pass)) return interrupted();
    }
    return std::vector<double>(u, u + na);
}

}  // namespace rozude::control
