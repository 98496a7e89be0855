// A read-only view of a two-dimensional float64 array in any memory layout, the form in which the
// surrogates take their argument arrays: byte strides, so sliced, transposed or reversed arrays
// are read in place.
#pragma once

#include <cstddef>
#include <cstring>

namespace rozude::ml {

struct StridedView2D {
    const unsigned char* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::ptrdiff_t row_stride_bytes = 0;
    std::ptrdiff_t col_stride_bytes = 0;

    double operator()(std::size_t row, std::size_t col) const {
        double value;
        std::memcpy(&value,
                    data + static_cast<std::ptrdiff_t>(row) * row_stride_bytes +
                        static_cast<std::ptrdiff_t>(col) * col_stride_bytes,
                    sizeof value);
        return value;
    }

    // The view of `rows` x `cols` values stored row by row at `values`.
    static StridedView2D row_major(const double* values, std::size_t rows, std::size_t cols) {
        const auto step = static_cast<std::ptrdiff_t>(sizeof(double));
        return {reinterpret_cast<const unsigned char*>(values), rows, cols,
                static_cast<std::ptrdiff_t>(cols) * step, step};
    }
};

}  // namespace rozude::ml
