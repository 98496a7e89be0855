// The Petri-net kernels. The sampler compares draws with probabilities in integers (exactly the
// comparisons of the floating-point formula), four transitions at a time; the products read
// contiguous runs of a matrix as vector lanes and fall back to element reads for other strides.
#include "rozude/phase/petri/petri_kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "rozude/base/in_blocks.hpp"
#include "rozude/base/memory.hpp"
#include "rozude/base/numeric.hpp"
#include "rozude/math/lanes.hpp"
#include "rozude/phase/petri/petri_stream.hpp"

namespace rozude::phase {

namespace {

using math::I64Lanes;
using math::Lanes;
using math::U64Lanes;

constexpr std::uint64_t kTwoPow53 = std::uint64_t{1} << 53;
// Draws fetched from the stream at a time, within one pass.
constexpr std::size_t kDrawRun = 512;

double load(const unsigned char* p) {
    double value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Hits of one run of draws: counts[i] += (k_i < t_i), and with `mirrored` also (2^53 - k_i < t_i).
// Both sides are below 2^63, so the signed lane comparison is the unsigned one.
ROZUDE_LANE_KERNEL
void count_hits(const std::uint64_t* draws, const std::uint64_t* thresholds, std::uint64_t* counts,
                std::size_t n, bool mirrored) {
    std::size_t i = 0;
    constexpr auto kTop = static_cast<std::int64_t>(kTwoPow53);
    const I64Lanes top = {kTop, kTop, kTop, kTop};
    for (; i + 4 <= n; i += 4) {
        U64Lanes bits;
        I64Lanes t, c;
        std::memcpy(&bits, draws + i, sizeof bits);
        std::memcpy(&t, thresholds + i, sizeof t);
        std::memcpy(&c, counts + i, sizeof c);
        const I64Lanes k = std::bit_cast<I64Lanes>(bits >> 11);
        c -= k < t;  // a true lane is -1
        if (mirrored) c -= (top - k) < t;
        std::memcpy(counts + i, &c, sizeof c);
    }
    for (; i < n; ++i) {
        const std::uint64_t k = draws[i] >> 11;
        counts[i] += k < thresholds[i] ? 1 : 0;
        if (mirrored) counts[i] += kTwoPow53 - k < thresholds[i] ? 1 : 0;
    }
}

// One pass of draws over all transitions, `mirrored` adding each draw's antithetic sample.
// Returns false if `stop` asks to stop (polled once per run of draws).
bool sample_pass(PetriStream& stream, const std::vector<std::uint64_t>& thresholds,
                 std::vector<std::uint64_t>& counts, std::vector<std::uint64_t>& draws,
                 bool mirrored, Interrupt& stop) {
    const std::size_t n = thresholds.size();
    for (std::size_t start = 0; start < n; start += kDrawRun) {
        const std::size_t run = std::min(kDrawRun, n - start);
        if (stop.poll(static_cast<std::int64_t>(run))) return false;
        stream.fill(draws.data(), run);
        count_hits(draws.data(), thresholds.data() + start, counts.data() + start, run, mirrored);
    }
    return true;
}

// y_i = sum_j A[i, j] x_j for rows stored as contiguous runs (column stride one element), x
// contiguous: four lanes with two accumulators, the remainder added last.
ROZUDE_LANE_KERNEL
void rows_times_vector(const unsigned char* a, std::size_t rows, std::size_t cols,
                       std::ptrdiff_t row_stride, const double* x, double* y) {
    for (std::size_t i = 0; i < rows; ++i) {
        const unsigned char* row = a + static_cast<std::ptrdiff_t>(i) * row_stride;
        Lanes s0 = math::splat(0.0);
        Lanes s1 = math::splat(0.0);
        std::size_t j = 0;
        for (; j + 8 <= cols; j += 8) {
            Lanes a0, a1;
            std::memcpy(&a0, row + 8 * j, sizeof a0);
            std::memcpy(&a1, row + 8 * (j + 4), sizeof a1);
            s0 += a0 * math::load_lanes(x + j);
            s1 += a1 * math::load_lanes(x + j + 4);
        }
        const Lanes s = s0 + s1;
        double sum = (s[0] + s[1]) + (s[2] + s[3]);
        for (; j < cols; ++j) sum += load(row + 8 * j) * x[j];
        y[i] = sum;
    }
}

// y += A[:, j] x_j over the columns, for columns stored as contiguous runs (row stride one
// element), four columns per sweep of y.
ROZUDE_LANE_KERNEL
void columns_times_vector(const unsigned char* a, std::size_t rows, std::size_t cols,
                          std::ptrdiff_t col_stride, const double* x, double* y) {
    auto column = [&](std::size_t j) { return a + static_cast<std::ptrdiff_t>(j) * col_stride; };
    std::size_t j = 0;
    for (; j + 4 <= cols; j += 4) {
        const unsigned char* c0 = column(j);
        const unsigned char* c1 = column(j + 1);
        const unsigned char* c2 = column(j + 2);
        const unsigned char* c3 = column(j + 3);
        const Lanes x0 = math::splat(x[j]), x1 = math::splat(x[j + 1]);
        const Lanes x2 = math::splat(x[j + 2]), x3 = math::splat(x[j + 3]);
        std::size_t i = 0;
        for (; i + 4 <= rows; i += 4) {
            Lanes v0, v1, v2, v3;
            std::memcpy(&v0, c0 + 8 * i, sizeof v0);
            std::memcpy(&v1, c1 + 8 * i, sizeof v1);
            std::memcpy(&v2, c2 + 8 * i, sizeof v2);
            std::memcpy(&v3, c3 + 8 * i, sizeof v3);
            math::store_lanes(y + i, math::load_lanes(y + i) +
                                         ((v0 * x0 + v1 * x1) + (v2 * x2 + v3 * x3)));
        }
        for (; i < rows; ++i)
            y[i] += (load(c0 + 8 * i) * x[j] + load(c1 + 8 * i) * x[j + 1]) +
                    (load(c2 + 8 * i) * x[j + 2] + load(c3 + 8 * i) * x[j + 3]);
    }
    for (; j < cols; ++j) {
        const unsigned char* c = column(j);
        for (std::size_t i = 0; i < rows; ++i) y[i] += load(c + 8 * i) * x[j];
    }
}

std::string count_text(std::size_t n) { return std::to_string(n); }

// A broadcast view can stand for more elements than memory holds results for: `PerElement`
// float64 values per element of `elements` are charged to the call.
template <std::size_t PerElement>
void refuse_unless_results_held(std::size_t elements, const char* what) {
    charge_or_refuse<std::array<double, PerElement>>(elements, [&] {
        return std::string(what) + " of " + std::to_string(elements) +
               " elements cannot be held in memory";
    });
}

std::string product_vector_text(std::size_t elements) {
    return "a product vector of " + std::to_string(elements) + " elements cannot be held in memory";
}

}  // namespace

std::uint64_t firing_threshold(double q) {
    // q 2^53 is exact for q in [0, 1] (a power-of-two scaling); an integer k lies below it
    // exactly when it lies below its ceiling. NaN (and -0.0, 0) give 0: no draw is below.
    const double scaled = std::ceil(q * 9007199254740992.0);
    return scaled > 0.0 ? static_cast<std::uint64_t>(scaled) : 0;
}

Result<std::vector<double>> sample_firing(StridedVector p_fire, std::uint64_t n_passes,
                                          std::uint64_t seed, bool antithetic, Interrupt& stop) {
    const std::size_t n = p_fire.size;
    refuse_unless_results_held<3>(n, "a firing estimate");  // thresholds, counts, means
    // The per-transition arrays of a large net take a while to map in and fill: `stop` is polled
    // between blocks there too.
    std::vector<std::uint64_t> thresholds, counts;
    if (!resize_in_blocks(thresholds, n, stop) || !resize_in_blocks(counts, n, stop))
        return interrupted();
    const bool thresholds_set =
        for_each_block(n, kDrawRun, stop, [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i)
                thresholds[i] = firing_threshold(min_of(1.0, max_of(0.0, p_fire[i])));
        });
    if (!thresholds_set) return interrupted();
    std::vector<std::uint64_t> draws(std::min(n, kDrawRun));
    PetriStream stream(seed);

    if (n_passes < 2 || !antithetic) {
        for (std::uint64_t pass = 0; pass < n_passes; ++pass) {
            // A pass over no transitions still counts as work, so an endless empty run stops too.
            if (stop.poll(1) || !sample_pass(stream, thresholds, counts, draws, false, stop))
                return interrupted();
        }
    } else {
        // Each pair of samples shares one draw; for odd n_passes the last pair has only its first.
        const std::uint64_t pairs = n_passes / 2 + n_passes % 2;
        for (std::uint64_t j = 0; j < pairs; ++j) {
            const bool last_single = n_passes % 2 == 1 && j == pairs - 1;
            if (stop.poll(1) || !sample_pass(stream, thresholds, counts, draws, !last_single, stop))
                return interrupted();
        }
    }

    const double samples = static_cast<double>(n_passes > 1 ? n_passes : 1);
    std::vector<double> means;
    if (!resize_in_blocks(means, n, stop)) return interrupted();
    const bool averaged = for_each_block(n, kDrawRun, stop, [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) means[i] = static_cast<double>(counts[i]) / samples;
    });
    if (!averaged) return interrupted();
    return means;
}

Result<std::vector<double>> matrix_vector(StridedMatrix a, StridedVector x, Interrupt& stop) {
    // The result is charged to the call, the copy of x while the product lasts.
    refuse_unless_results_held<1>(a.rows, "a product");
    std::vector<double> y(a.rows, 0.0);
    if (a.rows == 0 || a.cols == 0) return y;
    const ScopedCharge held_while_multiplying(bytes_of<double>(x.size),
                                              [&] { return product_vector_text(x.size); });
    std::vector<double> xs(x.size);
    for (std::size_t j = 0; j < x.size; ++j) xs[j] = x[j];

    // A reversed axis is read forwards from its far end, with x (or y) reversed to match.
    bool rows_reversed = false;
    if (a.col_stride_bytes < 0) {
        a.data += static_cast<std::ptrdiff_t>(a.cols - 1) * a.col_stride_bytes;
        a.col_stride_bytes = -a.col_stride_bytes;
        std::reverse(xs.begin(), xs.end());
    }
    if (a.row_stride_bytes < 0) {
        a.data += static_cast<std::ptrdiff_t>(a.rows - 1) * a.row_stride_bytes;
        a.row_stride_bytes = -a.row_stride_bytes;
        rows_reversed = true;
    }

    // Interruption is polled once per block of rows or columns of about a million elements.
    constexpr std::size_t kPollElements = std::size_t{1} << 20;
    constexpr auto element = static_cast<std::ptrdiff_t>(sizeof(double));
    if (a.col_stride_bytes == element) {
        const std::size_t block = std::max<std::size_t>(1, kPollElements / a.cols);
        for (std::size_t i = 0; i < a.rows; i += block) {
            if (stop.poll(static_cast<std::int64_t>(kPollElements))) return interrupted();
            const std::size_t rows = std::min(block, a.rows - i);
            rows_times_vector(a.data + static_cast<std::ptrdiff_t>(i) * a.row_stride_bytes, rows,
                              a.cols, a.row_stride_bytes, xs.data(), y.data() + i);
        }
    } else if (a.row_stride_bytes == element) {
        const std::size_t block = std::max<std::size_t>(4, kPollElements / a.rows) / 4 * 4;
        for (std::size_t j = 0; j < a.cols; j += block) {
            if (stop.poll(static_cast<std::int64_t>(kPollElements))) return interrupted();
            const std::size_t cols = std::min(block, a.cols - j);
            columns_times_vector(a.data + static_cast<std::ptrdiff_t>(j) * a.col_stride_bytes,
                                 a.rows, cols, a.col_stride_bytes, xs.data() + j, y.data());
        }
    } else if (a.row_stride_bytes < a.col_stride_bytes) {
        // Other strides: walk the axis whose elements lie closer together in the inner loop, so
        // that a column of a strided transposed view is not read one cache line per element.
        for (std::size_t j = 0; j < a.cols; ++j) {
            if (stop.poll(static_cast<std::int64_t>(a.rows))) return interrupted();
            for (std::size_t i = 0; i < a.rows; ++i) y[i] += a(i, j) * xs[j];
        }
    } else {
        for (std::size_t i = 0; i < a.rows; ++i) {
            if (stop.poll(static_cast<std::int64_t>(a.cols))) return interrupted();
            double sum = 0.0;
            for (std::size_t j = 0; j < a.cols; ++j) sum += a(i, j) * xs[j];
            y[i] = sum;
        }
    }
    if (rows_reversed) std::reverse(y.begin(), y.end());
    return y;
}

Result<std::vector<double>> marking_update(StridedVector marking, StridedMatrix w_in,
                                           StridedMatrix w_out, StridedVector firing,
                                           Interrupt& stop) {
    const std::size_t transitions = firing.size;
    const std::size_t places = marking.size;
    if (w_in.rows != transitions) {
        return argument_refused("shape mismatch: w_in rows " + count_text(w_in.rows) +
                                " != firing length " + count_text(transitions));
    }
    if (w_out.cols != transitions) {
        return argument_refused("shape mismatch: w_out cols " + count_text(w_out.cols) +
                                " != firing length " + count_text(w_in.rows));
    }
    if (w_in.cols != places || w_out.rows != places) {
        return argument_refused("shape mismatch: marking length " + count_text(places) +
                                " expects w_in cols " + count_text(w_in.cols) + " and w_out rows " +
                                count_text(w_out.rows));
    }
    // Both products, the copy of the firing vector one of them holds and the new marking are
    // checked together before the first product starts; each is charged as it is made.
    refuse_unless_available(
        add_bytes(bytes_of<double>(3 * std::uint64_t{places}), bytes_of<double>(transitions)), [&] {
            return "a marking update of " + count_text(places) + " places and " +
                   count_text(transitions) + " transitions cannot be held in memory";
        });
    auto consumed = matrix_vector(w_in.transposed(), firing, stop);
    if (!consumed) return consumed.failure();
    auto produced = matrix_vector(w_out, firing, stop);
    if (!produced) return produced.failure();
    refuse_unless_results_held<1>(places, "a marking");
    std::vector<double> next(places);
    for (std::size_t p = 0; p < places; ++p) {
        const double d = (marking[p] - (*consumed)[p]) + (*produced)[p];
        next[p] = min_of(1.0, max_of(0.0, d));
    }
    return next;
}

Result<std::vector<double>> marking_update(StridedVector marking, StridedVector pre,
                                           StridedVector post, StridedVector firing) {
    const std::size_t places = marking.size;
    if (firing.size != places || post.size != places || pre.size != places) {
        return argument_refused("vector mode length mismatch: marking=" + count_text(places) +
                                ", pre=" + count_text(pre.size) + ", post=" +
                                count_text(post.size) + ", firing=" + count_text(firing.size));
    }
    refuse_unless_results_held<1>(places, "a marking");
    std::vector<double> next(places);
    for (std::size_t i = 0; i < places; ++i)
        next[i] = (marking[i] - pre[i] * firing[i]) + post[i] * firing[i];
    return next;
}

Result<std::vector<double>> dense_activations(StridedMatrix w, StridedVector v, Interrupt& stop) {
    if (w.cols != v.size) {
        return argument_refused("shape mismatch: w_in has " + count_text(w.cols) +
                                " columns, marking has length " + count_text(v.size));
    }
    return matrix_vector(w, v, stop);
}

}  // namespace rozude::phase
