// NumPy C API use: the one translation unit that owns the API table, loaded on first use.
#include "rozude/bind/numpy.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <numpy/arrayobject.h>
#include <span>

namespace rozude::py {

namespace {

bool ensure_numpy() {
    if (PyArray_API != nullptr) return true;
    return PyArray_ImportNumPyAPI() >= 0;
}

int typenum_of(ElementType type) { return type == ElementType::Float64 ? NPY_DOUBLE : NPY_CDOUBLE; }

// Frees the native buffer when the last array viewing it dies.
template <class T>
void free_owned_buffer(PyObject* capsule) {
    const std::unique_ptr<std::vector<T>> owned(
        static_cast<std::vector<T>*>(PyCapsule_GetPointer(capsule, "rozude.buffer")));
}

// The answer's buffer is made already, often by a call that has changed its object since: the few
// bytes of bookkeeping that wrap it are counted, never refused.
template <class T>
PyObject* wrap_buffer(std::vector<T>&& data, const std::vector<std::size_t>& shape, int typenum) {
    if (!ensure_numpy()) return nullptr;
    const CountOnly bookkeeping;
    // The extents on the stack: every array result passes here, and a block for them would be
    // one allocation more on the way of every small getter.
    if (shape.size() > NPY_MAXDIMS) {
        PyErr_SetString(PyExc_ValueError, "an array result of more dimensions than NumPy takes");
        return nullptr;
    }
    std::array<npy_intp, NPY_MAXDIMS> extents{};
    std::copy(shape.begin(), shape.end(), extents.begin());
    const std::span<npy_intp> dims(extents.data(), shape.size());
    std::size_t expected = 1;
    for (auto d : shape) expected *= d;
    if (expected != data.size()) {
        PyErr_Format(PyExc_ValueError, "array of %zu elements cannot take the requested shape",
                     data.size());
        return nullptr;
    }
    auto owned = std::make_unique<std::vector<T>>(std::move(data));
    void* buffer = owned->empty() ? nullptr : owned->data();
    PyObject* array = nullptr;
    if (buffer == nullptr) {
        array = PyArray_SimpleNew(static_cast<int>(dims.size()), dims.data(), typenum);
        return array;
    }
    array = PyArray_New(&PyArray_Type, static_cast<int>(dims.size()), dims.data(), typenum, nullptr,
                        buffer, 0, NPY_ARRAY_CARRAY, nullptr);
    if (array == nullptr) return nullptr;
    PyObject* capsule = PyCapsule_New(owned.get(), "rozude.buffer", free_owned_buffer<T>);
    if (capsule == nullptr) {
        Py_DECREF(array);
        return nullptr;
    }
    static_cast<void>(owned.release());  // now owned by the capsule
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_DECREF(array);  // the reference to the capsule was stolen even on failure
        return nullptr;
    }
    return array;
}

}  // namespace

bool numpy_api_loaded() { return PyArray_API != nullptr; }

namespace {
// The array behind `obj` when it has exactly this element type and dimensionality (ndim < 0: any),
// else nullptr.
PyArrayObject* array_of_form(PyObject* obj, ElementType type, int ndim) {
    if (!PyArray_Check(obj)) return nullptr;
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    PyArray_Descr* wanted = PyArray_DescrFromType(typenum_of(type));
    const bool same_type = PyArray_EquivTypes(PyArray_DESCR(array), wanted);
    Py_DECREF(wanted);
    if (!same_type || (ndim >= 0 && PyArray_NDIM(array) != ndim)) return nullptr;
    return array;
}

const unsigned char* bytes_of(PyArrayObject* array) {
    return static_cast<const unsigned char*>(PyArray_DATA(array));
}
std::size_t extent_of(PyArrayObject* array, int axis) {
    return static_cast<std::size_t>(PyArray_DIM(array, axis));
}
}  // namespace

Form match_array(PyObject* obj, ElementType type, int ndim, ArrayInfo& out) {
    if (!ensure_numpy()) return Form::Failed;
    PyArrayObject* array = array_of_form(obj, type, ndim);
    if (array == nullptr) return Form::Other;
    const int nd = PyArray_NDIM(array);
    out.data = static_cast<const char*>(PyArray_DATA(array));
    out.shape.assign(PyArray_DIMS(array), PyArray_DIMS(array) + nd);
    out.strides.assign(PyArray_STRIDES(array), PyArray_STRIDES(array) + nd);
    const int flags = PyArray_FLAGS(array);
    out.c_contiguous = (flags & NPY_ARRAY_C_CONTIGUOUS) != 0;
    out.f_contiguous = (flags & NPY_ARRAY_F_CONTIGUOUS) != 0;
    out.aligned = (flags & NPY_ARRAY_ALIGNED) != 0;
    return Form::Match;
}

bool convert_array(PyObject* obj, ElementType type, int ndim, ArrayInfo& out) {
    return refuse_other_form(obj, "ndarray", match_array(obj, type, ndim, out));
}

Form match_strided(PyObject* obj, StridedVector& out) {
    if (!ensure_numpy()) return Form::Failed;
    PyArrayObject* array = array_of_form(obj, ElementType::Float64, 1);
    if (array == nullptr) return Form::Other;
    out = {bytes_of(array), extent_of(array, 0), PyArray_STRIDE(array, 0)};
    return Form::Match;
}

Form match_strided(PyObject* obj, StridedMatrix& out) {
    if (!ensure_numpy()) return Form::Failed;
    PyArrayObject* array = array_of_form(obj, ElementType::Float64, 2);
    if (array == nullptr) return Form::Other;
    out = {bytes_of(array), extent_of(array, 0), extent_of(array, 1), PyArray_STRIDE(array, 0),
           PyArray_STRIDE(array, 1)};
    return Form::Match;
}

PyObject* array_from_buffer(std::vector<double>&& data, const std::vector<std::size_t>& shape) {
    return wrap_buffer(std::move(data), shape, NPY_DOUBLE);
}

PyObject* array_from_buffer(std::vector<std::complex<double>>&& data,
                            const std::vector<std::size_t>& shape) {
    return wrap_buffer(std::move(data), shape, NPY_CDOUBLE);
}

}  // namespace rozude::py
