// Python entries of the dense Petri-net controller kernels. The arc and weight arguments are
// taken as any objects and classified by dimensionality here: a combination the kernels do not
// take is the entries' own TypeError, never an argument-conversion error.
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/phase/petri/petri_kernels.hpp"

namespace rozude::py {

namespace {

// An argument that may be a float64 array of one or two dimensions, or anything else.
struct Operand {
    int ndim = -1;  // 1 or 2 for a float64 array of that many dimensions, else -1
    ArrayInfo info;
};

// The result of an entry whose operands may come in a combination it refuses: the new array, or
// the fixed text of that TypeError.
struct Outcome {
    NdArray<double> array;
    const char* refusal = nullptr;
};

}  // namespace

template <>
struct FromPy<Operand> {
    // Never refuses for the type, dimensionality or element type; only a failure of the array
    // interface itself (NumPy not importable) passes through.
    static bool convert(PyObject* obj, Operand& out) {
        if (!convert_array(obj, ElementType::Float64, -1, out.info)) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
            PyErr_Clear();
            out.ndim = -1;
            return true;
        }
        const auto ndim = out.info.shape.size();
        out.ndim = ndim == 1 || ndim == 2 ? static_cast<int>(ndim) : -1;
        return true;
    }
};

template <>
struct ToPy<Outcome> {
    static PyObject* convert(Outcome outcome) {
        if (outcome.refusal != nullptr) return raise(ExcKind::Type, outcome.refusal);
        return ToPy<NdArray<double>>::convert(std::move(outcome.array));
    }
};

namespace {

rozude::StridedVector vector_of(const ArrayInfo& info) {
    return {reinterpret_cast<const unsigned char*>(info.data),
            static_cast<std::size_t>(info.shape[0]), info.strides[0]};
}
rozude::StridedVector vector_of(const Array1<double>& array) { return vector_of(array.info); }

rozude::StridedMatrix matrix_of(const ArrayInfo& info) {
    return {reinterpret_cast<const unsigned char*>(info.data),
            static_cast<std::size_t>(info.shape[0]), static_cast<std::size_t>(info.shape[1]),
            info.strides[0], info.strides[1]};
}

Result<Outcome> outcome_of(Result<std::vector<double>> values) {
    if (!values) return std::move(values).failure();
    return Outcome{NdArray<double>(std::move(values).value())};
}

Result<NdArray<double>> sample_firing(const Array1<double>& p_fire, std::uint64_t n_passes,
                                      std::uint64_t seed, bool antithetic, Interrupt& stop) {
    auto means = phase::sample_firing(vector_of(p_fire), n_passes, seed, antithetic, stop);
    if (!means) return std::move(means).failure();
    return NdArray<double>(std::move(means).value());
}

Result<Outcome> marking_update(const Array1<double>& marking, const Operand& w_in,
                               const Operand& w_out, const Array1<double>& firing,
                               Interrupt& stop) {
    if (w_in.ndim == 2 && w_out.ndim == 2) {
        return outcome_of(phase::marking_update(vector_of(marking), matrix_of(w_in.info),
                                                matrix_of(w_out.info), vector_of(firing), stop));
    }
    if (w_in.ndim == 1 && w_out.ndim == 1) {
        return outcome_of(phase::marking_update(vector_of(marking), vector_of(w_in.info),
                                                vector_of(w_out.info), vector_of(firing)));
    }
    return Outcome{{}, "vorn_marking_update expects matrix or vector pre/post arguments"};
}

Result<Outcome> dense_activations(const Operand& arg1, const Operand& arg2, Interrupt& stop) {
    if (arg1.ndim == 2 && arg2.ndim == 1)
        return outcome_of(
            phase::dense_activations(matrix_of(arg1.info), vector_of(arg2.info), stop));
    if (arg1.ndim == 1 && arg2.ndim == 2)
        return outcome_of(
            phase::dense_activations(matrix_of(arg2.info), vector_of(arg1.info), stop));
    return Outcome{{}, "vorn_dense_activations expects (matrix, vector) or (vector, matrix)"};
}

}  // namespace

// Shape mismatches are plain-text ValueErrors (refused arguments); the only other error is an
// interruption.
Api petri_api() {
    return {
        function<"vorn_dense_activations", dense_activations, ValueError, "arg1", "arg2">(
            "Dense activation kernel for VORN controller path."),
        function<"vorn_marking_update", marking_update, ValueError, "marking", "w_in", "w_out",
                 "firing">("Dense marking update kernel: clip(m - W_in^T f + W_out f, 0, 1)."),
        function<"vorn_sample_firing", sample_firing, ValueError, "p_fire", "n_passes", "seed",
                 "antithetic">(
            "Stochastic firing estimator for VORN transitions.\n\n"
            "Returns mean Bernoulli activation over `n_passes` samples with optional\n"
            "antithetic pairing."),
    };
}

}  // namespace rozude::py
