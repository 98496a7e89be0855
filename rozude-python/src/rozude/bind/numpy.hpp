// The array boundary. The NumPy C API is looked up on the first array conversion or result,
// never at import. Arguments are read through their strides and never written; results take
// over the native buffer.
#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

#include "rozude/base/memory.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/base/strided.hpp"
#include "rozude/bind/convert.hpp"

namespace rozude::py {

enum class ElementType { Float64, Complex128 };

struct ArrayInfo {
    const char* data = nullptr;
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;  // in bytes
    bool c_contiguous = false;
    bool f_contiguous = false;
    bool aligned = false;
};

// Reads an ndarray of exactly this element type (native byte order) and dimensionality (ndim < 0:
// any). Anything else is Form::Other without an error; Form::Failed only when NumPy cannot be
// loaded. convert_array refuses the other forms with the wrong-type TypeError naming 'ndarray'.
Form match_array(PyObject* obj, ElementType type, int ndim, ArrayInfo& out);
bool convert_array(PyObject* obj, ElementType type, int ndim, ArrayInfo& out);

// A float64 argument array of one or two dimensions as the strided view the kernels take, read in
// place whatever its strides. The view holds no reference: it is valid while the call runs.
Form match_strided(PyObject* obj, StridedVector& out);
Form match_strided(PyObject* obj, StridedMatrix& out);

// Makes a new writable C-order array that takes over `data` (its size must match the shape).
PyObject* array_from_buffer(std::vector<double>&& data, const std::vector<std::size_t>& shape);
PyObject* array_from_buffer(std::vector<std::complex<double>>&& data,
                            const std::vector<std::size_t>& shape);

// True once the NumPy C API has been loaded in this process.
bool numpy_api_loaded();

// A strided read-only view of an argument array of N dimensions (N < 0: any).
template <class T, int N>
struct ArrayView {
    ArrayInfo info;

    std::size_t ndim() const { return info.shape.size(); }
    // NumPy keeps an array's element count within its index type, whatever its strides (a
    // broadcast view of a few bytes may still claim that many elements).
    std::size_t size() const {
        std::size_t n = 1;
        for (auto s : info.shape) n *= static_cast<std::size_t>(s);
        return n;
    }
    std::size_t extent(std::size_t axis) const {
        return static_cast<std::size_t>(info.shape[axis]);
    }
    T operator()(std::size_t i) const requires(N == 1) {
        return load(info.data + static_cast<Py_ssize_t>(i) * info.strides[0]);
    }
    T operator()(std::size_t i, std::size_t j) const requires(N == 2) {
        return load(info.data + static_cast<Py_ssize_t>(i) * info.strides[0] +
                    static_cast<Py_ssize_t>(j) * info.strides[1]);
    }
    // Copies the elements in row-major (view) order, charged to the call first (MemoryError "an
    // array of N elements cannot be held in memory"): a broadcast view costs its caller nothing
    // while its copy is full size.
    std::vector<T> to_vector() const {
        std::vector<T> out;
        reserve_or_refuse(out, size(), [&] {
            return "an array of " + std::to_string(size()) + " elements cannot be held in memory";
        });
        if (size() == 0) return out;
        std::vector<std::size_t> index(ndim(), 0);
        while (true) {
            const char* p = info.data;
            for (std::size_t a = 0; a < ndim(); ++a)
                p += static_cast<Py_ssize_t>(index[a]) * info.strides[a];
            out.push_back(load(p));
            std::size_t a = ndim();
            while (a > 0) {
                --a;
                if (++index[a] < extent(a)) break;
                index[a] = 0;
                if (a == 0) return out;
            }
            if (ndim() == 0) return out;
        }
    }
    // Contiguous (C or Fortran) and aligned, or empty: what bodies that need raw memory require.
    bool contiguous() const {
        return size() == 0 ||
               (info.data != nullptr && info.aligned && (info.c_contiguous || info.f_contiguous));
    }

private:
    static T load(const char* p) {
        T value;
        __builtin_memcpy(&value, p, sizeof(T));
        return value;
    }
};

template <class T>
using Array1 = ArrayView<T, 1>;
template <class T>
using Array2 = ArrayView<T, 2>;
template <class T>
using ArrayN = ArrayView<T, -1>;

template <class T>
constexpr ElementType element_type_of() {
    if constexpr (std::is_same_v<T, double>)
        return ElementType::Float64;
    else
        return ElementType::Complex128;
}

template <class T, int N>
struct FromPy<ArrayView<T, N>> {
    static Form match(PyObject* obj, ArrayView<T, N>& out) {
        return match_array(obj, element_type_of<T>(), N, out.info);
    }
    static bool convert(PyObject* obj, ArrayView<T, N>& out) {
        return convert_array(obj, element_type_of<T>(), N, out.info);
    }
};

template <class View>
requires(std::is_same_v<View, StridedVector> ||
         std::is_same_v<View, StridedMatrix>) struct FromPy<View> {
    static Form match(PyObject* obj, View& out) { return match_strided(obj, out); }
    static bool convert(PyObject* obj, View& out) {
        return refuse_other_form(obj, "ndarray", match(obj, out));
    }
};

template <class T>
struct ToPy<rozude::NdArray<T>> {
    static PyObject* convert(rozude::NdArray<T> a) {
        return array_from_buffer(std::move(a.data), a.shape);
    }
};

}  // namespace rozude::py
