// The gyrokinetic state check: shapes named in the refusal as Python shows them, element counts of
// flat arrays, then the conditions of the configuration.
#include "rozude/physics/gk_nonlinear/state_check.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace rozude::physics::gk {

namespace {

// Formats a shape the way Python prints a tuple, so the refusal text matches what the caller sees:
// {5} becomes "(5,)", {2, 3} becomes "(2, 3)" and an empty shape becomes "()".
std::string shape_text(std::span<const std::size_t> shape) {
    std::string text = "(";
    for (std::size_t a = 0; a < shape.size(); ++a) {
        if (a > 0) text += ", ";
        text += std::to_string(shape[a]);
    }
    return text + (shape.size() == 1 ? ",)" : ")");
}

// Kinetic electrons are species 1: the field solves and the right-hand side read it.
Result<void> check_species_count(const NonlinearGkSolver& solver) {
    // The field solves and the right-hand side read species 1 as the kinetic electrons, so a
    // single-species configuration with kinetic electrons is refused.
    if (solver.config.kinetic_electrons && solver.config.n_species < 2)
        return argument_refused("kinetic electrons need a second species");
    return {};
}

}  // namespace

Result<void> check_gk_configuration(const NonlinearGkSolver& solver) {
    // The three-point condition is tested before the species count, so a configuration failing
    // both is refused for streaming.
    if (solver.config.n_theta < 3) return argument_refused("streaming needs three theta points");
    return check_species_count(solver);
}

Result<void> check_gk_state(const NonlinearGkSolver& solver, std::span<const std::size_t> f_shape,
                            std::span<const std::size_t> phi_shape) {
    const GkConfig& c = solver.config;
    // The rank is tested first because the std::equal calls below walk the whole incoming span
    // against fixed arrays of six and three extents.
    if (f_shape.size() != 6 || phi_shape.size() != 3)
        return argument_refused("incompatible shapes");
    const std::size_t f_want[6] = {c.n_species, c.n_kx, c.n_ky, c.n_theta, c.n_vpar, c.n_mu};
    const std::size_t phi_want[3] = {c.n_kx, c.n_ky, c.n_theta};
    // Extents are compared in order, species first. For example, a shape of (2, 16, 16, 64, 16)
    // has already been refused above as "incompatible shapes".
    if (!std::equal(f_shape.begin(), f_shape.end(), f_want))
        return argument_refused("f_py must have shape " + shape_text(f_want) + ", got " +
                                shape_text(f_shape));
    if (!std::equal(phi_shape.begin(), phi_shape.end(), phi_want))
        return argument_refused("phi_py must have shape " + shape_text(phi_want) + ", got " +
                                shape_text(phi_shape));
    return check_gk_configuration(solver);
}

Result<void> check_gk_state(const NonlinearGkSolver& solver, std::span<const Complex> f,
                            std::span<const Complex> phi, std::span<const Complex> a_par) {
    // The checks run in a fixed order and the first refusal is returned: the distribution (its
    // size, then the species count), phi, a present A_par, then the configuration.
    if (auto distribution = check_gk_distribution(solver, f); !distribution) return distribution;
    if (auto field = check_gk_field(solver, phi); !field) return field;
    // An empty A_par means there is none, so it is not checked at all.
    if (!a_par.empty())
        if (auto field = check_gk_field(solver, a_par); !field) return field;
    return check_gk_configuration(solver);
}

Result<void> check_gk_distribution(const NonlinearGkSolver& solver, std::span<const Complex> f) {
    if (f.size() != solver.state_size())
        return argument_refused("gyrokinetic distribution of the wrong size");
    return check_species_count(solver);
}

Result<void> check_gk_field(const NonlinearGkSolver& solver, std::span<const Complex> field) {
    if (field.size() != solver.field_size()) return argument_refused("field of the wrong size");
    return {};
}

void require_accepted(const Result<void>& checked) {
    // An accepted result does nothing. A refusal becomes an exception carrying the same message.
    if (!checked) throw std::invalid_argument(checked.error().message());
}

}  // namespace rozude::physics::gk
