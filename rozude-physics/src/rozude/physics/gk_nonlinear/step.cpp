// The RK4 step: every stage starts from the given distribution; the weighted sum of the stage
// derivatives is kept in one array in the order ((k1 + 2 k2) + 2 k3) + k4.
#include "rozude/physics/gk_nonlinear/step.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "rozude/physics/gk_nonlinear/fields.hpp"
#include "rozude/physics/gk_nonlinear/terms.hpp"

namespace rozude::physics::gk {

namespace {

std::string shape_text(std::span<const std::size_t> shape) {
    std::string text = "(";
    for (std::size_t a = 0; a < shape.size(); ++a) {
        if (a > 0) text += ", ";
        text += std::to_string(shape[a]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// stage = f + (k 0.5) h, or f + k h for the last stage, or f + S (h/6) for the result: each
// element's increment as `increment` forms it, added to f.
template <class Increment>
void advance(std::span<const Complex> f, std::span<const Complex> k, std::span<Complex> stage,
             Increment increment) {
    for (std::size_t n = 0; n < f.size(); ++n)
        stage[n] =
            Complex(f[n].real() + increment(k[n].real()), f[n].imag() + increment(k[n].imag()));
}

// The stage state: the stage distribution with its own potential and, when electromagnetic, A_par.
void solve_fields(const NonlinearGkSolver& solver, GkState& stage) {
    stage.phi = gk_field_solve(solver, stage.f);
    if (solver.config.electromagnetic) stage.a_par = gk_ampere_solve(solver, stage.f);
}

}  // namespace

std::string gk_state_shape_error(const NonlinearGkSolver& solver,
                                 std::span<const std::size_t> f_shape,
                                 std::span<const std::size_t> phi_shape) {
    const GkConfig& c = solver.config;
    if (f_shape.size() != 6 || phi_shape.size() != 3) return "incompatible shapes";
    const std::size_t f_want[6] = {c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
    const std::size_t phi_want[3] = {c.n_kx, c.n_ky, c.n_theta};
    if (!std::equal(f_shape.begin(), f_shape.end(), f_want))
        return "f_py must have shape " + shape_text(f_want) + ", got " + shape_text(f_shape);
    if (!std::equal(phi_shape.begin(), phi_shape.end(), phi_want))
        return "phi_py must have shape " + shape_text(phi_want) + ", got " + shape_text(phi_shape);
    return {};
}

Result<GkState> gk_rk4_step(const NonlinearGkSolver& solver, const GkState& state, double dt,
                            Interrupt& stop) {
    const double h = dt;
    const std::size_t size = solver.state_size();
    const auto work = static_cast<std::int64_t>(size);
    const std::span<const Complex> f = state.f;

    std::vector<Complex> sum(size);  // k1, then k1 + (k2 + k2), ...
    gk_rhs_into(solver, state, sum);
    if (stop.poll(work)) return interrupted();

    GkState stage{std::vector<Complex>(size), {}, 0.5 * h + state.time, std::nullopt};
    std::vector<Complex> k(size);
    advance(f, sum, stage.f, [h](double x) { return (x * 0.5) * h; });
    solve_fields(solver, stage);
    gk_rhs_into(solver, stage, k);  // k2
    if (stop.poll(work)) return interrupted();
    for (std::size_t n = 0; n < size; ++n) sum[n] = plus(sum[n], plus(k[n], k[n]));

    advance(f, k, stage.f, [h](double x) { return (x * 0.5) * h; });
    solve_fields(solver, stage);
    gk_rhs_into(solver, stage, k);  // k3
    if (stop.poll(work)) return interrupted();
    for (std::size_t n = 0; n < size; ++n) sum[n] = plus(sum[n], plus(k[n], k[n]));

    stage.time = state.time + h;
    advance(f, k, stage.f, [h](double x) { return x * h; });
    solve_fields(solver, stage);
    gk_rhs_into(solver, stage, k);  // k4
    if (stop.poll(work)) return interrupted();
    for (std::size_t n = 0; n < size; ++n) sum[n] = plus(sum[n], k[n]);

    k = std::vector<Complex>();  // the last stage derivative is summed; free it before the result
    const double sixth = h / 6.0;
    advance(f, sum, stage.f, [sixth](double x) { return x * sixth; });
    solve_fields(solver, stage);
    return stage;
}

}  // namespace rozude::physics::gk
