// The NPY array format (versions 1.0, 2.0 and 3.0) read from a byte stream: the header, a Python
// dict literal with descr, fortran_order and shape, then the elements.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rozude/base/interrupt.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/ml/npz_failure.hpp"
#include "rozude/ml/npz_zip.hpp"

namespace rozude::ml {

// Reads one NPY array of element type T (double: "<f8"/">f8"; std::int64_t: "<i8"/">i8";
// std::int32_t: "<i4"/">i4") and exactly `ndim` dimensions, in row-major order whatever the
// member's layout, then reads on to the end of the stream so that trailing bytes are counted and
// the stream's own end checks run. Storage grows with the data that actually arrives, never from
// the header's element count.
template <class T>
NpzResult<NdArray<T>> read_npy(ByteReader& in, std::size_t ndim, Interrupt& stop);

extern template NpzResult<NdArray<double>> read_npy<double>(ByteReader&, std::size_t, Interrupt&);
extern template NpzResult<NdArray<std::int64_t>> read_npy<std::int64_t>(ByteReader&, std::size_t,
                                                                        Interrupt&);
extern template NpzResult<NdArray<std::int32_t>> read_npy<std::int32_t>(ByteReader&, std::size_t,
                                                                        Interrupt&);

}  // namespace rozude::ml
