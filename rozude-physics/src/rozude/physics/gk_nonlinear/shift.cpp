// Parallel shift and flux-tube connection: a field line that leaves the theta grid at one end
// re-enters at the other with its radial phase advanced by ky s_hat x.
#include "rozude/physics/gk_nonlinear/shift.hpp"

#include <algorithm>
#include <stdexcept>

namespace rozude::physics::gk {

namespace {

// Elements in one kx row of a plane, each the start of one kx lane: with n_ky 4, n_vpar 8 and n_mu
// 2 a row holds 64 values.
std::size_t plane_lanes(const NonlinearGkSolver& solver) {
    return solver.config.n_ky * solver.config.n_vpar * solver.config.n_mu;
}

// a t as a complex product written out (no conjugation).
inline Complex times(Complex a, Complex t) {
    // The plain four-product formula, without the special handling of infinities and NaN that
    // std::complex multiplication may apply.
    return {a.real() * t.real() - a.imag() * t.imag(), a.real() * t.imag() + a.imag() * t.real()};
}

}  // namespace

ConnectionPlans::ConnectionPlans(const NonlinearGkSolver& solver)
    : inverse(solver.config.n_kx, 1, plane_lanes(solver), math::BatchDirection::Inverse),
      forward(solver.config.n_kx, 1, plane_lanes(solver), math::BatchDirection::Forward) {}

void connect_plane(const NonlinearGkSolver& solver, const ConnectionPlans& plans,
                   std::span<const Complex> table, std::span<Complex> plane) {
    const std::size_t nkx = solver.config.n_kx;
    const std::size_t nky = solver.config.n_ky;
    const std::size_t lanes = plane_lanes(solver);
    const std::size_t per_ky = solver.config.n_vpar * solver.config.n_mu;
    // Sizes are checked before anything is transformed, since the plane is changed in place.
    if (plane.size() != nkx * lanes || table.size() != nkx * nky)
        throw std::invalid_argument("connection plane or table of the wrong size");
    plans.inverse.run(plane.data());
    // The inverse is scaled by 1/n_kx here, so with a table of ones the inverse and forward
    // transforms give back the input.
    const double scale = 1.0 / static_cast<double>(nkx);
    for (std::size_t x = 0; x < nkx; ++x) {
        Complex* row = plane.data() + x * lanes;
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            const Complex a(row[lane].real() * scale, row[lane].imag() * scale);
            // lane / per_ky is the ky index of the lane: with per_ky 16, lane 37 takes table[x
            // n_ky + 2].
            row[lane] = times(a, table[x * nky + lane / per_ky]);
        }
    }
    plans.forward.run(plane.data());
}

std::vector<Complex> gk_connection_phase(const NonlinearGkSolver& solver,
                                         std::span<const Complex> plane,
                                         std::span<const Complex> table) {
    // The caller's plane is left untouched; the transform plans are built anew on each call.
    std::vector<Complex> out(plane.begin(), plane.end());
    connect_plane(solver, ConnectionPlans(solver), table, out);
    return out;
}

std::vector<Complex> gk_axis_shift(const NonlinearGkSolver& solver, std::span<const Complex> f_s,
                                   std::int64_t s) {
    const GkConfig& c = solver.config;
    const auto n_theta = static_cast<std::int64_t>(c.n_theta);
    if (f_s.size() != solver.species_size())
        throw std::invalid_argument("species array of the wrong size");
    // With |s| < n_theta, one wrap of the source index always brings it into [0, n_theta).
    if (s <= -n_theta || s >= n_theta) throw std::invalid_argument("shift beyond one turn");
    const std::size_t rows = c.n_kx * c.n_ky;  // (kx, ky) pairs
    const std::size_t block = c.n_vpar * c.n_mu;
    const std::size_t row_stride = c.n_theta * block;

    std::vector<Complex> out(f_s.size());
    std::vector<Complex> plane(rows * block);
    // The plans are built once and used for every incoming plane.
    const ConnectionPlans plans(solver);
    for (std::int64_t i = 0; i < n_theta; ++i) {
        // Example with n_theta 8: s = 3, i = 1 gives unfolded -2, source 6 and the minus table; s
        // = -3, i = 6 gives unfolded 9, source 1 and the plus table.
        const std::int64_t unfolded = i - s;
        std::int64_t j = unfolded;
        if (j < 0) j += n_theta;
        if (j >= n_theta) j -= n_theta;
        const auto source = static_cast<std::size_t>(j);
        const auto target = static_cast<std::size_t>(i);
        // Gathers theta plane `source` from every (kx, ky) row into one contiguous plane, the
        // layout connect_plane expects.
        for (std::size_t r = 0; r < rows; ++r) {
            const Complex* from = f_s.data() + r * row_stride + source * block;
            std::copy(from, from + block, plane.data() + r * block);
        }
        // At most one of these two applies; an unwrapped source is copied unchanged.
        if (unfolded < 0) connect_plane(solver, plans, solver.connection_phase_minus, plane);
        if (unfolded >= n_theta) connect_plane(solver, plans, solver.connection_phase_plus, plane);
        // Scatters the plane back into theta slot `target` of each row.
        for (std::size_t r = 0; r < rows; ++r) {
            const Complex* from = plane.data() + r * block;
            std::copy(from, from + block, out.data() + r * row_stride + target * block);
        }
    }
    return out;
}

}  // namespace rozude::physics::gk
