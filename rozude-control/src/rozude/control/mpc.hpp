// Model-predictive controller of an integrating linear plant x(k+1) = x(k) + B u(k): a plan of
// ten actions refined by projected gradient passes toward a fixed target; the first is applied.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/strided.hpp"

namespace rozude::control {

class MpcController {
public:
    // `b_matrix` has n_state rows of n_action values; entry (i, j) is the effect of action
    // component j on state component i per step. Refuses empty dimensions, a target of another
    // length than n_state and non-finite values, in that order; the arguments are read in place
    // and copied only once their shapes are known to fit (AllocationFailure when the copies
    // cannot be held).
    static Result<MpcController> create(const StridedMatrix& b_matrix, const StridedVector& target);

    // The first action of the plan for `state`, after 20 passes from an all-zero plan. The state
    // is read in place; the plan lives only during the call (AllocationFailure when it cannot be
    // held).
    Result<std::vector<double>> plan(const StridedVector& state,
                                     Interrupt& stop = Interrupt::never()) const;

    std::size_t n_state() const { return n_state_; }
    std::size_t n_action() const { return n_action_; }
    std::uint64_t horizon() const { return horizon_; }

private:
    std::vector<double> b_matrix_;
    std::vector<double> b_transposed_;  // column j of B as row j: the gradient reads columns
    std::vector<double> target_;
    std::uint64_t horizon_ = 10;
    std::size_t n_state_ = 0;
    std::size_t n_action_ = 0;
};

}  // namespace rozude::control
