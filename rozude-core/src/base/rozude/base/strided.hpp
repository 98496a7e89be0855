// Read-only views of float64 arrays in any memory layout, the form in which kernels take argument
// arrays: byte strides (negative, zero or unaligned alike), so sliced, transposed, reversed or
// broadcast arrays are read in place, one value at a time.
#pragma once

#include <cstddef>
#include <cstring>

namespace rozude {

struct StridedVector {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
    std::ptrdiff_t stride_bytes = sizeof(double);

    double operator[](std::size_t i) const {
        double value;
        std::memcpy(&value, data + static_cast<std::ptrdiff_t>(i) * stride_bytes, sizeof value);
        return value;
    }
};

struct StridedMatrix {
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

    // The same values with rows and columns exchanged (no copy).
    StridedMatrix transposed() const {
        return {data, cols, rows, col_stride_bytes, row_stride_bytes};
    }

    // The view of `rows` x `cols` values stored row by row at `values`.
    static StridedMatrix row_major(const double* values, std::size_t rows, std::size_t cols) {
        const auto step = static_cast<std::ptrdiff_t>(sizeof(double));
        return {reinterpret_cast<const unsigned char*>(values), rows, cols,
                static_cast<std::ptrdiff_t>(cols) * step, step};
    }
};

}  // namespace rozude
