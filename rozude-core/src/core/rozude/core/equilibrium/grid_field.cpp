// GridField: an (nz, nr) array bound to the grid it lives on, formed once its shape has been
// tested, that knows whether all of its values are finite.
#include "rozude/core/equilibrium/grid_field.hpp"

#include "rozude/base/grid_checks.hpp"

namespace rozude::core {

std::optional<GridField> GridField::scan(const std::vector<double>& values, const Grid& grid) {
    if (!has_shape(values, grid.nz, grid.nr)) return std::nullopt;
    return GridField(values, grid, all_finite(values));
}

math::ConstField GridField::view() const {
    return {values_->data(), static_cast<std::size_t>(grid_->nz),
            static_cast<std::size_t>(grid_->nr)};
}

}  // namespace rozude::core
