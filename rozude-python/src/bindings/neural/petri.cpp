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

// A float64 array of one or two dimensions, or anything else.
using Operand = OneOf<StridedVector, StridedMatrix>;
using Outcome = OrTypeError<NdArray<double>>;

Result<Outcome> outcome_of(Result<std::vector<double>> values) {
    if (!values) return std::move(values).failure();
    return Outcome{NdArray<double>(std::move(values).value())};
}

Result<NdArray<double>> sample_firing(StridedVector p_fire, std::uint64_t n_passes,
                                      std::uint64_t seed, bool antithetic, Interrupt& stop) {
    auto means = phase::sample_firing(p_fire, n_passes, seed, antithetic, stop);
    if (!means) return std::move(means).failure();
    return NdArray<double>(std::move(means).value());
}

Result<Outcome> marking_update(StridedVector marking, const Operand& w_in, const Operand& w_out,
                               StridedVector firing, Interrupt& stop) {
    const auto* in_matrix = w_in.get<StridedMatrix>();
    const auto* out_matrix = w_out.get<StridedMatrix>();
    if (in_matrix != nullptr && out_matrix != nullptr)
        return outcome_of(phase::marking_update(marking, *in_matrix, *out_matrix, firing, stop));
    const auto* pre = w_in.get<StridedVector>();
    const auto* post = w_out.get<StridedVector>();
    if (pre != nullptr && post != nullptr)
        return outcome_of(phase::marking_update(marking, *pre, *post, firing));
    return type_error<NdArray<double>>(
        "vorn_marking_update expects matrix or vector pre/post arguments");
}

Result<Outcome> dense_activations(const Operand& arg1, const Operand& arg2, Interrupt& stop) {
    const auto* first_matrix = arg1.get<StridedMatrix>();
    const auto* second_vector = arg2.get<StridedVector>();
    if (first_matrix != nullptr && second_vector != nullptr)
        return outcome_of(phase::dense_activations(*first_matrix, *second_vector, stop));
    const auto* first_vector = arg1.get<StridedVector>();
    const auto* second_matrix = arg2.get<StridedMatrix>();
    if (first_vector != nullptr && second_matrix != nullptr)
        return outcome_of(phase::dense_activations(*second_matrix, *first_vector, stop));
    return type_error<NdArray<double>>(
        "vorn_dense_activations expects (matrix, vector) or (vector, matrix)");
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
