// Poloidal flux of the coil set alone: each coil a circular filament coaxial with the machine,
// its exact Green's function evaluated with polynomial complete elliptic integrals.
#include "rozude/core/equilibrium/vacuum_flux.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "rozude/base/constants.hpp"
#include "rozude/base/format.hpp"
#include "rozude/base/grid_checks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::core {

namespace {

struct EllipticKE {
    double k;
    double e;
};

// Complete elliptic integrals K and E of parameter k2 = 1 - m1, Hastings' approximations
// (Abramowitz & Stegun 17.3.34 and 17.3.36, |error| <= 2e-8), Horner from the top coefficient,
// from m1 and its logarithm. Called with doubles or with lanes, it does the same operations on
// both.
template <class T>
[[gnu::always_inline]] inline void hastings_k_e(const T& m1, const T& log_m1, T& k, T& e) {
    const T p_k =
        (((0.01451196212 * m1 + 0.03742563713) * m1 + 0.03590092383) * m1 + 0.09666344259) * m1 +
        1.38629436112;
    const T q_k =
        (((0.00441787012 * m1 + 0.03328355346) * m1 + 0.06880248576) * m1 + 0.12498593597) * m1 +
        0.5;
    const T p_e =
        (((0.01736506451 * m1 + 0.04757383546) * m1 + 0.06260601220) * m1 + 0.44325141463) * m1;
    const T q_e =
        (((0.00526449639 * m1 + 0.04069697526) * m1 + 0.09200180037) * m1 + 0.24998368310) * m1;
    k = p_k - log_m1 * q_k;
    e = (p_e + 1.0) - q_e * log_m1;
}

EllipticKE elliptic_integrals(double m1) {
    EllipticKE ke{};
    hastings_k_e(m1, std::log(m1), ke.k, ke.e);
    return ke;
}

// Flux per ampere of a filament at (r_c, z_c) seen at (r, z): mu0/(2 pi) sqrt(R R_c)
// ((2 - k^2) K - 2 E) / k. Returns the error text on a non-finite intermediate.
Result<double> loop_flux_per_ampere(double r, double z, double r_c, double z_c, double c0) {
    const double dr = r - r_c;
    const double dz = z - z_c;
    const double d2 = dr * dr + dz * dz;
    if (d2 < 1e-24) return 0.0;  // on the filament itself: no finite self-flux
    const double sum_r = r_c + r;
    const double den = sum_r * sum_r + dz * dz;
    if (!std::isfinite(den) || den == 0.0) {
        return config_error("vacuum field denominator became non-finite or non-positive");
    }
    double k2 = ((r * 4.0) * r_c) / den;
    if (!std::isfinite(k2)) return config_error("vacuum field k^2 became non-finite");
    k2 = std::max(k2, 1e-12);
    k2 = std::min(k2, 0.999999999999);
    const EllipticKE ke = elliptic_integrals(1.0 - k2);
    if (!std::isfinite(ke.k) || !std::isfinite(ke.e)) {
        return config_error("vacuum field elliptic integrals became non-finite");
    }
    const double g = (((2.0 - k2) * ke.k - 2.0 * ke.e) / std::sqrt(k2)) * (std::sqrt(r * r_c) * c0);
    if (!std::isfinite(g))
        return config_error("vacuum field coil flux contribution became non-finite");
    return g;
}

// Adds the coil's flux to four consecutive nodes n..n+3 with the operations of
// loop_flux_per_ampere lane by lane (the logarithm and the roots one lane at a time, from
// libm as there). Returns false, adding nothing, when a node off the filament would fail; the
// caller then takes those nodes one by one for the error.
[[gnu::always_inline]] inline bool add_four(double* flux, const double* radius,
                                            const double* height, double r_c, double z_c,
                                            double current, double c0) {
    using math::Lanes;
    const Lanes r = math::load_lanes(radius);
    const Lanes dr = r - r_c;
    const Lanes dz = math::load_lanes(height) - z_c;
    const Lanes d2 = dr * dr + dz * dz;
    const auto off_filament = !(d2 < 1e-24);
    const Lanes sum_r = r_c + r;
    const Lanes den = sum_r * sum_r + dz * dz;
    // x - x is 0 for finite x and NaN otherwise.
    auto bad = ((den - den) != 0.0) | (den == 0.0);
    Lanes k2 = ((r * 4.0) * r_c) / den;
    bad |= (k2 - k2) != 0.0;
    k2 = k2 < 1e-12 ? math::splat(1e-12) : k2;
    k2 = 0.999999999999 < k2 ? math::splat(0.999999999999) : k2;
    const Lanes m1 = 1.0 - k2;
    Lanes log_m1;
    Lanes root_k2;
    Lanes root_rr;
    for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
        log_m1[lane] = std::log(m1[lane]);
        root_k2[lane] = std::sqrt(k2[lane]);
        root_rr[lane] = std::sqrt(r[lane] * r_c);
    }
    Lanes k;
    Lanes e;
    hastings_k_e(m1, log_m1, k, e);
    bad |= ((k - k) != 0.0) | ((e - e) != 0.0);
    Lanes g = (((2.0 - k2) * k - 2.0 * e) / root_k2) * (root_rr * c0);
    bad |= (g - g) != 0.0;
    for (std::size_t lane = 0; lane < math::kLanes; ++lane) {
        if (bad[lane] != 0 && off_filament[lane] != 0) return false;
    }
    g = off_filament ? g : math::splat(0.0);
    math::store_lanes(flux, g * current + math::load_lanes(flux));
    return true;
}

// One coil's flux added to every node in row-major order. Built in versions, it must not throw
// (lanes.hpp): the text of an error is made in a CountOnly scope.
ROZUDE_LANE_KERNEL Result<void> add_coil_flux(std::vector<double>& flux, const Grid& grid,
                                              const CoilConfig& coil, double c0) {
    const std::size_t cells = flux.size();
    std::size_t n = 0;
    auto one = [&](std::size_t at) -> Result<void> {
        const CountOnly text;
        const Result<double> g = loop_flux_per_ampere(grid.rr[at], grid.zz[at], coil.r, coil.z, c0);
        if (!g) return g.failure();
        flux[at] = *g * coil.current + flux[at];
        return {};
    };
    for (; n + math::kLanes <= cells; n += math::kLanes) {
        if (add_four(flux.data() + n, grid.rr.data() + n, grid.zz.data() + n, coil.r, coil.z,
                     coil.current, c0)) {
            continue;
        }
        for (std::size_t at = n; at < n + math::kLanes; ++at) {
            if (Result<void> ok = one(at); !ok) return ok;
        }
    }
    for (; n < cells; ++n) {
        if (Result<void> ok = one(n); !ok) return ok;
    }
    return {};
}

// The column constants of one coil on a grid whose rows share one R axis: (R - R_c)²,
// (R_c + R)², (R 4) R_c and sqrt(R R_c) c0, the products of loop_flux_per_ampere that do not
// depend on Z; and room for the intermediate values of one row.
struct CoilColumns {
    std::vector<double> dr2;
    std::vector<double> sum2;
    std::vector<double> numerator;
    std::vector<double> root_c0;
    std::vector<double> k2;
    std::vector<double> m1;
    std::vector<double> log_m1;
    std::vector<double> root_k2;

    CoilColumns(const std::vector<double>& r, double r_c, double c0)
        : dr2(r.size()), sum2(r.size()), numerator(r.size()), root_c0(r.size()), k2(r.size()),
          m1(r.size()), log_m1(r.size()), root_k2(r.size()) {
        for (std::size_t j = 0; j < r.size(); ++j) {
            const double dr = r[j] - r_c;
            const double sum_r = r_c + r[j];
            dr2[j] = dr * dr;
            sum2[j] = sum_r * sum_r;
            numerator[j] = (r[j] * 4.0) * r_c;
            root_c0[j] = std::sqrt(r[j] * r_c) * c0;
        }
    }
};

// The flux per ampere of a coil at the nodes of one row, dz = Z - Z_c, into g: the operations of
// loop_flux_per_ampere with the column constants, four nodes at a time. Returns false when a
// node off the filament fails (g then incomplete); the caller takes the row node by node.
// Three passes over the row: k² in lanes, then the logarithms and roots one node at a time
// (libm, as loop_flux_per_ampere), then the integrals in lanes. Reading back a group just written
// lane by lane stalls the load; a pass apart, it does not.
ROZUDE_LANE_KERNEL bool coil_row(CoilColumns& columns, double dz, std::size_t nr, double* g) {
    using math::Lanes;
    using math::load_lanes;
    if (nr < math::kLanes) return false;
    const double dz2 = dz * dz;
    // Groups from column 0 on; the last columns in a group that overlaps the ones before (the
    // same values there).
    auto each_group = [&](auto&& group) __attribute__((always_inline)) {
        std::size_t j = 0;
        for (; j + math::kLanes <= nr; j += math::kLanes) {
            if (!group(j)) return false;
        }
        return j == nr || group(nr - math::kLanes);
    };
    const bool parameters_ok = each_group([&](std::size_t at) __attribute__((always_inline)) {
        const Lanes d2 = load_lanes(columns.dr2.data() + at) + dz2;
        const auto off_filament = !(d2 < 1e-24);
        const Lanes den = load_lanes(columns.sum2.data() + at) + dz2;
        // x - x is 0 for finite x and NaN otherwise.
        auto bad = ((den - den) != 0.0) | (den == 0.0);
        Lanes k2 = load_lanes(columns.numerator.data() + at) / den;
        bad |= (k2 - k2) != 0.0;
        if (math::any_set(bad & off_filament)) return false;
        k2 = k2 < 1e-12 ? math::splat(1e-12) : k2;
        k2 = 0.999999999999 < k2 ? math::splat(0.999999999999) : k2;
        math::store_lanes(columns.k2.data() + at, k2);
        math::store_lanes(columns.m1.data() + at, 1.0 - k2);
        return true;
    });
    if (!parameters_ok) return false;
    for (std::size_t j = 0; j < nr; ++j) {
        columns.log_m1[j] = std::log(columns.m1[j]);
        columns.root_k2[j] = std::sqrt(columns.k2[j]);
    }
    return each_group([&](std::size_t at) __attribute__((always_inline)) {
        const auto off_filament = !(load_lanes(columns.dr2.data() + at) + dz2 < 1e-24);
        const Lanes k2 = load_lanes(columns.k2.data() + at);
        const Lanes m1 = load_lanes(columns.m1.data() + at);
        const Lanes log_m1 = load_lanes(columns.log_m1.data() + at);
        Lanes k;
        Lanes e;
        hastings_k_e(m1, log_m1, k, e);
        auto bad = ((k - k) != 0.0) | ((e - e) != 0.0);
        const Lanes value = (((2.0 - k2) * k - 2.0 * e) / load_lanes(columns.root_k2.data() + at)) *
                            load_lanes(columns.root_c0.data() + at);
        bad |= (value - value) != 0.0;
        if (math::any_set(bad & off_filament)) return false;
        math::store_lanes(g + at, off_filament ? value : math::splat(0.0));
        return true;
    });
}

// out = g * current + out, node by node.
ROZUDE_LANE_KERNEL void add_row(const double* g, double current, std::size_t nr, double* out) {
    std::size_t j = 0;
    for (; j + math::kLanes <= nr; j += math::kLanes) {
        math::store_lanes(out + j, math::load_lanes(g + j) * current + math::load_lanes(out + j));
    }
    for (; j < nr; ++j) out[j] = g[j] * current + out[j];
}

// Whether every row of zz holds one Z and every row of rr the R axis, bitwise: the flux of a coil
// in a row then depends on the row only through (Z - Z_c)².
bool separable(const Grid& grid) {
    if (!rows_repeat_first(grid.rr, grid.nz, grid.nr) || grid.r.size() != grid.nr ||
        grid.zz.size() != grid.nz * grid.nr) {
        return false;
    }
    for (std::size_t j = 0; j < grid.nr; ++j) {
        if (std::bit_cast<std::uint64_t>(grid.rr[j]) != std::bit_cast<std::uint64_t>(grid.r[j])) {
            return false;
        }
    }
    for (std::size_t i = 0; i < grid.nz; ++i) {
        const double* row = grid.zz.data() + i * grid.nr;
        for (std::size_t j = 1; j < grid.nr; ++j) {
            if (std::bit_cast<std::uint64_t>(row[j]) != std::bit_cast<std::uint64_t>(row[0])) {
                return false;
            }
        }
    }
    return true;
}

// The flux of the coils on a separable grid, row by row. A coil's flux per ampere in a row is a
// function of R_c and (Z - Z_c)² alone, so a row with the same R_c and the same (Z - Z_c)² as a
// row of an earlier coil (the mirror row of a coil pair placed symmetrically about a Z axis that
// is symmetric to the last bit) takes that row's values instead of forming them again. The rows
// of a coil are kept while a later coil has its R_c.
//
// Kept rows are only a shortcut: a row that is not kept is formed again by the same arithmetic,
// to the same bits. So they are kept only where they fit: the rows of at most kKeptCoils coils at
// once, and only what the call's memory budget can take beside the solve's peak, which the solve
// has charged already; the kept rows are charged while they live. A coil whose rows would pass
// either bound, or whose storage cannot be had (std::bad_alloc), keeps none: the call never fails
// for want of memory that only the shortcut would take, and the rows kept stay bounded by the grid
// however many coils share a radius.
class CoilRows {
public:
    // Two coils: two meshes' worth of values, enough for a coil pair listed after another before
    // either partner comes, and a small part of the solve's own peak of at least nine meshes.
    static constexpr std::uint64_t kKeptCoils = 2;
    // What a call goes on without when the rows cannot be kept.
    static constexpr const char* kKeptRows = "the vacuum flux's kept coil rows";

    CoilRows(const Grid& grid, std::span<const CoilConfig> coils)
        : grid_(grid), coils_(coils),
          coil_bytes_(bytes_of<double>(grid.nz * grid.nr) + bytes_of<std::uint64_t>(grid.nz)) {}

    // The coil's flux added to every node, in the order of the nodes (coil c of the list).
    Result<void> add(std::size_t c, double c0, std::vector<double>& flux) {
        const CoilConfig& coil = coils_[c];
        const std::size_t nr = grid_.nr;
        CoilColumns columns(grid_.r, coil.r, c0);
        Kept* kept = shared_later(c) ? keep_rows(coil.r) : nullptr;
        std::vector<double> fresh(nr);
        for (std::size_t i = 0; i < grid_.nz; ++i) {
            const double dz = grid_.zz[i * nr] - coil.z;
            const std::uint64_t key = std::bit_cast<std::uint64_t>(dz * dz);
            const double* g = earlier(coil.r, key);
            if (g == nullptr) {
                if (!coil_row(columns, dz, nr, fresh.data())) {
                    for (std::size_t j = 0; j < nr; ++j) {
                        const Result<double> one = loop_flux_per_ampere(
                            grid_.rr[i * nr + j], grid_.zz[i * nr + j], coil.r, coil.z, c0);
                        if (!one) return one.failure();
                        fresh[j] = *one;
                    }
                }
                g = fresh.data();
                if (kept != nullptr) {
                    // Within the room reserved for every row of the coil: no allocation.
                    kept->rows.insert(kept->rows.end(), fresh.begin(), fresh.end());
                    kept->keys.push_back(key);
                    g = kept->rows.data() + (kept->keys.size() - 1) * nr;
                }
            }
            add_row(g, coil.current, nr, flux.data() + i * nr);
        }
        // Rows no later coil can take any more.
        std::erase_if(kept_, [&](const Kept& k) { return !shared_after(c, k.radius); });
        return {};
    }

private:
    struct Kept {
        std::uint64_t radius;             // R_c's bits
        std::vector<std::uint64_t> keys;  // (Z - Z_c)²'s bits of each kept row
        std::vector<double> rows;
        ScopedCharge charge;  // while the rows are kept
    };

    // Room for every row of a coil of radius r_c, charged to the call, or null when the rows are
    // not to be kept.
    Kept* keep_rows(double r_c) {
        if (kept_.size() >= kKeptCoils) return nullptr;
        std::optional<ScopedCharge> charge = ScopedCharge::if_available(coil_bytes_, kKeptRows);
        if (!charge) return nullptr;
        try {
            Kept k{std::bit_cast<std::uint64_t>(r_c), {}, {}, std::move(*charge)};
            k.keys.reserve(grid_.nz);
            k.rows.reserve(grid_.nz * grid_.nr);
            kept_.push_back(std::move(k));
        } catch (const std::bad_alloc&) {
            forget_refusal(kKeptRows);  // the rows are formed again: nothing was refused
            return nullptr;             // the storage and its charge are gone with k
        }
        return &kept_.back();
    }

    bool shared_after(std::size_t c, std::uint64_t radius) const {
        for (std::size_t later = c + 1; later < coils_.size(); ++later) {
            if (std::bit_cast<std::uint64_t>(coils_[later].r) == radius) return true;
        }
        return false;
    }
    bool shared_later(std::size_t c) const {
        return shared_after(c, std::bit_cast<std::uint64_t>(coils_[c].r));
    }
    const double* earlier(double r_c, std::uint64_t key) const {
        const std::uint64_t radius = std::bit_cast<std::uint64_t>(r_c);
        for (const Kept& k : kept_) {
            if (k.radius != radius) continue;
            for (std::size_t row = 0; row < k.keys.size(); ++row) {
                if (k.keys[row] == key) return k.rows.data() + row * grid_.nr;
            }
        }
        return nullptr;
    }

    const Grid& grid_;
    std::span<const CoilConfig> coils_;
    std::uint64_t coil_bytes_;  // the kept rows of a coil and their keys
    std::vector<Kept> kept_;
};

}  // namespace

Result<std::vector<double>> compute_vacuum_flux(const Grid& grid, std::span<const CoilConfig> coils,
                                                double mu0, Interrupt& stop) {
    if (!std::isfinite(mu0) || !(mu0 > 0.0)) {
        return config_error("vacuum permeability mu0 must be finite and > 0, got " +
                            format_float(mu0));
    }
    if (grid.nz < 1 || grid.nr < 1) return config_error("vacuum field grid must have nz,nr >= 1");
    if (!has_shape(grid.rr, grid.nz, grid.nr)) {
        return config_error("grid.rr shape mismatch: expected " + format_shape(grid.nz, grid.nr) +
                            ", got " + shape_text(grid.rr, grid.nz, grid.nr));
    }
    if (!has_shape(grid.zz, grid.nz, grid.nr)) {
        return config_error("grid.zz shape mismatch: expected " + format_shape(grid.nz, grid.nr) +
                            ", got " + shape_text(grid.zz, grid.nz, grid.nr));
    }
    if (!all_finite(grid.rr) || !all_finite(grid.zz)) {
        return config_error("vacuum field grid coordinates must be finite");
    }

    const double c0 = mu0 / constants::kTwoPi;
    const std::size_t cells = grid.rr.size();
    std::vector<double> flux(cells, 0.0);
    const bool by_row = separable(grid);
    CoilRows rows(grid, coils);
    for (std::size_t c = 0; c < coils.size(); ++c) {
        const CoilConfig& coil = coils[c];
        if (!std::isfinite(coil.r) || !(coil.r > 0.0)) {
            return config_error("coil radius must be finite and > 0, got " + format_float(coil.r));
        }
        if (!std::isfinite(coil.z) || !std::isfinite(coil.current)) {
            return config_error("coil z/current must be finite");
        }
        if (!std::isfinite((coil.current * mu0) / constants::kTwoPi)) {
            return config_error("coil prefactor became non-finite");
        }
        if (stop.poll(static_cast<std::int64_t>(cells))) return interrupted();
        Result<void> ok = by_row ? rows.add(c, c0, flux) : add_coil_flux(flux, grid, coil, c0);
        if (!ok) return ok.failure();
    }
    if (!all_finite(flux)) return config_error("vacuum field result contains non-finite values");
    return flux;
}

}  // namespace rozude::core
