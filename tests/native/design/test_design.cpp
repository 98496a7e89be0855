// Native tests of the design scan and the plant model's radius scan on scripted generators: the
// half-open ranges (a draw that rounds onto the upper end is drawn again), the draw order, the
// attempt bound, stopping on request, and counts that cannot be held.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/design/design_point.hpp"
#include "rozude/design/design_scan.hpp"
#include "rozude/design/plant.hpp"

using namespace rozude::design;

namespace {

// Plays back a list of outputs, then repeats the last one; counts what it gave.
struct ScriptedGenerator {
    std::vector<std::uint64_t> outputs;
    std::size_t taken = 0;
    std::uint64_t next_u64() {
        const std::uint64_t x = outputs[taken < outputs.size() ? taken : outputs.size() - 1];
        ++taken;
        return x;
    }
};

// The output whose uniform draw (x >> 11) 2^-53 is k 2^-53.
constexpr std::uint64_t output_for(std::uint64_t k) { return k << 11; }
constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();  // u = 1 - 2^-53

double draw(double lo, double hi, std::uint64_t k) {
    return lo + (hi - lo) * (static_cast<double>(k) * 0x1.0p-53);
}

bool same_point(const DesignPoint& a, const DesignPoint& b) {
    return a.r_m == b.r_m && a.b_t == b.b_t && a.ip_ma == b.ip_ma && a.p_fus_mw == b.p_fus_mw &&
           a.shadow_fraction == b.shadow_fraction && a.zeff_est == b.zeff_est &&
           a.constraint_ok == b.constraint_ok && a.cost == b.cost;
}

// The largest draw lands on the upper end of the R and B ranges when scaled naively (not on that
// of Ip); the scan draws again, so the value comes from the next output. R, B, Ip are drawn in
// this order.
void test_ranges_are_half_open() {
    CHECK(draw(2.0, 9.0, (std::uint64_t{1} << 53) - 1) == 9.0);
    CHECK(draw(4.0, 12.0, (std::uint64_t{1} << 53) - 1) == 12.0);
    CHECK(draw(5.0, 25.0, (std::uint64_t{1} << 53) - 1) < 25.0);
    const std::uint64_t kr = 6'000'000'000'000'000, kb = 7'000'000'000'000'000,
                        ki = 100'000'000'000'000;
    ScriptedGenerator gen{{kTop, output_for(kr), kTop, output_for(kb), output_for(ki)}};
    auto points = design_scan(gen, 1);
    CHECK(points && points->size() == 1 && gen.taken == 5);
    if (!points || points->empty()) return;
    const DesignPoint& p = points->front();
    CHECK(p.r_m == draw(2.0, 9.0, kr) && p.b_t == draw(4.0, 12.0, kb) &&
          p.ip_ma == draw(5.0, 25.0, ki));
    CHECK(p.r_m < 9.0 && p.b_t < 12.0 && p.ip_ma < 25.0);
    CHECK(same_point(p, evaluate_design(p.r_m, p.b_t, p.ip_ma, 45.0, 0.4, 21.0)));
}

// Every attempt at R = 2, B = 4 and the largest current fails q >= 3: the scan gives up after
// 10 n attempts of three draws each. One that always passes takes exactly three draws per point.
void test_attempt_bound() {
    constexpr std::uint64_t kHighCurrent = 9'000'000'000'000'000;
    CHECK(scan_safety_factor(2.0, 4.0, draw(5.0, 25.0, kHighCurrent)) < 3.0);
    struct Cycling {
        std::size_t taken = 0;
        std::uint64_t next_u64() {
            static constexpr std::uint64_t outs[3] = {output_for(0), output_for(0),
                                                      output_for(kHighCurrent)};
            return outs[taken++ % 3];
        }
    } never_passes;
    auto none = design_scan(never_passes, 5);
    CHECK(none && none->empty() && never_passes.taken == 150);

    ScriptedGenerator always{{output_for(8'000'000'000'000'000)}};  // R, B and Ip near the top
    CHECK(scan_safety_factor(draw(2.0, 9.0, 8'000'000'000'000'000),
                             draw(4.0, 12.0, 8'000'000'000'000'000),
                             draw(5.0, 25.0, 8'000'000'000'000'000)) >= 3.0);
    auto four = design_scan(always, 4);
    CHECK(four && four->size() == 4 && always.taken == 12);

    ScriptedGenerator unused{{output_for(1)}};
    auto empty = design_scan(unused, 0);
    CHECK(empty && empty->empty() && unused.taken == 0);
}

bool always_stop(void*) { return true; }

void test_stopping() {
    rozude::Interrupt stop(always_stop, nullptr, 1);
    ScriptedGenerator gen{{output_for(8'000'000'000'000'000)}};
    auto points = design_scan(gen, 1000, stop);
    CHECK(!points && points.error().is<rozude::Interrupted>());
    rozude::Interrupt stop_rows(always_stop, nullptr, 1);
    auto rows = PlantModel{}.scan_radius(2.0, 9.0, 1000, stop_rows);
    CHECK(!rows && rows.error().is<rozude::Interrupted>());
}

// Counts whose storage exceeds the machine's memory (2^40 points: over 100 TB) or what a vector
// can address are refused before any allocation, with the count in the text.
void test_counts_beyond_memory() {
    for (const std::uint64_t n :
         {std::uint64_t{1} << 40, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
        const std::string count = std::to_string(n);
        std::string text;
        try {
            (void)reserve_design_points(n);
        } catch (const rozude::AllocationFailure& e) {
            text = e.what();
        }
        CHECK_TEXT(text, "a design scan of " + count + " samples cannot be held in memory");
        text.clear();
        try {
            (void)PlantModel{}.scan_radius(1.0, 2.0, n);
        } catch (const rozude::AllocationFailure& e) {
            text = e.what();
        }
        CHECK_TEXT(text, "a radius scan of " + count + " steps cannot be held in memory");
    }
}

void test_thread_generator_scan() {
    auto points = run_design_scan(1000);
    CHECK(points && points->size() == 1000);
    if (!points) return;
    for (const DesignPoint& p : *points) {
        CHECK(p.r_m >= 2.0 && p.r_m < 9.0 && p.b_t >= 4.0 && p.b_t < 12.0 && p.ip_ma >= 5.0 &&
              p.ip_ma < 25.0);
        CHECK(scan_safety_factor(p.r_m, p.b_t, p.ip_ma) >= 3.0);
    }
}

}  // namespace

int main() {
    test_ranges_are_half_open();
    test_attempt_bound();
    test_stopping();
    test_counts_beyond_memory();
    test_thread_generator_scan();
    return rozude_test::finish("test_design");
}
