// NdArray: an owned row-major array with its shape, handed by kernels to the bindings, which
// give its buffer to a NumPy array without copying.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace rozude {

template <class T>
struct NdArray {
    std::vector<T> data;
    std::vector<std::size_t> shape;

    NdArray() = default;
    NdArray(std::vector<T> values, std::vector<std::size_t> dims)
        : data(std::move(values)), shape(std::move(dims)) {}
    // A 1-D array of the vector's length.
    explicit NdArray(std::vector<T> values) : data(std::move(values)), shape{data.size()} {}
};

}  // namespace rozude
