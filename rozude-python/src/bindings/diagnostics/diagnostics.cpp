// Python entries of the diagnostics: flux-loop sensors and chord tomography. Every error of
// theirs is a ValueError.
#include <cstdint>
#include <utility>
#include <vector>

#include "bindings/registry.hpp"
#include "rozude/base/ndarray.hpp"
#include "rozude/bind/entry.hpp"
#include "rozude/diagnostics/sensors.hpp"
#include "rozude/diagnostics/tomography.hpp"

namespace rozude::py {

// Gives the Python name PyTomography and the describe hook that lists the constructor, method and
// attributes of diagnostics::Tomography.
template <>
struct Class<diagnostics::Tomography> {
    static constexpr FixedString name = "PyTomography";
    static ClassSpec describe();
};

namespace {

using Point = std::pair<double, double>;
using Chord = std::pair<Point, Point>;

// The psi array and the grid sizes and bounds go unchanged to diagnostics::measure_magnetics, and
// a failure is passed on as it is (ValueError at the entry). On success the readings are copied
// into a new vector, which the returned one-dimensional array then holds.
Result<NdArray<double>> measure_magnetics_body(StridedMatrix psi, std::uint64_t nr,
                                               std::uint64_t nz, double r_min, double r_max,
                                               double z_min, double z_max) {
    auto readings = diagnostics::measure_magnetics(psi, nr, nz, r_min, r_max, z_min, z_max);
    if (!readings) return std::move(readings).failure();
    return NdArray<double>(std::vector<double>(readings->begin(), readings->end()));
}

// Each Python chord is a pair of (r, z) points, flattened here into one segment of four numbers,
// start before end: ((1.0, 0.5), (2.0, -0.5)) becomes {1.0, 0.5, 2.0, -0.5}.
Result<diagnostics::Tomography> new_tomography(const std::vector<Chord>& chords,
                                               const Point& r_range, const Point& z_range,
                                               std::uint64_t res, double lambda_reg) {
    std::vector<diagnostics::Chord> segments;
    // Room for one segment per chord is reserved before any push_back; when that is refused, the
    // message comes from memory_message with res and the chord count.
    reserve_or_refuse(segments, chords.size(),
                      [&] { return diagnostics::memory_message(res, chords.size()); });
    for (const auto& [start, end] : chords) {
        segments.push_back({start.first, start.second, end.first, end.second});
    }
    // The two ranges are passed as four separate numbers, first element before second, r before z;
    // checks on them and on res are left to create.
    return diagnostics::Tomography::create(segments, r_range.first, r_range.second, z_range.first,
                                           z_range.second, res, lambda_reg);
}

Result<NdArray<double>> tomography_reconstruct(const diagnostics::Tomography& self,
                                               const std::vector<double>& signals,
                                               Interrupt& stop) {
    auto image = self.reconstruct(signals, stop);
    if (!image) return std::move(image).failure();
    // The flat image is given a square res by res shape, so res 64 yields a 64 x 64 array.
    const auto res = static_cast<std::size_t>(self.res());
    return NdArray<double>(std::move(image).value(), {res, res});
}

}  // namespace

ClassSpec Class<diagnostics::Tomography>::describe() {
    using T = diagnostics::Tomography;
    ClassSpec spec = class_spec<T>("");
    // lambda_reg defaults to 0.1; every failure of new_tomography is raised as ValueError.
    spec.constructor = constructor<T, new_tomography, ValueError, "chords", "r_range", "z_range",
                                   "res", "lambda_reg=0.1">();
    spec.methods = {
        method<T, "reconstruct", tomography_reconstruct, ValueError, "signals">(""),
    };
    // Both attributes are read through the object's accessors and cannot be set from Python.
    spec.attributes = {
        readonly<T, "lambda_reg", &T::lambda_reg>(),
        readonly<T, "res", &T::res>(),
    };
    return spec;
}

// The module's part for diagnostics: the free function measure_magnetics and the PyTomography
// class.
Api diagnostics_api() {
    return {
        function<"measure_magnetics", measure_magnetics_body, ValueError, "psi", "nr", "nz",
                 "r_min", "r_max", "z_min", "z_max">(
            "Create sensor suite and measure magnetics from Psi array."),
        class_entry<diagnostics::Tomography>(),
    };
}

}  // namespace rozude::py
