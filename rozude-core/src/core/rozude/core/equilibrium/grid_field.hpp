// GridField: an (nz, nr) array bound to the grid it lives on, formed once its shape has been
// tested, that knows whether all of its values are finite.
#pragma once

#include <optional>
#include <vector>

#include "rozude/base/grid.hpp"
#include "rozude/math/stencil_grid.hpp"

namespace rozude::core {

// The flux, a current density or a mesh of a grid, row-major with the grid's shape. It exists
// only when the shape matches, so an operation that takes a field tests the shape no more, and it
// carries whether every value is finite, so no operation scans for that again: the field found
// out with one scan when it was formed, or the pass that rewrote the values found out as it wrote
// them (the relaxation of the equilibrium does). A view: the values and the grid must outlive it.
class GridField {
public:
    // The field of `values` when they have the shape (grid.nz, grid.nr), else nothing; one scan
    // finds whether every value is finite.
    static std::optional<GridField> scan(const std::vector<double>& values, const Grid& grid);

    // The values were rewritten in place with their shape kept, by a pass that found whether
    // every one of them is finite.
    void rewritten(bool finite) { finite_ = finite; }

    const std::vector<double>& values() const { return *values_; }
    const double* data() const { return values_->data(); }
    const Grid& grid() const { return *grid_; }
    bool finite() const { return finite_; }
    math::ConstField view() const;

private:
    GridField(const std::vector<double>& values, const Grid& grid, bool finite)
        : values_(&values), grid_(&grid), finite_(finite) {}

    const std::vector<double>* values_;
    const Grid* grid_;
    bool finite_;
};

}  // namespace rozude::core
