// Python entries of the diagnostics: flux-loop sensors and chord tomography.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "rozude/bind/entry.hpp"
#include "rozude/bindings/registry.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/diagnostics/sensors.hpp"
#include "rozude/diagnostics/tomography.hpp"

namespace rozude::py {
template <>
struct PyClass<diagnostics::Tomography> {
    static constexpr const char* name = "PyTomography";
    static ClassSpec describe();
};
}  // namespace rozude::py

namespace rozude::bindings {

using namespace rozude::py;
using Point = std::pair<double, double>;
using Chord = std::pair<Point, Point>;

PyTypeObject* PyTomography_type_object() { return registration_type<diagnostics::Tomography>(); }

namespace {

Unexpected<PyError> raise_diagnostics_error(const RozudeError& error) {
    return value_error(error.message());
}

PyResult<NdArray<double>> measure_magnetics_body(const Array2<double>& psi, std::uint64_t nr,
                                                 std::uint64_t nz, double r_min, double r_max,
                                                 double z_min, double z_max) {
    const diagnostics::FluxMapView view{
        reinterpret_cast<const unsigned char*>(psi.info.data), psi.extent(0), psi.extent(1),
        psi.info.strides[0], psi.info.strides[1]};
    auto readings = diagnostics::measure_magnetics(view, nr, nz, r_min, r_max, z_min, z_max);
    if (!readings) {
        return raise_diagnostics_error(std::move(readings).error());
    }
    return NdArray<double>(std::vector<double>(readings->begin(), readings->end()));
}

PyResult<diagnostics::Tomography> new_tomography(const std::vector<Chord>& chords,
                                                 const Point& r_range, const Point& z_range,
                                                 std::uint64_t res,
                                                 std::optional<double> lambda_reg) {
    std::vector<diagnostics::Chord> segments;
    segments.reserve(chords.size());
    for (const auto& [start, end] : chords) {
        segments.push_back({start.first, start.second, end.first, end.second});
    }
    auto tomography =
        diagnostics::Tomography::create(segments, r_range.first, r_range.second, z_range.first,
                                        z_range.second, res, lambda_reg.value_or(0.1));
    if (!tomography) {
        return raise_diagnostics_error(std::move(tomography).error());
    }
    return std::move(tomography).value();
}

PyResult<NdArray<double>> tomography_reconstruct(const diagnostics::Tomography& self,
                                                 const std::vector<double>& signals) {
    auto image = self.reconstruct(signals);
    if (!image) {
        return raise_diagnostics_error(std::move(image).error());
    }
    const auto res = static_cast<std::size_t>(self.res());
    return NdArray<double>(std::move(image).value(), {res, res});
}

}  // namespace

const PyMethodDef& measure_magnetics_def() {
    static const PyMethodDef def = function<
        "measure_magnetics", measure_magnetics_body,
        "psi", "nr", "nz", "r_min", "r_max", "z_min", "z_max">(
        "measure_magnetics(psi, nr, nz, r_min, r_max, z_min, z_max)\n--\n\n"
        "Create sensor suite and measure magnetics from Psi array.");
    return def;
}

}  // namespace rozude::bindings

namespace rozude::py {

ClassSpec PyClass<diagnostics::Tomography>::describe() {
    using T = diagnostics::Tomography;
    ClassSpec spec = class_spec<T>(
        "PyTomography", "PyTomography(chords, r_range, z_range, res, lambda_reg=0.1)\n--\n\n");
    spec.constructor = constructor<"PyTomography", bindings::new_tomography, "chords", "r_range",
                                   "z_range", "res", "lambda_reg">();
    spec.methods = {
        method<"PyTomography", "reconstruct", bindings::tomography_reconstruct, "signals">(
            "reconstruct($self, signals)\n--\n\n"),
        {},
    };
    spec.attributes = {
        readonly<"lambda_reg", T, &T::lambda_reg>(),
        readonly<"res", T, &T::res>(),
        {},
    };
    return spec;
}

}  // namespace rozude::py
