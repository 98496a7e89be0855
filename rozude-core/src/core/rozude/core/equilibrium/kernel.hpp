// RozudeKernel: the whole state of one Grad-Shafranov equilibrium kernel object (configuration,
// grid, flux and current density, results of the last solve) and its small state accessors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/expected.hpp"
#include "rozude/base/grid.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/core/config/reactor_config.hpp"

namespace rozude::core {

// Inner solver of the equilibrium iteration.
enum class SolverMethod { Sor = 0, Multigrid = 1 };

// A point of the poloidal plane, (R, Z) in metres.
using RzPoint = std::pair<double, double>;

// (nz, nr) arrays of doubles a kernel holds: the grid's rr and zz, psi and j_phi. A grid whose
// arrays cannot be held in memory is refused with MemoryError before anything is allocated.
inline constexpr std::uint64_t kKernelMeshes = 4;

// State of one kernel. Every 2-D array is row-major with shape (nz, nr) = (grid.nz, grid.nr):
// element [i][j] (Z row i, R column j) is at index i * nr + j.
//
// The solve (solve_equilibrium) rewrites the results block on every call, starting afresh from
// the vacuum flux; the thermodynamics read psi, psi_axis and psi_boundary of the last successful
// solve. The profile and particle fields select the profile source and the particle-current blend
// of the solve; no Python method sets them, so from Python they keep their initial values.
class RozudeKernel {
public:
    // Loads the configuration, builds the grid and zeroes psi and j_phi. No configuration value
    // is tested here; a grid whose kernel arrays cannot be held in memory is refused with
    // AllocationFailure (charge_meshes_beside_grid) before anything is allocated.
    // A configuration read from a pipe waits for its writer as long as `stop` lets it.
    static Result<RozudeKernel> from_config_path(std::string_view config_path,
                                                 Interrupt& stop = Interrupt::never());
    RozudeKernel(ReactorConfig config, Grid grid);

    // ---- results of the last solve ----
    std::optional<RzPoint> magnetic_axis;
    std::optional<RzPoint> x_point;
    std::vector<double> psi;    // poloidal flux, (nz, nr), zeros until solved
    std::vector<double> j_phi;  // toroidal current density, (nz, nr), zeros until solved
    std::optional<std::vector<double>> b_r;  // (nz, nr) when present
    std::optional<std::vector<double>> b_z;  // (nz, nr) when present
    double psi_axis = 0.0;
    double psi_boundary = 0.0;
    // False from a solve that failed after rewriting psi until the next successful solve:
    // psi_axis and psi_boundary then belong to an earlier flux.
    bool flux_normalisation_valid = true;

    // ---- profile source and particle coupling (never set from Python) ----
    std::optional<PedestalParams> params_p;
    std::optional<PedestalParams> params_ff;
    std::optional<std::vector<double>> particle_current;  // (nz, nr) when present
    double particle_coupling = 0.0;
    bool external_profile_mode = false;

    // ---- fixed for the object's lifetime ----
    ReactorConfig config;
    Grid grid;

    // ---- choice of inner solver, read by the next solve ----
    SolverMethod solver_method = SolverMethod::Sor;

    // Copies of the state as new arrays: r (nr), z (nz), psi and j_phi (nz, nr), each charged
    // to the call first (AllocationFailure "a copy of psi (N values) cannot be held in memory").
    NdArray<double> get_r() const;
    NdArray<double> get_z() const;
    NdArray<double> get_psi() const;
    NdArray<double> get_j_phi() const;

    // (nr, nz), while the arrays have shape (nz, nr).
    std::pair<std::uint64_t, std::uint64_t> grid_shape() const { return {grid.nr, grid.nz}; }

    // "sor" or "multigrid".
    std::string_view solver_method_name() const;

    // Matches the caller's name with ASCII capitals read as small letters: sor, picard_sor -> SOR;
    // mg, multigrid, picard_multigrid -> multigrid. An unknown name leaves the method unchanged
    // and is refused with a message quoting the caller's text as given (up to kQuotedTextBytes).
    Result<void> set_solver_method(std::string_view method);
};

}  // namespace rozude::core
