// The phase subsystem's sine and cosine kernel: its vector and scalar builds bit for bit over
// random and special inputs at every tail length and start, its known values and accuracy, the
// library's values beyond 2^40, the phase fold, and the worker pool's sizing and passes.
// With --time it prints nanoseconds per element of each build, of the library's sin and cos and of
// a plain pass with the same memory traffic (the benchmark reads these lines).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "rozude/phase/oscillators/sincos.hpp"
#include "rozude/phase/parallel/worker_pool.hpp"

using rozude::phase::sincos_into;
using rozude::phase::sincos_scalar;
using rozude::phase::sincos_vector;
using rozude::phase::sincos_vector_available;
using rozude::phase::wrap_phase;

namespace {

std::uint64_t bits(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Inputs that reach every branch: random bit patterns (NaN, infinities, subnormals, huge values),
// ordinary phases, large multiples of the quadrant, ties of the quadrant's rounding, the range
// where the quadrant saturates, signed zeros.
std::vector<double> awkward_inputs(std::size_t count) {
    std::mt19937_64 gen(20261214);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> x;
    x.reserve(count + 64);
    const double specials[] = {0.0,
                               -0.0,
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(),
                               -std::numeric_limits<double>::quiet_NaN(),
                               from_bits(0x7ff0000000000001),  // signalling NaN
                               std::numeric_limits<double>::denorm_min(),
                               -std::numeric_limits<double>::denorm_min(),
                               std::numeric_limits<double>::max(),
                               -std::numeric_limits<double>::max(),
                               3.141592653589793,
                               1.5707963267948966,
                               1e19,
                               -1e19,
                               1.4488626848696627e19,  // about 2^63 pi / 2
                               -1.4488626848696627e19};
    for (double s : specials) x.push_back(s);
    // Around 2^50 quadrants, the largest the lanes take: a group beyond it goes to the scalar
    // formula.
    for (double k : {1125899906842622.5, 1125899906842623.5, 1125899906842624.0, 1125899906842624.5,
                     -1125899906842623.5, -1125899906842624.0}) {
        double y = k / 0.6366197723675814;
        for (int s = 0; s < 2; ++s) y = std::nextafter(y, -INFINITY);
        for (int s = 0; s < 5; ++s, y = std::nextafter(y, INFINITY)) x.push_back(y);
    }
    for (std::size_t i = 0; x.size() < count; ++i) {
        switch (i % 6) {
        case 0:
            x.push_back(from_bits(gen()));
            break;
        case 1:
            x.push_back(10.0 * unit(gen));
            break;
        case 2:
            x.push_back(1e9 * unit(gen));
            break;
        case 3:
            x.push_back(std::ldexp(unit(gen), static_cast<int>(gen() % 70)));
            break;
        case 4: {
            // x (2/pi) at or next to k + 1/2, where the quadrant's rounding decides, for small
            // quadrants and for those up to 2^50.
            const double scale = (gen() & 1) != 0 ? 1e6 : 1125899906842624.0;
            const double k = std::floor(scale * unit(gen)) + 0.5;
            const double x0 = k / 0.6366197723675814;
            const int step = static_cast<int>(gen() % 5) - 2;
            double y = x0;
            for (int s = 0; s < std::abs(step); ++s)
                y = std::nextafter(y, step > 0 ? INFINITY : -INFINITY);
            x.push_back(y);
            break;
        }
        default:
            // Around the saturation of the quadrant at 2^63.
            x.push_back(1.4488626848696627e19 * (1.0 + 1e-3 * unit(gen)) * (gen() & 1 ? 1 : -1));
            break;
        }
    }
    return x;
}

void vector_and_scalar_builds_agree() {
    if (!sincos_vector_available()) {
        std::printf("vector build not available here: only the scalar build runs\n");
        return;
    }
    constexpr std::size_t kCount = 10'000'000;
    const std::vector<double> x = awkward_inputs(kCount);
    std::vector<double> c_scalar(x.size()), s_scalar(x.size()), c_vector(x.size()),
        s_vector(x.size());
    sincos_scalar(x.data(), c_scalar.data(), s_scalar.data(), x.size());
    sincos_vector(x.data(), c_vector.data(), s_vector.data(), x.size());
    std::size_t differ = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (bits(c_scalar[i]) != bits(c_vector[i]) || bits(s_scalar[i]) != bits(s_vector[i])) {
            if (differ++ < 5) {
                std::fprintf(stderr, "x = %a: scalar (%a, %a), vector (%a, %a)\n", x[i],
                             c_scalar[i], s_scalar[i], c_vector[i], s_vector[i]);
            }
        }
    }
    CHECK(differ == 0);

    // Every length 0..9 from every start 0..3: the tail goes through the scalar loop, the rest in
    // lanes, and every element keeps its bits.
    for (std::size_t start = 0; start < 4; ++start) {
        for (std::size_t length = 0; length <= 9; ++length) {
            for (std::size_t base = 0; base < 4096; base += 97) {
                const double* in = x.data() + base + start;
                std::vector<double> c(length), s(length);
                sincos_vector(in, c.data(), s.data(), length);
                const bool ok =
                    length == 0 ||
                    (std::memcmp(c.data(), c_scalar.data() + base + start, length * 8) == 0 &&
                     std::memcmp(s.data(), s_scalar.data() + base + start, length * 8) == 0);
                CHECK(ok);
            }
        }
    }
}

void known_values() {
    struct Case {
        double x, cos, sin;
    };
    const Case cases[] = {
        {0.0, 1.0, 0.0},
        {-0.0, 1.0, 0.0},
        {3.141592653589793, -1.0, 1.2246467991473532e-16},
        {1.5707963267948966, 6.123233995736766e-17, 1.0},
        {1.0, 0.5403023058681398, 0.8414709848078965},
    };
    for (const Case& k : cases) {
        for (bool vector : {false, true}) {
            if (vector && !sincos_vector_available()) continue;
            // Four copies, so that the vector build takes the value in its lanes.
            std::vector<double> x(4, k.x), c(4), s(4);
            (vector ? sincos_vector : sincos_scalar)(x.data(), c.data(), s.data(), 4);
            CHECK(bits(c[0]) == bits(k.cos));
            CHECK(bits(s[0]) == bits(k.sin));  // -0.0 gives +0.0
        }
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (double x : {std::numeric_limits<double>::quiet_NaN(), kInf, -kInf}) {
        std::vector<double> in(5, x), c(5), s(5);
        sincos_into(in, c, s);
        for (std::size_t i = 0; i < 5; ++i) CHECK(std::isnan(c[i]) && std::isnan(s[i]));
    }
    // Only the shortest of the three lengths is written.
    std::vector<double> in{1.0, 2.0, 3.0}, c(2, 7.0), s(3, 7.0);
    sincos_into(in, c, s);
    CHECK(s[2] == 7.0 && c[1] != 7.0);
}

// Within 2 units in the last place of the library's sine and cosine for |x| up to 2^40, where
// the formula gives way to the library.
void close_to_the_library() {
    std::mt19937_64 gen(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> x(200000), c(x.size()), s(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        x[i] = std::ldexp(unit(gen), static_cast<int>(i % 41));
    sincos_into(x, c, s);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        worst = std::fmax(worst, std::fabs(c[i] - std::cos(x[i])));
        worst = std::fmax(worst, std::fabs(s[i] - std::sin(x[i])));
    }
    CHECK(worst <= 2.3e-16);
}

// Beyond 2^40 every element takes the library's sine and cosine, bit for bit, at every position of
// the lanes and the tail in every build, and its neighbours (2^40 itself and the double below it
// among them) keep the bits they have without it.
void library_beyond_the_bound() {
    // Through pointers, so that the compiler cannot fold a call on a known value (its own
    // correctly rounded value may differ from the library's in the last bit).
    double (*volatile library_cos)(double) = std::cos;
    double (*volatile library_sin)(double) = std::sin;
    constexpr double kBound = 1099511627776.0;  // 2^40
    std::vector<double> beyond;
    for (double m :
         {std::nextafter(kBound, INFINITY), 1.0000001 * kBound, 1e15, 1e16, 1e17,
          1.4488626848696627e19, 1e20, 1e100, 1e300, 1e308, std::numeric_limits<double>::max()}) {
        beyond.push_back(m);
        beyond.push_back(-m);
    }
    const double ordinary[] = {0.3,     -2.9, 1e9, -7.5, kBound, std::nextafter(kBound, 0.0),
                               -kBound, 4.0,  0.0};
    using Build = void (*)(const double*, double*, double*, std::size_t);
    auto into = [](const double* x, double* c, double* s, std::size_t n) {
        sincos_into(std::span<const double>(x, n), std::span<double>(c, n),
                    std::span<double>(s, n));
    };
    std::vector<Build> builds = {sincos_scalar, into};
    if (sincos_vector_available()) builds.push_back(sincos_vector);
    std::size_t wrong = 0;
    for (Build build : builds) {
        for (std::size_t length = 1; length <= 9; ++length) {
            std::vector<double> x(ordinary, ordinary + length), c_plain(length), s_plain(length);
            build(x.data(), c_plain.data(), s_plain.data(), length);
            for (std::size_t at = 0; at < length; ++at) {
                for (double big : beyond) {
                    std::vector<double> y = x, c(length), s(length);
                    y[at] = big;
                    build(y.data(), c.data(), s.data(), length);
                    for (std::size_t i = 0; i < length; ++i) {
                        const double want_c = i == at ? library_cos(big) : c_plain[i];
                        const double want_s = i == at ? library_sin(big) : s_plain[i];
                        wrong += bits(c[i]) != bits(want_c) || bits(s[i]) != bits(want_s);
                    }
                }
            }
        }
    }
    CHECK(wrong == 0);
}

void phase_fold() {
    struct Case {
        double t, folded;
    };
    const Case cases[] = {
        {3.1415926535897927, -3.141592653589793},
        {3.141592653589793, -3.141592653589793},
        {3.0 * 3.141592653589793, -3.141592653589793},
        {-3.1415926535897936, 3.141592653589793},
        {0.1, 0.10000000000000009},
    };
    for (const Case& k : cases) CHECK(bits(wrap_phase(k.t)) == bits(k.folded));

    // The fold skips the library's fmod within two periods: the same bits as the formula with it,
    // at the period's edges and far away.
    auto by_formula = [](double t) {
        double r = std::fmod(t + 3.141592653589793, 6.283185307179586);
        if (r < 0.0) r = r + 6.283185307179586;
        return r + (-3.141592653589793);
    };
    std::vector<double> phases = awkward_inputs(200000);
    for (double edge : {6.283185307179586, 2.0 * 6.283185307179586, 0.0}) {
        for (double base : {edge - 3.141592653589793, -edge - 3.141592653589793}) {
            double t = base;
            for (int s = 0; s < 40; ++s) t = std::nextafter(t, -INFINITY);
            for (int s = 0; s < 80; ++s, t = std::nextafter(t, INFINITY)) phases.push_back(t);
        }
    }
    std::size_t differ = 0;
    for (double t : phases) differ += bits(wrap_phase(t)) != bits(by_formula(t));
    CHECK(differ == 0);
}

void pool_sizing_and_passes() {
    using rozude::phase::configured_thread_count;
    CHECK(configured_thread_count(nullptr, 8) == 8);
    CHECK(configured_thread_count(nullptr, 0) == 1);
    CHECK(configured_thread_count("3", 8) == 3);
    for (const char* bad : {"", "0", "-2", "2x", " 2", "abc", "99999999999999999999999"}) {
        CHECK(configured_thread_count(bad, 6) == 6);
    }

    // Every chunk runs exactly once, with more chunks than threads, fewer, and no thread at all
    // (the caller runs them).
    for (std::size_t threads : {0, 1, 3, 7}) {
        rozude::phase::WorkerPool pool(threads);
        CHECK(pool.thread_count() == threads);
        for (std::size_t chunks : {0, 1, 2, 5, 64}) {
            for (int repeat = 0; repeat < 50; ++repeat) {
                std::vector<int> hits(chunks, 0);
                auto count = [&](std::size_t c) noexcept { ++hits[c]; };
                pool.run(chunks, count);
                bool once = true;
                for (int h : hits) once = once && h == 1;
                CHECK(once);
            }
        }
    }
    // A pass started while the caller works on: finished when it ends, then the pool takes the
    // next one.
    for (std::size_t threads : {0, 2}) {
        rozude::phase::WorkerPool pool(threads);
        std::vector<int> hits(9, 0);
        auto count = [&](std::size_t c) noexcept { ++hits[c]; };
        {
            const auto pass = pool.start(9, count);
            volatile double work = 0.0;
            for (int i = 0; i < 1000; ++i) work = work + 1.0;
        }
        pool.run(9, count);
        bool twice = true;
        for (int h : hits) twice = twice && h == 2;
        CHECK(twice);
    }
    // The caller takes chunks too, and at most `helpers` pool threads join: with none, or with
    // threads that stay asleep, the caller runs every chunk, and a pass never waits for them.
    for (std::size_t helpers : {0, 1, 3}) {
        rozude::phase::WorkerPool pool(4);
        const std::thread::id caller = std::this_thread::get_id();
        for (int repeat = 0; repeat < 50; ++repeat) {
            std::vector<int> hits(40, 0);
            std::vector<std::thread::id> ran_on(40);
            auto record = [&](std::size_t c) noexcept {
                ++hits[c];
                ran_on[c] = std::this_thread::get_id();
            };
            pool.run(40, record, helpers);
            std::vector<std::thread::id> others;
            bool once = true;
            for (std::size_t c = 0; c < 40; ++c) {
                once = once && hits[c] == 1;
                if (ran_on[c] != caller &&
                    std::find(others.begin(), others.end(), ran_on[c]) == others.end()) {
                    others.push_back(ran_on[c]);
                }
            }
            CHECK(once);
            CHECK(others.size() <= helpers);
        }
    }
    CHECK(rozude::phase::pool_thread_count() >= 1);
    CHECK(&rozude::phase::worker_pool() == &rozude::phase::worker_pool());
}

template <class F>
double ns_per_element(std::size_t n, F&& f) {
    const int reps = static_cast<int>(std::max<std::size_t>(3, 40'000'000 / (n + 1)));
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (int r = 0; r < reps; ++r) f();
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / reps / static_cast<double>(n));
    }
    return best;
}

// Nanoseconds per element at a size that fits the caches and one that streams from memory.
void print_rates() {
    for (std::size_t n : {std::size_t{4096}, std::size_t{10'000'000}}) {
        std::vector<double> x(n), c(n), s(n);
        std::mt19937_64 gen(3);
        std::uniform_real_distribution<double> phase(-3.14, 3.14);
        for (double& v : x) v = phase(gen);
        std::printf("sincos n=%zu scalar_ns=%.3f\n", n,
                    ns_per_element(n, [&] { sincos_scalar(x.data(), c.data(), s.data(), n); }));
        if (sincos_vector_available()) {
            std::printf("sincos n=%zu vector_ns=%.3f\n", n,
                        ns_per_element(n, [&] { sincos_vector(x.data(), c.data(), s.data(), n); }));
        }
        std::printf("sincos n=%zu libm_ns=%.3f\n", n, ns_per_element(n, [&] {
                        for (std::size_t i = 0; i < n; ++i) {
                            c[i] = std::cos(x[i]);
                            s[i] = std::sin(x[i]);
                        }
                    }));
        // The same traffic as the kernel (one array read, two written) with no arithmetic.
        std::printf("sincos n=%zu copy_ns=%.3f\n", n, ns_per_element(n, [&] {
                        for (std::size_t i = 0; i < n; ++i) {
                            c[i] = x[i];
                            s[i] = x[i];
                        }
                    }));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--time") {
        print_rates();
        return 0;
    }
    vector_and_scalar_builds_agree();
    known_values();
    close_to_the_library();
    library_beyond_the_bound();
    phase_fold();
    pool_sizing_and_passes();
    return rozude_test::finish("test_sincos");
}
