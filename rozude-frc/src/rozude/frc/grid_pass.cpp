// The diagnostics stage's passes over the grid. Every derived profile is an element-wise formula
// of the sheet's profiles and of three derivatives on the grid, so one pass computes them all, four
// points at a time in lanes that do the scalar operations (the same bits). Largest magnitudes do
// not depend on the order of the scan (they are maxima of non-negative numbers), so they are kept
// per lane. The integrals must be summed in index order with one accumulator each: the pass
// stores a block's integrands and then adds them point by point, the eight sums interleaved.
#include "rozude/frc/grid_pass.hpp"

#include <cmath>

#include "rozude/frc/grid_blocks.hpp"
#include "rozude/math/lanes.hpp"

namespace rozude::frc {

namespace {

constexpr std::size_t kPeaks = static_cast<std::size_t>(Peak::count);
constexpr std::size_t kIntegrals = static_cast<std::size_t>(Integral::count);

// The integrands of the integrals at one block's points, in the order of `Integral`, after the
// integrand of the point before the block (slot 0); then the trapezoid terms
// (r_i - r_(i-1)) * ((f_i + f_(i-1)) * 0.5) of the block's points.
struct BlockIntegrands {
    double values[kIntegrals][kBlock + 1];
    double terms[kIntegrals][kBlock];
};

struct ProfilePass {
    const PassInputs& in;
    const PassProfiles& out;
    PeakTracker peaks[kPeaks];
    BlockIntegrands block;

    template <class V>
    [[gnu::always_inline]] void fold(Peak k, const V& v) {
        peaks[static_cast<std::size_t>(k)].fold(v);
    }

    // Every derived profile at the points i (one or four), given the three derivatives there.
    template <class V>
    [[gnu::always_inline]] void point(std::size_t i, std::size_t slot, V g, V dpsi, V dp) {
        const V r = math::load_lanes<V>(in.rho.data() + i);
        const V psi = math::load_lanes<V>(in.psi.data() + i);
        const V b = math::load_lanes<V>(in.b_z.data() + i);
        const V j = math::load_lanes<V>(in.j_theta.data() + i);
        const V p = math::load_lanes<V>(in.p.data() + i);
        const V dbz_analytic = math::load_lanes<V>(in.dbz_dr_analytic.data() + i);

        const V ampere = j * kMu0 + g;
        math::store_lanes(out.ampere_residual + i, ampere);
        const V psi_n = (psi - in.psi_axis) / in.span;
        math::store_lanes(out.psi_normalized + i, psi_n);
        const V r_b = r * b;
        const V flux = dpsi - r_b;
        math::store_lanes(out.flux_derivative_residual + i, flux);
        const V density = p / in.thermal_energy_j;
        math::store_lanes(out.density_m3 + i, density);
        const V beta = p / in.beta_floor;
        math::store_lanes(out.beta + i, beta);
        const V balance = (b * b) / kTwoMu0 + p - in.p_ext;
        math::store_lanes(out.pressure_balance_residual + i, balance);
        const V analytic = (b * dbz_analytic) / (-kMu0);
        math::store_lanes(out.pressure_gradient_analytic + i, analytic);
        const V gradient_residual = dp - analytic;
        math::store_lanes(out.pressure_gradient_residual + i, gradient_residual);
        const V j_b = j * b;
        const V force = dp - j_b;
        math::store_lanes(out.force_balance_residual + i, force);
        const V rho_m = density * kIonMassKg;
        const V centrifugal = ((rho_m * in.theta_dot) * in.theta_dot) * r;
        math::store_lanes(out.centrifugal_source + i, centrifugal);
        const V rotation = force - centrifugal;
        math::store_lanes(out.rotation_force_balance_residual + i, rotation);

        fold(Peak::bz_gradient, g);
        fold(Peak::j_theta, j);
        fold(Peak::psi_normalized_mismatch, psi_n - (psi - in.psi_axis) / in.span);
        fold(Peak::r_bz, r_b);
        fold(Peak::psi_gradient, dpsi);
        fold(Peak::pressure, p);
        fold(Peak::density, density);
        fold(Peak::beta, beta);
        fold(Peak::pressure_gradient, dp);
        fold(Peak::pressure_gradient_analytic, analytic);
        fold(Peak::j_bz, j_b);
        fold(Peak::centrifugal, centrifugal);
        fold(Peak::ampere, ampere);
        fold(Peak::flux_derivative, flux);
        fold(Peak::pressure_balance, balance);
        fold(Peak::pressure_gradient_residual, gradient_residual);
        fold(Peak::force_balance, force);
        fold(Peak::rotation_force_balance, rotation);

        auto put = [&](Integral k, const V& v) __attribute__((always_inline)) {
            math::store_lanes(&block.values[static_cast<std::size_t>(k)][slot + 1], v);
        };
        put(Integral::sheet_current, j);
        put(Integral::energy, energy_density_point(p, b, r, rho_m, in.theta_dot));
        put(Integral::pressure, cylindrical_point(p, r));
        put(Integral::inner_beta, cylindrical_point(r, beta));
        put(Integral::inner_density, cylindrical_point(r, density));
        put(Integral::inner_pressure, cylindrical_point(p, r));
        put(Integral::inner_deficit, cylindrical_point(in.p_ext - (b * b) / kTwoMu0, r));
        put(Integral::inner_gyro_ratio,
            ((r * kElementaryChargeC) * math::abs_lanes(b)) / in.ion_momentum);
    }

    // The points of one block: the ends of the grid by their one-sided stencils, the interior
    // four at a time and its remainder one by one.
    [[gnu::always_inline]] void points(std::size_t begin, std::size_t end) {
        const Profile rho = in.rho;
        const std::size_t n = rho.size();
        std::size_t i = begin;
        if (i == 0) {
            point<double>(0, 0, gradient_first(rho, in.b_z), gradient_first(rho, in.psi),
                          gradient_first(rho, in.p));
            ++i;
        }
        const std::size_t interior_end = end < n - 1 ? end : n - 1;
        auto interior = [&]<class V>(std::size_t k) __attribute__((always_inline)) {
            const V r = math::load_lanes<V>(rho.data() + k);
            const V h1 = r - math::load_lanes<V>(rho.data() + k - 1);
            const V h2 = math::load_lanes<V>(rho.data() + k + 1) - r;
            auto derivative = [&](Profile y) __attribute__((always_inline)) {
                return gradient_interior(h1, h2, math::load_lanes<V>(y.data() + k - 1),
                                         math::load_lanes<V>(y.data() + k),
                                         math::load_lanes<V>(y.data() + k + 1));
            };
            point<V>(k, k - begin, derivative(in.b_z), derivative(in.psi), derivative(in.p));
        };
        if (i < interior_end) i = for_each_point(i, interior_end, interior);
        if (i == n - 1 && i < end)
            point<double>(i, i - begin, gradient_last(rho, in.b_z), gradient_last(rho, in.psi),
                          gradient_last(rho, in.p));
    }
};

// Adds the terms [from, to) of the first K integrals to their sums, each sum in index order. The
// sums are locals of the loop, so that they stay in registers rather than pass through memory at
// every point.
template <std::size_t K>
[[gnu::always_inline]] inline void add_terms(double* sum, const double (*terms)[kBlock],
                                             std::size_t from, std::size_t to) {
    double local[K];
    for (std::size_t k = 0; k < K; ++k) local[k] = sum[k];
    for (std::size_t s = from; s < to; ++s)
        for (std::size_t k = 0; k < K; ++k) local[k] += terms[k][s];
    for (std::size_t k = 0; k < K; ++k) sum[k] = local[k];
}

}  // namespace

ROZUDE_LANE_KERNEL PassFigures profile_pass(const PassInputs& in, const PassProfiles& out,
                                            double tolerance, Interrupt& stop) {
    PassFigures figures;
    ProfilePass pass{in, out, {}, {}};
    const std::size_t n = in.rho.size();
    const std::size_t m = in.inner_points;

    // The integrals' running sums, added to point by point in index order.
    double sum[kIntegrals];
    for (std::size_t k = 0; k < kIntegrals; ++k) sum[k] = 0.0;
    constexpr std::size_t kWhole = static_cast<std::size_t>(Integral::inner_beta);
    double best_pressure = -INFINITY;

    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t end = n - begin < kBlock ? n : begin + kBlock;
        const std::size_t count = end - begin;
        for (std::vector<double>* v : out.grow) v->resize(end);
        pass.points(begin, end);
        // The block's trapezoid terms, four at a time (the first point of the grid has none).
        const std::size_t first = begin == 0 ? 1 : 0;
        for (std::size_t k = 0; k < kIntegrals; ++k) {
            const double* f = pass.block.values[k];
            double* term = pass.block.terms[k];
            const double* r = in.rho.data() + begin;
            std::size_t s = first;
            for (; s + kLanes <= count; s += kLanes) {
                const Lanes h = math::load_lanes(r + s) - math::load_lanes(r + s - 1);
                const Lanes mean = (math::load_lanes(f + s + 1) + math::load_lanes(f + s)) * 0.5;
                math::store_lanes(term + s, h * mean);
            }
            for (; s < count; ++s) term[s] = (r[s] - r[s - 1]) * ((f[s + 1] + f[s]) * 0.5);
            pass.block.values[k][0] = f[count];  // the carry into the next block
        }
        // The sums: the whole-grid ones everywhere, the inner ones up to the last point inside
        // R_s, whose integrands the closing segment to R_s starts from.
        const std::size_t inner_end = m <= begin ? first : (m - begin < count ? m - begin : count);
        add_terms<kIntegrals>(sum, pass.block.terms, first, inner_end < first ? first : inner_end);
        add_terms<kWhole>(sum, pass.block.terms, inner_end < first ? first : inner_end, count);
        if (begin < m && m <= end)
            for (std::size_t k = kWhole; k < kIntegrals; ++k)
                figures.inner_last[k] = pass.block.values[k][m - 1 - begin + 1];
        for (std::size_t i = begin; i < end; ++i) {
            if (in.p[i] > best_pressure) {
                best_pressure = in.p[i];
                figures.pressure_argmax = i;
            }
        }
        if (stop.poll(static_cast<std::int64_t>(count) * kWorkPerPoint)) {
            figures.interrupted = true;
            return figures;
        }
    }
    // psi_normalized over the inner points: monotonic and within [0, 1] up to the tolerance.
    for (std::size_t i = 0; i < m; ++i) {
        const double v = out.psi_normalized[i];
        if (i > 0 && !(v >= out.psi_normalized[i - 1] - tolerance)) figures.inner_monotonic = false;
        if (!(-tolerance <= v && v <= 1.0 + tolerance)) figures.inner_bounded = false;
    }
    for (std::size_t k = 0; k < kPeaks; ++k) figures.peak[k] = pass.peaks[k].value();
    for (std::size_t k = 0; k < kIntegrals; ++k) figures.integral[k] = sum[k];
    return figures;
}

ROZUDE_LANE_KERNEL std::array<double, 6> scaled_sums_of_squares(
    const std::array<SquaresTask, 6>& tasks, std::size_t n, Interrupt& stop) {
    // The squares of a block in lanes, then six interleaved sums point by point.
    alignas(32) double squares[6][kBlock];
    std::array<double, 6> sum;
    sum.fill(-0.0);
    for (std::size_t begin = 0; begin < n; begin += kBlock) {
        const std::size_t count = n - begin < kBlock ? n - begin : kBlock;
        for (std::size_t t = 0; t < 6; ++t) {
            const double* x = tasks[t].x + begin;
            const double s = tasks[t].scale;
            std::size_t i = 0;
            for (; i + kLanes <= count; i += kLanes) {
                const Lanes q = math::load_lanes(x + i) / s;
                math::store_lanes(&squares[t][i], q * q);
            }
            for (; i < count; ++i) squares[t][i] = (x[i] / s) * (x[i] / s);
        }
        add_terms<6>(sum.data(), squares, 0, count);
        if (stop.poll(static_cast<std::int64_t>(count) * kWorkPerPoint)) break;
    }
    return sum;
}

}  // namespace rozude::frc
