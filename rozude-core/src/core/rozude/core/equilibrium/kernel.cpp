// Construction of the equilibrium kernel state from a configuration file, copies of its arrays
// and the choice of the inner solver.
#include "rozude/core/equilibrium/kernel.hpp"

#include <array>
#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/base/text.hpp"

namespace rozude::core {

// A configuration that fails to load is returned as its own failure. Only after a successful load
// is the grid sized from grid_resolution.
Result<RozudeKernel> RozudeKernel::from_config_path(std::string_view config_path, Interrupt& stop) {
    Result<ReactorConfig> config = load_reactor_config(config_path, stop);
    if (!config) return config.failure();
    const ReactorConfig& c = *config;
    // psi and j_phi beside the grid's two meshes, which build_grid charges itself.
    charge_meshes_beside_grid(c.grid_resolution[0], c.grid_resolution[1], kKernelMeshes - 2);
    Grid grid = build_grid(c.grid_resolution[0], c.grid_resolution[1], c.dimensions.R_min,
                           c.dimensions.R_max, c.dimensions.Z_min, c.dimensions.Z_max);
    // c is not read after this line, so the configuration can be moved into the kernel.
    return RozudeKernel(std::move(config).value(), std::move(grid));
}

RozudeKernel::RozudeKernel(ReactorConfig config_in, Grid grid_in)
    : config(std::move(config_in)), grid(std::move(grid_in)) {
    // psi and j_phi each start as zeros over one mesh, and that is what get_psi and get_j_phi
    // return until a solve writes them.
    const std::size_t cells = mesh_size(grid.nr, grid.nz);
    psi.assign(cells, 0.0);
    j_phi.assign(cells, 0.0);
}

namespace {

// A copy of one of the kernel's arrays for Python, charged to the call before it is made.
NdArray<double> copy_for_caller(const std::vector<double>& values, const char* name,
                                std::vector<std::size_t> shape) {
    // The element count goes into the refusal text, e.g. "a copy of psi (4096 values) cannot be
    // held in memory".
    return NdArray<double>(charged_copy(values,
                                        [&] {
                                            return std::string("a copy of ") + name + " (" +
                                                   std::to_string(values.size()) +
                                                   " values) cannot be held in memory";
                                        }),
                           std::move(shape));
}

}  // namespace

NdArray<double> RozudeKernel::get_r() const {
    return copy_for_caller(grid.r, "r", {grid.r.size()});
}

NdArray<double> RozudeKernel::get_z() const {
    return copy_for_caller(grid.z, "z", {grid.z.size()});
}

NdArray<double> RozudeKernel::get_psi() const {
    // The flat array is handed out with shape (nz, nr), which matches its row-major storage index
    // i * nr + j.
    return copy_for_caller(psi, "psi",
                           {static_cast<std::size_t>(grid.nz), static_cast<std::size_t>(grid.nr)});
}

NdArray<double> RozudeKernel::get_j_phi() const {
    return copy_for_caller(j_phi, "j_phi",
                           {static_cast<std::size_t>(grid.nz), static_cast<std::size_t>(grid.nr)});
}

std::string_view RozudeKernel::solver_method_name() const {
    // Any method other than Sor reads as "multigrid".
    return solver_method == SolverMethod::Sor ? "sor" : "multigrid";
}

Result<void> RozudeKernel::set_solver_method(std::string_view method) {
    struct Name {
        std::string_view text;
        SolverMethod method;
    };
    // Five accepted names map onto the two methods. The names are all distinct, so the first match
    // is the only one.
    static constexpr std::array<Name, 5> kNames{{{"sor", SolverMethod::Sor},
                                                 {"picard_sor", SolverMethod::Sor},
                                                 {"mg", SolverMethod::Multigrid},
                                                 {"multigrid", SolverMethod::Multigrid},
                                                 {"picard_multigrid", SolverMethod::Multigrid}}};
    for (const Name& name : kNames) {
        // The comparison lowers ASCII capitals in the caller's text, so "MG" or "Picard_SOR" are
        // accepted.
        if (equals_lowercased(method, name.text)) {
            solver_method = name.method;
            return {};
        }
    }
    // solver_method is left as it was, and the refusal quotes the caller's text through
    // bounded_quote.
    return argument_refused("Unknown solver method '" + bounded_quote(method) +
                            "'. Use 'sor' or 'multigrid'.");
}

}  // namespace rozude::core
