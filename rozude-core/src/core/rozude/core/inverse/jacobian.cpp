// Pedestal forward model of the inverse reconstruction: the summed response of the pressure and
// FF' profiles at probe positions, its labelled RMSE, and its analytical and finite-difference
// Jacobians.
#include "rozude/core/inverse/jacobian.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <type_traits>

#include "rozude/base/format.hpp"
#include "rozude/core/profiles/pedestal.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

// Record tests shared by the forward model and both Jacobians.
Result<void> check_records(const PedestalParams& params_p, const PedestalParams& params_ff) {
    if (auto ok = check_pedestal_params(params_p, "params_p"); !ok) {
        return ok.failure();
    }
    if (auto ok = check_pedestal_params(params_ff, "params_ff"); !ok) {
        return ok.failure();
    }
    return {};
}

// ---- point functions of one profile, on one double or on a group of lanes alike ---------------
//
// Each lane does the scalar operations of the formula, so a lane's value is the scalar value bit
// for bit; the fit's path runs them over four probes at a time.

using math::Lanes;

// The per-record constants of the profile and its derivatives.
struct RecordConstants {
    double top;
    double e;      // E = max(|ped_width|, 1e-8)
    double t_top;  // T = max(|ped_top|, 1e-8)
    double cube;   // (T·T)·T
    double half_height;
    double minus_half_height;
    double alpha;

    explicit RecordConstants(const PedestalParams& p)
        : top(p.ped_top), e(std::max(std::fabs(p.ped_width), 1e-8)),
          t_top(std::max(std::fabs(p.ped_top), 1e-8)), cube((t_top * t_top) * t_top),
          half_height(p.ped_height * 0.5), minus_half_height(p.ped_height * (-0.5)),
          alpha(p.core_alpha) {}
};

// std::max(v, 0.0), lane by lane for a group.
inline double at_least_zero(double v) { return std::max(v, 0.0); }
[[gnu::always_inline]] inline Lanes at_least_zero(const Lanes& v) {
    return v < 0.0 ? math::splat(0.0) : v;
}

// v where T > |x| (inside the pedestal top), else 0.
inline double inside_top(double x, double v, const RecordConstants& c) {
    return c.t_top > std::fabs(x) ? v : 0.0;
}
[[gnu::always_inline]] inline Lanes inside_top(const Lanes& x, const Lanes& v,
                                               const RecordConstants& c) {
    return c.t_top > math::abs_lanes(x) ? v : math::splat(0.0);
}

// O = (ped_top - x) / E, the argument of the tanh.
template <class V>
[[gnu::always_inline]] inline V tanh_argument(V x, const RecordConstants& c) {
    return (c.top - x) / c.e;
}

// max(1 - s·s, 0) with s = x / T: the core term per unit core_alpha, and its derivative.
template <class V>
[[gnu::always_inline]] inline V core_factor(V x, const RecordConstants& c) {
    const V s = x / c.t_top;
    return at_least_zero(1.0 - s * s);
}

// The profile value (t + 1)·(ped_height·0.5) + core·core_alpha, as pedestal_profile forms it.
template <class V>
[[gnu::always_inline]] inline V profile_value(V t, V core, const RecordConstants& c) {
    return (t + 1.0) * c.half_height + core * c.alpha;
}

// Derivatives of one profile's value at x with respect to
// [ped_height, ped_top, ped_width, core_alpha], from O, t = tanh(O) and the core factor at x.
template <class V>
[[gnu::always_inline]] inline std::array<V, 4> derivatives(V x, V o, V t, V core,
                                                           const RecordConstants& c) {
    const V w2 = x * x + x * x;
    const V sech = 1.0 - t * t;  // sech²(O) = 1 - tanh²(O)
    // The parabolic core term only depends on ped_top inside the pedestal top.
    const V g = inside_top(x, w2 / c.cube, c);
    const V d_height = (t + 1.0) * 0.5;
    const V d_top = g * c.alpha + (sech * c.half_height) / c.e;
    const V d_width = (o * (sech * c.minus_half_height)) / c.e;
    return {d_height, d_top, d_width, core};
}

std::array<double, 4> profile_derivatives(double x, const PedestalParams& p) {
    const RecordConstants c(p);
    const double o = tanh_argument(x, c);
    return derivatives(x, o, std::tanh(o), core_factor(x, c), c);
}

// The parameter of column `column` (vector order) of the pair of records.
double& parameter_of_column(PedestalParams& params_p, PedestalParams& params_ff,
                            std::size_t column) {
    PedestalParams& record = column < 4 ? params_p : params_ff;
    switch (column % 4) {
    case 0:
        return record.ped_height;
    case 1:
        return record.ped_top;
    case 2:
        return record.ped_width;
    default:
        return record.core_alpha;
    }
}

// ---- the fit's path: the point functions over all probes -------------------------------------

// Runs point.operator()<V>(i) over the probes: groups of four lanes, then single doubles.
template <class Point>
[[gnu::always_inline]] inline void for_each_probe(std::size_t m, Point&& point) {
    std::size_t i = 0;
    for (; i + math::kLanes <= m; i += math::kLanes) {
        point.template operator()<Lanes>(i);
    }
    for (; i < m; ++i) {
        point.template operator()<double>(i);
    }
}

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    if constexpr (std::is_same_v<V, double>) {
        return *p;
    } else {
        return math::load_lanes(p);
    }
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, const V& v) {
    if constexpr (std::is_same_v<V, double>) {
        *p = v;
    } else {
        math::store_lanes(p, v);
    }
}

// Whether every value folded in was finite: v·0 is 0 for a finite v and NaN otherwise.
struct FiniteCheck {
    Lanes lanes = math::splat(0.0);
    double single = 0.0;

    void fold(const Lanes& v) { lanes += v * 0.0; }
    void fold(double v) { single += v * 0.0; }
    bool all_finite() const { return math::all_zero(lanes) && single == 0.0; }
};

// O at every probe and, when `core` is given, the core factor.
ROZUDE_LANE_KERNEL void tanh_arguments(const double* x, std::size_t m, const RecordConstants& c,
                                       double* o, double* core) {
    for_each_probe(m, [&]<class V>(std::size_t i) {
        const V xi = load<V>(x + i);
        store(o + i, tanh_argument(xi, c));
        if (core != nullptr) {
            store(core + i, core_factor(xi, c));
        }
    });
}

// tanh(O) by the mathematics library, one value at a time.
void tanh_values(const double* o, std::size_t m, double* t) {
    for (std::size_t i = 0; i < m; ++i) {
        t[i] = std::tanh(o[i]);
    }
}

ROZUDE_LANE_KERNEL void profile_values(const double* t, const double* core, std::size_t m,
                                       const RecordConstants& c, double* value) {
    for_each_probe(m, [&]<class V>(std::size_t i) {
        store(value + i, profile_value(load<V>(t + i), load<V>(core + i), c));
    });
}

// value(params_ff) + value(params_p), the order of inverse_forward_model; true when all finite.
ROZUDE_LANE_KERNEL bool responses(const double* value_ff, const double* value_p, std::size_t m,
                                  double* response) {
    FiniteCheck check;
    for_each_probe(m, [&]<class V>(std::size_t i) {
        const V r = load<V>(value_ff + i) + load<V>(value_p + i);
        store(response + i, r);
        check.fold(r);
    });
    return check.all_finite();
}

// One record's four derivative columns of the rows (row i at rows + 8 i); true when all finite.
ROZUDE_LANE_KERNEL bool derivative_columns(const double* x, const ProfileTerms& terms,
                                           std::size_t m, const RecordConstants& c, double* rows) {
    FiniteCheck check;
    for_each_probe(m, [&]<class V>(std::size_t i) {
        const std::array<V, 4> d =
            derivatives(load<V>(x + i), load<V>(terms.o.data() + i), load<V>(terms.t.data() + i),
                        load<V>(terms.core.data() + i), c);
        for (std::size_t k = 0; k < 4; ++k) {
            check.fold(d[k]);
            if constexpr (std::is_same_v<V, double>) {
                rows[i * FIT_PARAMETER_COUNT + k] = d[k];
            } else {
                for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
                    rows[(i + lane) * FIT_PARAMETER_COUNT + k] = d[k][lane];
                }
            }
        }
    });
    return check.all_finite();
}

// Column `column` of the rows: (f - f0) / fd_step with f = first + second, the shifted response
// added in inverse_forward_model's order; true when every f and quotient is finite.
ROZUDE_LANE_KERNEL bool difference_column(const double* first, const double* second,
                                          const double* f0, std::size_t m, double fd_step,
                                          std::size_t column, double* rows) {
    FiniteCheck check;
    for_each_probe(m, [&]<class V>(std::size_t i) {
        const V f = load<V>(first + i) + load<V>(second + i);
        const V quotient = (f - load<V>(f0 + i)) / fd_step;
        check.fold(f);
        check.fold(quotient);
        if constexpr (std::is_same_v<V, double>) {
            rows[i * FIT_PARAMETER_COUNT + column] = quotient;
        } else {
            for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
                rows[(i + lane) * FIT_PARAMETER_COUNT + column] = quotient[lane];
            }
        }
    });
    return check.all_finite();
}

void resize_terms(ProfileTerms& terms, std::size_t m) {
    terms.o.resize(m);
    terms.t.resize(m);
    terms.core.resize(m);
    terms.value.resize(m);
}

// All of one record's terms at the probes.
void profile_terms(std::span<const double> probes, const RecordConstants& c, ProfileTerms& terms) {
    const std::size_t m = probes.size();
    resize_terms(terms, m);
    tanh_arguments(probes.data(), m, c, terms.o.data(), terms.core.data());
    tanh_values(terms.o.data(), m, terms.t.data());
    profile_values(terms.t.data(), terms.core.data(), m, c, terms.value.data());
}

}  // namespace

Result<void> check_probes(std::span<const double> probes) {
    for (const double x : probes) {
        if (!std::isfinite(x) || x < 0.0 || x > 1.0) {
            return config_error("probe_psi_norm values must be finite and within [0, 1]");
        }
    }
    return {};
}

Result<std::vector<double>> inverse_forward_model(std::span<const double> probes,
                                                  const PedestalParams& params_p,
                                                  const PedestalParams& params_ff) {
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (auto ok = check_records(params_p, params_ff); !ok) {
        return ok.failure();
    }
    std::vector<double> response(probes.size());
    for (std::size_t i = 0; i < probes.size(); ++i) {
        response[i] =
            pedestal_profile(probes[i], params_ff) + pedestal_profile(probes[i], params_p);
    }
    if (std::any_of(response.begin(), response.end(), [](double v) { return !std::isfinite(v); })) {
        return config_error("forward model response contains non-finite values");
    }
    return response;
}

std::vector<double> residual_vector(std::span<const double> prediction,
                                    std::span<const double> measurements) {
    const std::size_t n = std::min(prediction.size(), measurements.size());
    std::vector<double> residual(n);
    for (std::size_t i = 0; i < n; ++i) {
        residual[i] = prediction[i] - measurements[i];
    }
    return residual;
}

Result<double> checked_rmse(std::span<const double> prediction,
                            std::span<const double> measurements, std::string_view label) {
    const std::string name(label);
    if (prediction.empty()) {
        return config_error(name + " vectors must be non-empty");
    }
    if (prediction.size() != measurements.size()) {
        return config_error(name +
                            " length mismatch: prediction=" + std::to_string(prediction.size()) +
                            ", measurements=" + std::to_string(measurements.size()));
    }
    const auto not_finite = [](double v) { return !std::isfinite(v); };
    if (std::any_of(prediction.begin(), prediction.end(), not_finite) ||
        std::any_of(measurements.begin(), measurements.end(), not_finite)) {
        return config_error(name + " inputs must be finite");
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < prediction.size(); ++i) {
        const double d = prediction[i] - measurements[i];
        sum += d * d;
    }
    const double rmse = std::sqrt(sum / static_cast<double>(prediction.size()));
    if (!std::isfinite(rmse)) {
        return unexpected(RozudeError::linalg(name + " rmse became non-finite"));
    }
    return rmse;
}

Result<JacobianRows> analytical_jacobian(const PedestalParams& params_p,
                                         const PedestalParams& params_ff,
                                         std::span<const double> probes) {
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (auto ok = check_records(params_p, params_ff); !ok) {
        return ok.failure();
    }
    JacobianRows rows;
    rows.reserve(probes.size());
    for (const double x : probes) {
        const std::array<double, 4> dp = profile_derivatives(x, params_p);
        const std::array<double, 4> dff = profile_derivatives(x, params_ff);
        std::vector<double> row(dp.begin(), dp.end());
        row.insert(row.end(), dff.begin(), dff.end());
        if (std::any_of(row.begin(), row.end(), [](double v) { return !std::isfinite(v); })) {
            return config_error("analytical jacobian derivative evaluation became non-finite");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Result<JacobianRows> finite_difference_jacobian(const PedestalParams& params_p,
                                                const PedestalParams& params_ff,
                                                std::span<const double> probes, double fd_step) {
    if (!std::isfinite(fd_step) || !(fd_step > 0.0)) {
        return config_error("jacobian fd_step must be finite and > 0");
    }
    if (auto ok = check_probes(probes); !ok) {
        return ok.failure();
    }
    if (auto ok = check_records(params_p, params_ff); !ok) {
        return ok.failure();
    }
    auto base = inverse_forward_model(probes, params_p, params_ff);
    if (!base) {
        return base.failure();
    }
    const std::vector<double>& f0 = *base;

    JacobianRows rows(probes.size(), std::vector<double>(FIT_PARAMETER_COUNT, 0.0));
    for (std::size_t column = 0; column < FIT_PARAMETER_COUNT; ++column) {
        PedestalParams shifted_p = params_p;
        PedestalParams shifted_ff = params_ff;
        parameter_of_column(shifted_p, shifted_ff, column) += fd_step;
        auto shifted = inverse_forward_model(probes, shifted_p, shifted_ff);
        if (!shifted) {
            return shifted.failure();
        }
        const std::vector<double>& f = *shifted;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            rows[i][column] = (f[i] - f0[i]) / fd_step;
        }
    }
    if (rows_have_non_finite(rows)) {
        return config_error("finite-difference jacobian contains non-finite values");
    }
    return rows;
}

bool rows_have_non_finite(const JacobianRows& rows) {
    return std::any_of(rows.begin(), rows.end(), [](const std::vector<double>& row) {
        return std::any_of(row.begin(), row.end(), [](double v) { return !std::isfinite(v); });
    });
}

Result<void> forward_model_terms(std::span<const double> probes, const PedestalParams& params_p,
                                 const PedestalParams& params_ff, ModelTerms& terms) {
    profile_terms(probes, RecordConstants(params_p), terms.p);
    profile_terms(probes, RecordConstants(params_ff), terms.ff);
    terms.response.resize(probes.size());
    if (!responses(terms.ff.value.data(), terms.p.value.data(), probes.size(),
                   terms.response.data())) {
        // The plain routine meets the same value and names the failure.
        return inverse_forward_model(probes, params_p, params_ff).failure();
    }
    return {};
}

Result<void> analytical_jacobian_rows(std::span<const double> probes,
                                      const PedestalParams& params_p,
                                      const PedestalParams& params_ff, const ModelTerms& terms,
                                      std::span<double> rows) {
    const std::size_t m = probes.size();
    const bool p_finite =
        derivative_columns(probes.data(), terms.p, m, RecordConstants(params_p), rows.data());
    const bool ff_finite =
        derivative_columns(probes.data(), terms.ff, m, RecordConstants(params_ff), rows.data() + 4);
    if (!p_finite || !ff_finite) {
        return analytical_jacobian(params_p, params_ff, probes).failure();
    }
    return {};
}

Result<void> finite_difference_jacobian_rows(std::span<const double> probes,
                                             const PedestalParams& params_p,
                                             const PedestalParams& params_ff,
                                             const ModelTerms& terms, double fd_step,
                                             std::span<double> rows, ProfileTerms& moved) {
    // Any failure is reported by the plain routine, which meets the same values in the same order.
    const auto plain_failure = [&] {
        return finite_difference_jacobian(params_p, params_ff, probes, fd_step).failure();
    };
    if (!std::isfinite(fd_step) || !(fd_step > 0.0)) {
        return plain_failure();
    }
    const std::size_t m = probes.size();
    resize_terms(moved, m);
    bool finite = true;
    for (std::size_t column = 0; column < FIT_PARAMETER_COUNT; ++column) {
        PedestalParams shifted_p = params_p;
        PedestalParams shifted_ff = params_ff;
        parameter_of_column(shifted_p, shifted_ff, column) += fd_step;
        if (!check_records(shifted_p, shifted_ff)) {
            return plain_failure();
        }
        // Only the shifted record's value changes. A shifted ped_height or core_alpha leaves its
        // tanh as it was, and any shift but ped_top its core factor.
        const bool in_p = column < 4;
        const std::size_t field = column % 4;
        const RecordConstants c(in_p ? shifted_p : shifted_ff);
        const ProfileTerms& base = in_p ? terms.p : terms.ff;
        const double* t = base.t.data();
        const double* core = base.core.data();
        if (field == 1 || field == 2) {
            double* new_core = field == 1 ? moved.core.data() : nullptr;
            tanh_arguments(probes.data(), m, c, moved.o.data(), new_core);
            tanh_values(moved.o.data(), m, moved.t.data());
            t = moved.t.data();
            core = field == 1 ? moved.core.data() : core;
        }
        profile_values(t, core, m, c, moved.value.data());
        // value(params_ff) + value(params_p), as inverse_forward_model adds them.
        const double* first = in_p ? terms.ff.value.data() : moved.value.data();
        const double* second = in_p ? moved.value.data() : terms.p.value.data();
        finite &= difference_column(first, second, terms.response.data(), m, fd_step, column,
                                    rows.data());
    }
    if (!finite) {
        return plain_failure();
    }
    return {};
}

}  // namespace rozude::core
