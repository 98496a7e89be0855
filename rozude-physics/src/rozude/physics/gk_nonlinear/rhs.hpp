// The gyrokinetic right-hand side: E x B nonlinearity, parallel streaming, magnetic drift,
// collisions, hyperdiffusion, gradient drive and zonal damping, combined in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "rozude/physics/gk_nonlinear/solver.hpp"

namespace rozude::physics::gk {

// A state of the integrator: the distribution (n_species, n_kx, n_ky, n_theta, n_vpar, n_mu), the
// potential (n_kx, n_ky, n_theta), the time (never read by a computation) and, in electromagnetic
// stages only, the parallel vector potential.
struct GkState {
    std::vector<Complex> f;
    std::vector<Complex> phi;
    double time = 0.0;
    std::optional<std::vector<Complex>> a_par;
};

// Receives the right-hand side one (species, kx-ky pair, theta) block at a time: the n_vpar n_mu
// values of the block whose first element has index `offset` in the state layout, handed over as
// soon as they are complete (the values are valid only during the call).
class RhsBlockSink {
public:
    virtual void take(std::size_t offset, const Complex* values) = 0;

protected:
    ~RhsBlockSink() = default;
};

// The right-hand side of one solver evaluated a run of theta planes at a time, keeping its tables,
// plans and work buffers for several evaluations (the stages of a step). Every element is formed
// by the same operations in the same order whatever the order of the blocks, which is: species,
// run of theta planes, kx-ky pair, theta within the run. Several evaluators may run at once on one
// solver.
class GkRhsEvaluator {
public:
    explicit GkRhsEvaluator(const NonlinearGkSolver& solver);

    // The bytes of an evaluator's work buffers (its small tables and plans aside): what a caller
    // charges before making one.
    static std::uint64_t work_bytes(const NonlinearGkSolver& solver);
    ~GkRhsEvaluator();
    GkRhsEvaluator(const GkRhsEvaluator&) = delete;
    GkRhsEvaluator& operator=(const GkRhsEvaluator&) = delete;

    // Whether the block of this species and kx-ky pair (index i n_ky + j) is +0 in every element
    // whatever the state: a species that is not evaluated (adiabatic electrons) has no drive, so
    // only its zonal points change.
    bool idle_block(std::size_t species, std::size_t pair) const;

    // df/dt at (f, phi, a_par), each block to `sink`; with `every_block` false the idle blocks are
    // left out. The state is one that check_gk_state accepted (a_par may be empty: absent); the
    // callers check it once, not every evaluation.
    void run(std::span<const Complex> f, std::span<const Complex> phi,
             std::span<const Complex> a_par, bool every_block, RhsBlockSink& sink);

private:
    struct Work;
    const NonlinearGkSolver& solver_;
    std::unique_ptr<Work> work_;
};

// df/dt for every species: per evolved species ((((0 - N) - S) - D) + C) + H, then + G for every
// species and - Z on the zonal points, element by element in this order. Species 1 is not
// evaluated with adiabatic electrons (its slice holds only the zonal damping). Written into
// `result` (state size); a state or result that check_gk_state refuses is a caller's programming
// error (std::invalid_argument). Two calls give the same bits.
void gk_rhs_into(const NonlinearGkSolver& solver, const GkState& state, std::span<Complex> result);
std::vector<Complex> gk_rhs(const NonlinearGkSolver& solver, const GkState& state);

}  // namespace rozude::physics::gk
