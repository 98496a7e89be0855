// Chord tomography: the geometry matrix of straight chords over a square pixel grid and the
// Tikhonov-regularised non-negative inversion of chord signals by accelerated projected gradient.
#include "rozude/diagnostics/tomography.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <numeric>
#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::diagnostics {

namespace {

constexpr int SAMPLES_PER_CHORD = 100;
constexpr int ITERATIONS = 1000;
// The normal matrix G = AᵀA is only formed when it is both cheaper per iteration than the
// two sparse products Aᵀ(A·y) and small: at most 2^24 elements (128 MiB).
constexpr std::size_t MAX_NORMAL_MATRIX_ELEMENTS = std::size_t{1} << 24;
// Work vectors of one reconstruction: x, x_prev, y, the gradient and h.
constexpr std::size_t WORK_VECTORS = 5;

bool is_finite(double v) { return std::isfinite(v); }

std::size_t count_non_finite(std::span<const double> values) {
    return static_cast<std::size_t>(
        std::count_if(values.begin(), values.end(), [](double v) { return !is_finite(v); }));
}

using Rows = std::vector<std::vector<PixelWeight>>;

// z = A·v. A dense product also forms the products 0·v[p] of the pixels a chord misses, so a
// non-finite v[p] turns every such row into NaN; that is reproduced here from the counts.
void geometry_times(const Rows& rows, std::span<const double> v, std::size_t non_finite_in_v,
                    std::span<double> z) {
    if (non_finite_in_v == 0) {
        // Each chord's sum is a chain of additions in pixel order; four chords go side by
        // side so that their chains overlap.
        std::size_t j = 0;
        for (; j + 4 <= rows.size(); j += 4) {
            const PixelWeight* a = rows[j].data();
            const PixelWeight* b = rows[j + 1].data();
            const PixelWeight* c = rows[j + 2].data();
            const PixelWeight* d = rows[j + 3].data();
            const std::size_t common = std::min(std::min(rows[j].size(), rows[j + 1].size()),
                                                std::min(rows[j + 2].size(), rows[j + 3].size()));
            double sum_a = 0.0;
            double sum_b = 0.0;
            double sum_c = 0.0;
            double sum_d = 0.0;
            for (std::size_t k = 0; k < common; ++k) {
                sum_a += a[k].length_m * v[a[k].pixel];
                sum_b += b[k].length_m * v[b[k].pixel];
                sum_c += c[k].length_m * v[c[k].pixel];
                sum_d += d[k].length_m * v[d[k].pixel];
            }
            const double* sums[4] = {&sum_a, &sum_b, &sum_c, &sum_d};
            for (std::size_t q = 0; q < 4; ++q) {
                double sum = *sums[q];
                const std::vector<PixelWeight>& row = rows[j + q];
                for (std::size_t k = common; k < row.size(); ++k) {
                    sum += row[k].length_m * v[row[k].pixel];
                }
                z[j + q] = sum;
            }
        }
        for (; j < rows.size(); ++j) {
            double sum = 0.0;
            for (const PixelWeight& e : rows[j]) sum += e.length_m * v[e.pixel];
            z[j] = sum;
        }
        return;
    }
    for (std::size_t j = 0; j < rows.size(); ++j) {
        double sum = 0.0;
        std::size_t non_finite_seen = 0;
        for (const PixelWeight& e : rows[j]) {
            const double vp = v[e.pixel];
            sum += e.length_m * vp;
            non_finite_seen += is_finite(vp) ? 0 : 1;
        }
        z[j] = non_finite_seen < non_finite_in_v ? std::numeric_limits<double>::quiet_NaN() : sum;
    }
}

// out = Aᵀ·z with the same dense-product propagation of non-finite z values.
void geometry_transposed_times(const Rows& rows, std::span<const double> z,
                               std::size_t non_finite_in_z, std::span<double> out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        const double zj = z[j];
        for (const PixelWeight& e : rows[j]) {
            out[e.pixel] += e.length_m * zj;
        }
    }
    if (non_finite_in_z == 0) {
        return;
    }
    // A pixel missed by any chord with a non-finite value meets 0·z[j] in the dense product.
    std::vector<std::size_t> seen(out.size(), 0);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        if (!is_finite(z[j])) {
            for (const PixelWeight& e : rows[j]) {
                ++seen[e.pixel];
            }
        }
    }
    for (std::size_t p = 0; p < out.size(); ++p) {
        if (seen[p] < non_finite_in_z) {
            out[p] = std::numeric_limits<double>::quiet_NaN();
        }
    }
}

// y = x + beta (x - x_prev) element by element; returns the number of non-finite values of y.
ROZUDE_LANE_KERNEL std::size_t extrapolate(const double* x, const double* x_prev, double beta,
                                           double* y, std::size_t n) {
    // v * 0 is 0 for finite v and NaN otherwise.
    math::Lanes check = math::splat(0.0);
    std::size_t p = 0;
    for (; p + math::kLanes <= n; p += math::kLanes) {
        const math::Lanes xp = math::load_lanes(x + p);
        const math::Lanes value = xp + beta * (xp - math::load_lanes(x_prev + p));
        math::store_lanes(y + p, value);
        check += value * 0.0;
    }
    for (; p < n; ++p) {
        y[p] = x[p] + beta * (x[p] - x_prev[p]);
        check[0] += y[p] * 0.0;
    }
    if (math::all_zero(check)) return 0;
    return count_non_finite(std::span<const double>(y, n));
}

// The projected gradient step x = max(y - step ((gy + lambda y) - h), 0); NaN becomes 0 too.
ROZUDE_LANE_KERNEL void projected_step(const double* y, const double* gy, const double* h,
                                       double lambda, double step, double* x, std::size_t n) {
    std::size_t p = 0;
    for (; p + math::kLanes <= n; p += math::kLanes) {
        const math::Lanes yp = math::load_lanes(y + p);
        const math::Lanes g = (math::load_lanes(gy + p) + lambda * yp) - math::load_lanes(h + p);
        const math::Lanes v = yp - step * g;
        math::store_lanes(x + p, v > 0.0 ? v : math::splat(0.0));
    }
    for (; p < n; ++p) {
        const double g = (gy[p] + lambda * y[p]) - h[p];
        const double v = y[p] - step * g;
        x[p] = v > 0.0 ? v : 0.0;
    }
}

// Aᵀ by pixel: the chords through pixel p and their weights are entries start[p] to
// start[p + 1] - 1, in ascending chord order.
struct PixelColumns {
    std::vector<std::size_t> start;
    std::vector<std::size_t> chord;
    std::vector<double> length_m;
};

PixelColumns columns_of(const Rows& rows, std::size_t pixels) {
    PixelColumns columns;
    columns.start.assign(pixels + 1, 0);
    for (const auto& row : rows) {
        for (const PixelWeight& e : row) ++columns.start[e.pixel + 1];
    }
    for (std::size_t p = 0; p < pixels; ++p) columns.start[p + 1] += columns.start[p];
    columns.chord.resize(columns.start[pixels]);
    columns.length_m.resize(columns.start[pixels]);
    std::vector<std::size_t> next(columns.start.begin(), columns.start.end() - 1);
    for (std::size_t j = 0; j < rows.size(); ++j) {
        for (const PixelWeight& e : rows[j]) {
            const std::size_t at = next[e.pixel]++;
            columns.chord[at] = j;
            columns.length_m[at] = e.length_m;
        }
    }
    return columns;
}

// out = Aᵀ·z for a finite z, pixel by pixel: each pixel's sum takes its chords in the order
// of geometry_transposed_times, so the values are the same.
void columns_times(const PixelColumns& columns, std::span<const double> z, std::span<double> out) {
    for (std::size_t p = 0; p < out.size(); ++p) {
        double sum = 0.0;
        for (std::size_t k = columns.start[p]; k < columns.start[p + 1]; ++k) {
            sum += columns.length_m[k] * z[columns.chord[k]];
        }
        out[p] = sum;
    }
}

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Iterations first .. ITERATIONS - 1 on whole images, iteration `first` about to start with x and
// x_prev: G·y through the normal matrix when it is given, else through A and Aᵀ. False when `stop`
// asked to stop before an iteration.
bool iterate(const Rows& rows, int first, std::vector<double>& x, std::vector<double>& x_prev,
             const std::vector<double>& h, const RowMajor* normal, double lambda, double step,
             std::size_t non_zero, Interrupt& stop) {
    const std::size_t n = x.size();
    std::vector<double> y(n, 0.0);
    std::vector<double> gy(n, 0.0);
    std::vector<double> chord_values(rows.size(), 0.0);
    const PixelColumns columns = normal != nullptr ? PixelColumns{} : columns_of(rows, n);
    const auto work = static_cast<std::int64_t>(normal != nullptr ? n * n : 2 * non_zero + n);

    for (int k = first; k < ITERATIONS; ++k) {
        if (stop.poll(work)) return false;
        const double beta = static_cast<double>(k) / (static_cast<double>(k) + 3.0);
        const std::size_t non_finite_y = extrapolate(x.data(), x_prev.data(), beta, y.data(), n);

        if (normal != nullptr) {
            const auto size = static_cast<Eigen::Index>(n);
            Eigen::Map<Eigen::VectorXd>(gy.data(), size).noalias() =
                *normal * Eigen::Map<const Eigen::VectorXd>(y.data(), size);
        } else {
            geometry_times(rows, y, non_finite_y, chord_values);
            const std::size_t non_finite_values = count_non_finite(chord_values);
            if (non_finite_values == 0) {
                columns_times(columns, chord_values, gy);
            } else {
                geometry_transposed_times(rows, chord_values, non_finite_values, gy);
            }
        }

        // Gradient of ‖Ax - b‖²/2 + λ‖x‖²/2, then a projected step onto x ≥ 0.
        x_prev.swap(x);
        projected_step(y.data(), gy.data(), h.data(), lambda, step, x.data(), n);
    }
    return true;
}

// All iterations on whole images with G·y through the normal matrix G = AᵀA, formed from the rows
// of A (finite) in the order of their elements. False when `stop` asked to stop.
bool iterate_with_normal_matrix(const Rows& rows, std::vector<double>& x,
                                const std::vector<double>& h, double lambda, double step,
                                std::size_t non_zero, Interrupt& stop) {
    const auto size = static_cast<Eigen::Index>(x.size());
    RowMajor normal = RowMajor::Zero(size, size);
    for (const auto& row : rows) {
        for (const PixelWeight& a : row) {
            for (const PixelWeight& b : row) {
                normal(static_cast<Eigen::Index>(a.pixel), static_cast<Eigen::Index>(b.pixel)) +=
                    a.length_m * b.length_m;
            }
        }
    }
    std::vector<double> x_prev(x.size(), 0.0);
    return iterate(rows, 0, x, x_prev, h, &normal, lambda, step, non_zero, stop);
}

// ---- the iteration on slots ---------------------------------------------------------------------
//
// A pixel that no chord crosses stays exactly 0: its y is 0 + β·(0 - 0), no chord brings it a
// gradient, and with h = 0 (or NaN) its projected step is 0 (or NaN), which projects to 0. So the
// iteration only needs the crossed pixels, the slots. While every value is finite, one pass per
// iteration over the slots forms Aᵀz pixel by pixel, the projected step and the next y together;
// each value is formed by the operations of the whole-image iteration above, in its order.

// The state of the iteration on slots: x, x_prev and the y of the coming iteration.
struct SlotState {
    std::vector<double> x;
    std::vector<double> x_prev;
    std::vector<double> y;
};

// One group of slots: Aᵀz (each slot's chords in ascending order, as columns_times adds them),
// the projected step from y into x_next, and the next y = x_next + beta_next (x_next - x). Returns
// whether every next y is finite.
ROZUDE_LANE_KERNEL bool step_group(std::size_t degree, std::size_t count, const std::size_t* chord,
                                   const double* length_m, const double* z, const double* h,
                                   double lambda, double step, double beta_next, const double* x,
                                   double* x_next, double* y) {
    math::Lanes check = math::splat(0.0);
    for (std::size_t s = 0; s < count; s += math::kLanes) {
        math::Lanes gy = math::splat(0.0);
        for (std::size_t k = 0; k < degree; ++k) {
            const std::size_t at = k * count + s;
            const math::Lanes zc = {z[chord[at]], z[chord[at + 1]], z[chord[at + 2]],
                                    z[chord[at + 3]]};
            gy += math::load_lanes(length_m + at) * zc;
        }
        const math::Lanes ys = math::load_lanes(y + s);
        const math::Lanes g = (gy + lambda * ys) - math::load_lanes(h + s);
        const math::Lanes v = ys - step * g;
        const math::Lanes xn = v > 0.0 ? v : math::splat(0.0);
        const math::Lanes yn = xn + beta_next * (xn - math::load_lanes(x + s));
        math::store_lanes(x_next + s, xn);
        math::store_lanes(y + s, yn);
        check += yn * 0.0;
    }
    return math::all_zero(check);
}

}  // namespace

std::string memory_message(std::uint64_t res, std::size_t chords) {
    return "Tomography with res " + std::to_string(res) + " and " + std::to_string(chords) +
           " chords does not fit in memory";
}

Result<Tomography> Tomography::create(std::span<const Chord> chords, double r_min, double r_max,
                                      double z_min, double z_max, std::uint64_t res,
                                      double lambda_reg) {
    // The pixel spacings come from the first two axis values, so one pixel per axis is no grid.
    if (res < 2) {
        return argument_refused("Tomography res must be >= 2, got " + std::to_string(res));
    }
    // The work vectors of a reconstruction must be held as well as the grid; a count that does
    // not fit in 64 bits is refused as the largest.
    const auto pixels = checked_mul(res, res);
    const auto work = pixels ? checked_mul(*pixels, WORK_VECTORS) : std::nullopt;
    charge_or_refuse<double>(work.value_or(std::numeric_limits<std::uint64_t>::max()),
                             [&] { return memory_message(res, chords.size()); });

    Tomography tomography;
    tomography.res_ = res;
    tomography.lambda_reg_ = lambda_reg;
    tomography.pixel_count_ = *pixels;

    // Pixel axes: r_i = i·ΔR + r_min; the spacing is the difference of the first two values.
    const double step_r = (r_max - r_min) / static_cast<double>(res - 1);
    const double step_z = (z_max - z_min) / static_cast<double>(res - 1);
    const double dr = (1.0 * step_r + r_min) - (0.0 * step_r + r_min);
    const double dz = (1.0 * step_z + z_min) - (0.0 * step_z + z_min);
    const auto n = static_cast<std::int64_t>(res);  // res < 2^32 since res² fits

    const auto refusal = [&] { return memory_message(res, chords.size()); };
    try {
        // The geometry stays with the object: each row is charged at its own length once its
        // samples have been gathered.
        charge_or_refuse<std::vector<PixelWeight>>(chords.size(), refusal);
        tomography.rows_.resize(chords.size());
        std::array<PixelWeight, SAMPLES_PER_CHORD> gathered;
        for (std::size_t j = 0; j < chords.size(); ++j) {
            const Chord& c = chords[j];
            const double delta_r = c.r1_m - c.r0_m;
            const double delta_z = c.z1_m - c.z0_m;
            const double length = std::sqrt(delta_z * delta_z + delta_r * delta_r);
            const double weight = length / 100.0;
            const auto begin = gathered.begin();
            auto end = gathered.begin();
            // 100 samples including both end points; a sample on a pixel edge belongs to the
            // pixel above or to the right of it.
            for (int l = 0; l < SAMPLES_PER_CHORD; ++l) {
                const double t = static_cast<double>(l) / 99.0;
                const double r = delta_r * t + c.r0_m;
                const double z = delta_z * t + c.z0_m;
                const std::int64_t ir = sat_i64(std::floor((r - r_min) / dr));
                const std::int64_t iz = sat_i64(std::floor((z - z_min) / dz));
                if (ir < 0 || ir >= n || iz < 0 || iz >= n) {
                    continue;
                }
                const auto pixel = static_cast<std::size_t>(ir + n * iz);
                auto found = std::find_if(
                    begin, end, [pixel](const PixelWeight& e) { return e.pixel == pixel; });
                if (found == end) {
                    *end++ = {pixel, 0.0 + weight};
                } else {
                    found->length_m += weight;
                }
            }
            // A chord meets a pixel once in its row, so the order by pixel is unique.
            std::sort(begin, end,
                      [](const PixelWeight& a, const PixelWeight& b) { return a.pixel < b.pixel; });
            std::vector<PixelWeight>& row = tomography.rows_[j];
            reserve_or_refuse(row, static_cast<std::size_t>(end - begin), refusal);
            row.assign(begin, end);
        }
        tomography.build_slots();
    } catch (const std::bad_alloc&) {
        throw AllocationFailure(refusal());
    }
    return tomography;
}

double Tomography::squared_norm() const {
    // The zero elements of a row add nothing, so the non-zero ones in pixel order suffice.
    double sum = 0.0;
    for (const auto& row : rows_) {
        for (const PixelWeight& e : row) {
            sum += e.length_m * e.length_m;
        }
    }
    return sum;
}

bool Tomography::geometry_is_finite() const {
    return std::all_of(rows_.begin(), rows_.end(), [](const std::vector<PixelWeight>& row) {
        return std::all_of(row.begin(), row.end(),
                           [](const PixelWeight& e) { return is_finite(e.length_m); });
    });
}

void Tomography::build_slots() {
    // Every element of A as (pixel, chord), by pixel and within a pixel by chord.
    struct Element {
        std::size_t pixel;
        std::size_t chord;
        double length_m;
    };
    const auto refusal = [&] { return memory_message(res_, rows_.size()); };
    std::size_t non_zero = 0;
    for (const auto& row : rows_) non_zero += row.size();
    // Work arrays, each charged while it is held: the elements, and per crossed pixel its first
    // element, its run and the run's slot; a stable sort merges through a buffer of half as
    // many values as it sorts.
    const ScopedCharge element_work(bytes_of<Element>(non_zero), refusal);
    std::vector<Element> elements;
    elements.reserve(non_zero);
    for (std::size_t j = 0; j < rows_.size(); ++j) {
        for (const PixelWeight& e : rows_[j]) elements.push_back({e.pixel, j, e.length_m});
    }
    {
        const ScopedCharge merge_buffer(bytes_of<Element>((non_zero + 1) / 2), refusal);
        std::stable_sort(elements.begin(), elements.end(),
                         [](const Element& a, const Element& b) { return a.pixel < b.pixel; });
    }
    // The crossed pixels (their first element), in order of their chord count, then pixel.
    std::size_t crossed = 0;
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i == 0 || elements[i].pixel != elements[i - 1].pixel) ++crossed;
    }
    const ScopedCharge pixel_work(bytes_of<std::size_t>(3 * crossed), refusal);
    std::vector<std::size_t> first;
    first.reserve(crossed);
    for (std::size_t i = 0; i < elements.size(); ++i) {
        if (i == 0 || elements[i].pixel != elements[i - 1].pixel) first.push_back(i);
    }
    const auto degree = [&](std::size_t run) {
        const std::size_t end = run + 1 < first.size() ? first[run + 1] : elements.size();
        return end - first[run];
    };
    std::vector<std::size_t> runs(first.size());
    std::iota(runs.begin(), runs.end(), std::size_t{0});
    {
        const ScopedCharge merge_buffer(bytes_of<std::size_t>((crossed + 1) / 2), refusal);
        std::stable_sort(runs.begin(), runs.end(),
                         [&](std::size_t a, std::size_t b) { return degree(a) < degree(b); });
    }

    // The slots and entries of the groups, padded to whole groups of four, and the rows over
    // slots (as long as the rows of A), all kept with the object: charged, then made at their
    // sizes.
    std::size_t slot_count = 0;
    std::size_t entry_count = 0;
    for (std::size_t i = 0; i < runs.size();) {
        const std::size_t d = degree(runs[i]);
        std::size_t end = i;
        while (end < runs.size() && degree(runs[end]) == d) ++end;
        const std::size_t count = (end - i + math::kLanes - 1) / math::kLanes * math::kLanes;
        slot_count += count;
        entry_count += d * count;
        i = end;
    }
    charge_or_refuse(add_bytes(add_bytes(bytes_of<std::size_t>(slot_count),
                                         add_bytes(bytes_of<std::size_t>(entry_count),
                                                   bytes_of<double>(entry_count))),
                               add_bytes(bytes_of<std::vector<PixelWeight>>(rows_.size()),
                                         bytes_of<PixelWeight>(non_zero))),
                     refusal);
    Slots& slots = slots_;
    slots.pixel.reserve(slot_count);
    slots.chord.reserve(entry_count);
    slots.length_m.reserve(entry_count);
    std::vector<std::size_t> slot_of_run(first.size());
    for (std::size_t i = 0; i < runs.size();) {
        const std::size_t d = degree(runs[i]);
        std::size_t end = i;
        while (end < runs.size() && degree(runs[end]) == d) ++end;
        const std::size_t pixels = end - i;
        const std::size_t count = (pixels + math::kLanes - 1) / math::kLanes * math::kLanes;
        const Slots::Group group{d, slots.pixel.size(), slots.pixel.size() + count,
                                 slots.chord.size()};
        slots.pixel.resize(group.end, pixel_count_);
        slots.chord.resize(group.first_entry + d * count, 0);
        slots.length_m.resize(group.first_entry + d * count, 0.0);
        for (std::size_t q = 0; q < pixels; ++q) {
            const std::size_t run = runs[i + q];
            slot_of_run[run] = group.begin + q;
            slots.pixel[group.begin + q] = elements[first[run]].pixel;
            for (std::size_t k = 0; k < d; ++k) {
                const Element& e = elements[first[run] + k];
                slots.chord[group.first_entry + k * count + q] = e.chord;
                slots.length_m[group.first_entry + k * count + q] = e.length_m;
            }
        }
        slots.groups.push_back(group);
        i = end;
    }
    // The rows over slots: elements come by pixel, so each chord's row stays in pixel order.
    slots.rows.resize(rows_.size());
    for (std::size_t j = 0; j < rows_.size(); ++j) slots.rows[j].reserve(rows_[j].size());
    for (std::size_t run = 0; run < first.size(); ++run) {
        for (std::size_t k = first[run]; k < first[run] + degree(run); ++k) {
            slots.rows[elements[k].chord].push_back({slot_of_run[run], elements[k].length_m});
        }
    }
}

Result<std::vector<double>> Tomography::reconstruct(std::span<const double> signals,
                                                    Interrupt& stop) const {
    if (signals.size() != rows_.size()) {
        return argument_refused("Signal length " + std::to_string(signals.size()) +
                                " != chord count " + std::to_string(rows_.size()));
    }
    const std::size_t n = pixel_count_;
    std::size_t non_zero = 0;
    for (const auto& row : rows_) {
        non_zero += row.size();
    }
    // G·y costs n² with G formed and about 2·nnz(A) as Aᵀ(A·y); G is also only formed from a
    // finite A, where both forms agree to rounding.
    const bool use_normal_matrix =
        n <= MAX_NORMAL_MATRIX_ELEMENTS / n && n * n <= 2 * non_zero && geometry_is_finite();
    // The work of the call is charged before it starts: h and x, then either the normal matrix with
    // x_prev, y, Gy and the chord sums, or the slots' h, x, x_prev and y and the chord sums. The
    // whole-image iteration that takes over from the first non-finite value (at once for a signal
    // that is not finite) is charged when it comes: x_prev, y, Gy, the chord sums, the columns of
    // A and a count per pixel.
    const auto refusal = [&] { return memory_message(res_, rows_.size()); };
    const std::size_t count = slots_.pixel.size();
    const std::uint64_t chord_sums = bytes_of<double>(rows_.size());
    const std::uint64_t path =
        use_normal_matrix ? bytes_of<double>(n * n + 4 * n) : bytes_of<double>(4 * count);
    try {
        charge_or_refuse(add_bytes(add_bytes(bytes_of<double>(2 * n), path), chord_sums), refusal);
        std::vector<double> h(n);
        geometry_transposed_times(rows_, signals, count_non_finite(signals), h);
        const double lambda = lambda_reg_;
        const double step = 1.0 / ((squared_norm() + lambda) + 1e-10);
        std::vector<double> x(n, 0.0);

        if (use_normal_matrix) {
            if (!iterate_with_normal_matrix(rows_, x, h, lambda, step, non_zero, stop)) {
                return interrupted();
            }
            return x;
        }

        // The iteration on slots while every y and chord sum is finite; from the first iteration
        // where one is not, the whole-image iteration with its propagation of non-finite values.
        const auto at_slots = [&](const std::vector<double>& image) {
            std::vector<double> values(count, 0.0);
            for (std::size_t s = 0; s < count; ++s) {
                if (slots_.pixel[s] < n) values[s] = image[slots_.pixel[s]];
            }
            return values;
        };
        const auto to_image = [&](const std::vector<double>& values, std::vector<double>& image) {
            for (std::size_t s = 0; s < count; ++s) {
                if (slots_.pixel[s] < n) image[slots_.pixel[s]] = values[s];
            }
        };
        const std::vector<double> h_slots = at_slots(h);
        SlotState state{std::vector<double>(count, 0.0), std::vector<double>(count, 0.0),
                        std::vector<double>(count, 0.0)};
        std::vector<double> z(rows_.size(), 0.0);
        bool y_finite = true;
        const auto slot_work = static_cast<std::int64_t>(2 * non_zero + count);
        for (int k = 0; k < ITERATIONS; ++k) {
            if (stop.poll(slot_work)) return interrupted();
            if (y_finite) {
                geometry_times(slots_.rows, state.y, 0, z);
            }
            if (!y_finite || count_non_finite(z) != 0) {
                charge_or_refuse(add_bytes(add_bytes(bytes_of<double>(5 * n + 1), chord_sums),
                                           add_bytes(bytes_of<std::size_t>(non_zero),
                                                     bytes_of<double>(non_zero))),
                                 refusal);
                std::vector<double> x_prev(n, 0.0);
                to_image(state.x, x);
                to_image(state.x_prev, x_prev);
                if (!iterate(rows_, k, x, x_prev, h, nullptr, lambda, step, non_zero, stop)) {
                    return interrupted();
                }
                return x;
            }
            const double beta_next =
                static_cast<double>(k + 1) / (static_cast<double>(k + 1) + 3.0);
            for (const Slots::Group& g : slots_.groups) {
                y_finite &= step_group(
                    g.degree, g.end - g.begin, slots_.chord.data() + g.first_entry,
                    slots_.length_m.data() + g.first_entry, z.data(), h_slots.data() + g.begin,
                    lambda, step, beta_next, state.x.data() + g.begin,
                    state.x_prev.data() + g.begin, state.y.data() + g.begin);
            }
            // x_prev now holds the new x.
            state.x.swap(state.x_prev);
        }
        to_image(state.x, x);
        return x;
    } catch (const std::bad_alloc&) {
        throw AllocationFailure(refusal());
    }
}

}  // namespace rozude::diagnostics
