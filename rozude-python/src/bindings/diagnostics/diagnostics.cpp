// Python entries of the diagnostics: flux-loop sensors and chord tomography.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bindings/pending.hpp"
#include "bindings/registry.hpp"

namespace rozude::bindings {
struct TomographyState {};
}  // namespace rozude::bindings

namespace rozude::py {
template <>
struct PyClass<bindings::TomographyState> {
    static constexpr const char* name = "PyTomography";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

using namespace rozude::py;
using Point = std::pair<double, double>;
using Chord = std::pair<Point, Point>;

PyTypeObject* PyTomography_type_object() { return registration_type<TomographyState>(); }

const PyMethodDef& measure_magnetics_def() {
    static const PyMethodDef def = function<
        "measure_magnetics",
        pending<"measure_magnetics", NoneType, const Array2<double>&, std::uint64_t, std::uint64_t,
                double, double, double, double>,
        "psi", "nr", "nz", "r_min", "r_max", "z_min", "z_max">(
        "measure_magnetics(psi, nr, nz, r_min, r_max, z_min, z_max)\n--\n\n"
        "Create sensor suite and measure magnetics from Psi array.");
    return def;
}

}  // namespace rozude::bindings

namespace rozude::py {

using bindings::pending;

ClassSpec PyClass<bindings::TomographyState>::describe() {
    using T = bindings::TomographyState;
    ClassSpec spec = class_spec<T>(
        "PyTomography", "PyTomography(chords, r_range, z_range, res, lambda_reg=0.1)\n--\n\n");
    spec.constructor =
        constructor<"PyTomography",
                    pending<"PyTomography.__new__", T, const std::vector<bindings::Chord>&,
                            const bindings::Point&, const bindings::Point&, std::uint64_t,
                            std::optional<double>>,
                    "chords", "r_range", "z_range", "res", "lambda_reg">();
    spec.methods = {
        method<"PyTomography", "reconstruct",
               pending<"PyTomography.reconstruct", NoneType, const T&, const std::vector<double>&>,
               "signals">("reconstruct($self, signals)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readonly<"lambda_reg", T, pending<"PyTomography.lambda_reg", NoneType, const T&>>(),
        readonly<"res", T, pending<"PyTomography.res", NoneType, const T&>>(),
        {},
    };
    return spec;
}

}  // namespace rozude::py
