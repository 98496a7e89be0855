// Geometric multigrid for the toroidal Grad-Shafranov equation L psi = rhs: V-cycles with
// red-black smoothing, full-weighting restriction and bilinear prolongation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rozude/base/interrupt.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::math {

struct MultigridConfig {
    std::size_t pre_smooth = 3;
    std::size_t post_smooth = 3;
    double omega = 1.0;
    std::size_t coarse_smooth = 50;
    std::size_t min_size = 5;  // a level is coarsened only while both counts exceed this
};

struct MultigridResult {
    std::vector<double> residual_history;  // before the first cycle, then after each cycle
    std::uint64_t n_cycles = 0;
    double final_residual = 0.0;
    bool converged = false;
    bool interrupted = false;  // stopped by `stop` before the next cycle; psi holds the last one
};

// Work that a caller does row by row on the finest level's psi in step with a cycle (see
// MultigridLevels::vcycle): row(i) is called for i = 0, 1, ..., nz - 1 in order. A stage after
// the cycle may leave values to add to a running sum; the cycle's last smoothing passes then add
// four with each group of nodes they sweep, beside their divisions.
class RowStage {
public:
    virtual void row(std::size_t i) = 0;
    virtual PendingSum* pending() { return nullptr; }

protected:
    ~RowStage() = default;
};

// The levels of the V-cycles on one grid, with the arrays of the coarse levels, kept for as many
// cycles as a caller runs. Every level stores its fields in a split layout (SplitLayout), the
// nodes of one colour of the smoother next to each other; the finest level's fields are the
// caller's, in layout(). Every node takes the operations of the cycle on row-major arrays
// (vcycle below), so the values are the same bit for bit.
class MultigridLevels {
public:
    // The grid must outlive the object.
    MultigridLevels(const StencilGrid& grid, const MultigridConfig& config);
    ~MultigridLevels();
    MultigridLevels(const MultigridLevels&) = delete;
    MultigridLevels& operator=(const MultigridLevels&) = delete;

    const SplitLayout& layout() const;

    // One V-cycle on psi (border untouched) with the source rhs, both in layout(). A smoothing
    // factor outside [1, 2) throws std::logic_error before psi is touched. `before` sees row i
    // before the cycle first reads it (it may write the row's starting values); `after` sees row
    // i once the cycle has finished with it and never reads it again (it may rewrite it). With
    // `start` (in layout()), the interior nodes start from its values instead of psi's: the
    // first sweep reads them there and writes psi, whose border and gaps must hold the values
    // they would have after a copy of start (`before` may write them row by row).
    void vcycle(double* psi, const double* rhs, RowStage* before = nullptr,
                RowStage* after = nullptr, const double* start = nullptr);
    // gs_residual_max of psi and rhs in layout().
    double residual_max(const double* psi, const double* rhs);
    // One V-cycle and then residual_max, which the cycle's last pass takes row by row while the
    // rows are at hand (no pass of its own over psi and rhs).
    double vcycle_residual(double* psi, const double* rhs);

    struct Level;

private:
    void cycle(std::size_t level, double* psi, const double* rhs, RowStage* before, RowStage* after,
               const double* start);

    MultigridConfig config_;
    std::vector<std::unique_ptr<Level>> levels_;
};

// One V-cycle on psi (updated in place; border untouched). psi and rhs cover grid.nz x grid.nr.
void vcycle(Field psi, ConstField rhs, const StencilGrid& grid, const MultigridConfig& config);

// V-cycles until the residual falls strictly below tol (tested after each cycle, so at least
// one cycle runs when max_cycles >= 1) or max_cycles cycles have run, or until `stop` asks to
// stop before a cycle.
MultigridResult multigrid_solve(Field psi, ConstField rhs, const StencilGrid& grid,
                                const MultigridConfig& config, std::uint64_t max_cycles, double tol,
                                Interrupt& stop = Interrupt::never());

// Bytes that multigrid_solve holds on a grid of nz x nr nodes beside the caller's two row-major
// arrays: the fields in the split layout, the levels' arrays and the coarse grids' axes. Sizes
// beyond 64 bits count as the largest.
std::uint64_t multigrid_work_bytes(std::size_t nz, std::size_t nr, const MultigridConfig& config);

// "a multigrid solve on 33 x 17 points (123 bytes) cannot be held in memory", nr x nz.
std::string multigrid_refusal(std::size_t nz, std::size_t nr, std::uint64_t bytes);

// The stand-alone solve on an evenly spaced grid built from counts and extents: psi starts as
// psi_bc (whose border holds the boundary values) and rhs is source, both nz x nr row-major and
// taken over by the call (psi_bc becomes the result). The work of the solve is charged to the
// call before it starts (AllocationFailure with multigrid_refusal); the residuals of the cycles
// are not kept, so that a long run holds no more than a short one.
// Preconditions: nz, nr >= 1 and both arrays nz x nr (the caller checks them).
struct MultigridVcycleOutput {
    std::vector<double> psi;
    double residual = 0.0;
    std::uint64_t n_cycles = 0;
    bool converged = false;
    bool interrupted = false;
};
MultigridVcycleOutput multigrid_vcycle(std::vector<double> source, std::vector<double> psi_bc,
                                       std::size_t nz, std::size_t nr, double r_min, double r_max,
                                       double z_min, double z_max, std::uint64_t max_cycles,
                                       double tol, Interrupt& stop = Interrupt::never());

}  // namespace rozude::math
