// Native tests of the random kit: the ChaCha block function against published keystreams, the
// layout of the 64-bit outputs, seeded streams, the per-thread generator across fork, and the
// samplers against their distributions (the normal one by a chi-square test on erfc), and the
// ziggurat's tables against the C library's values.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "rozude/random/chacha.hpp"
#include "rozude/random/samplers.hpp"

using namespace rozude::random;

namespace {

std::string hex_of_words(const Block& block, std::size_t bytes) {
    std::string text;
    char pair[3];
    for (std::size_t k = 0; k < bytes; ++k) {
        const auto byte = static_cast<unsigned>((block[k / 4] >> (8 * (k % 4))) & 0xff);
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

Block zero_key_input() {
    Block input{};
    input[0] = 0x61707865;
    input[1] = 0x3320646e;
    input[2] = 0x79622d32;
    input[3] = 0x6b206574;
    return input;
}

// Published keystreams of the all-zero key, counter and nonce: 12 rounds, and the 20-round
// vector that checks the same block function with another round count.
void test_known_answers() {
    CHECK_TEXT(hex_of_words(chacha_block(zero_key_input(), 12), 32),
               "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f");
    CHECK_TEXT(hex_of_words(chacha_block(zero_key_input(), 20), 64),
               "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
               "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

// The stream is the keystream in order: 64-bit outputs take two words, low word first, and the
// block counter moves on after every 16 words.
void test_stream_layout() {
    ChaCha12 stream(Key{});
    const Block first = chacha_block(zero_key_input(), 12);
    Block second_input = zero_key_input();
    second_input[12] = 1;
    const Block second = chacha_block(second_input, 12);
    for (std::size_t k = 0; k < 16; k += 2) {
        const std::uint64_t want = first[k] | static_cast<std::uint64_t>(first[k + 1]) << 32;
        CHECK(stream.next_u64() == want);
    }
    CHECK(stream.next_u32() == second[0]);
    CHECK(stream.next_u64() == (second[1] | static_cast<std::uint64_t>(second[2]) << 32));
}

void test_seeded_streams() {
    ChaCha12 a = ChaCha12::from_seed(42);
    ChaCha12 b = ChaCha12::from_seed(42);
    ChaCha12 c = ChaCha12::from_seed(43);
    bool same = true;
    bool differs = false;
    for (int k = 0; k < 1000; ++k) {
        const std::uint64_t x = a.next_u64();
        same = same && x == b.next_u64();
        differs = differs || x != c.next_u64();
    }
    CHECK(same);
    CHECK(differs);
    // The seed 0 keys a stream too (PCG32 from state 0 does not stay at 0).
    ChaCha12 zero = ChaCha12::from_seed(0);
    ChaCha12 zero_key(Key{});
    CHECK(zero.next_u64() != zero_key.next_u64());
}

void test_os_keys() {
    auto one = ChaCha12::from_os();
    auto two = ChaCha12::from_os();
    CHECK(one.has_value() && two.has_value());
    if (one && two) CHECK(one->next_u64() != two->next_u64());
}

// A forked child must not repeat its parent's numbers: its first draw is compared with the
// parent's next one, which is what an inherited state would give.
void test_thread_generator_after_fork() {
    auto parent = thread_generator();
    CHECK(parent.has_value());
    if (!parent) return;
    (*parent)->next_u64();
    int pipe_ends[2];
    CHECK(pipe(pipe_ends) == 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        auto own = thread_generator();
        std::uint64_t value = own ? (*own)->next_u64() : 0;
        const bool written = write(pipe_ends[1], &value, sizeof value) == sizeof value;
        _exit(written && own ? 0 : 1);
    }
    close(pipe_ends[1]);
    std::uint64_t from_child = 0;
    CHECK(read(pipe_ends[0], &from_child, sizeof from_child) == sizeof from_child);
    close(pipe_ends[0]);
    int status = 0;
    waitpid(child, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto again = thread_generator();
    CHECK(again.has_value() && *again == *parent);  // the parent keeps its stream
    if (again) CHECK((*again)->next_u64() != from_child);
}

// A generator that replays fixed outputs, to reach the samplers' rare branches.
struct Replay {
    std::vector<std::uint64_t> values;
    std::size_t next = 0;
    std::uint64_t next_u64() { return values.at(next++); }
};

void test_uniform_samplers() {
    Replay ends{{0, ~std::uint64_t{0}}};
    CHECK(uniform01(ends) == 0.0);
    CHECK(uniform01(ends) == 1.0 - 0x1.0p-53);

    // Lemire's rejection: for n = 3 a low half below 2^64 mod 3 = 1 would favour a value; the
    // output 0 gives the low half 0 and is drawn again, 2^63 gives 1 with the low half 2^63.
    Replay rejected{{0, std::uint64_t{1} << 63}};
    CHECK(uniform_below(rejected, 3) == 1);
    CHECK(rejected.next == 2);
    Replay full{{~std::uint64_t{0}}};
    CHECK(uniform_below(full, 600) == 599);

    // The naive formula lands on the upper end for the largest u; the sampler draws again.
    Replay top{{~std::uint64_t{0}, 0}};
    CHECK(3.0 + 6.0 * (1.0 - 0x1.0p-53) == 9.0);
    CHECK(uniform_range(top, 3.0, 9.0) == 3.0);
    CHECK(top.next == 2);

    ChaCha12 gen = ChaCha12::from_seed(7);
    std::array<int, 6> counts{};
    for (int k = 0; k < 60000; ++k) ++counts[uniform_below(gen, 6)];
    for (int c : counts) CHECK(std::abs(c - 10000) < 500);  // ~5 standard deviations
    double lowest = 1.0;
    double highest = 0.0;
    for (int k = 0; k < 100000; ++k) {
        const double v = uniform_range(gen, 10.0, 12.0);
        lowest = std::fmin(lowest, v);
        highest = std::fmax(highest, v);
        CHECK(v >= 10.0 && v < 12.0);
    }
    CHECK(lowest < 10.001 && highest > 11.999);
}

double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Chi-square of 2,000,000 draws over 64 bins cut at normal quantile-like edges, including both
// tails; the 99.99 % point of chi-square with 65 degrees of freedom is about 112.
void test_normal_sampler() {
    ChaCha12 gen = ChaCha12::from_seed(2024);
    constexpr int kBins = 64;
    constexpr double kLow = -4.0;
    constexpr double kHigh = 4.0;
    constexpr long kDraws = 2000000;
    std::vector<long> counts(kBins + 2, 0);  // [0]: below kLow, [kBins + 1]: from kHigh up
    double sum = 0.0;
    double sum_sq = 0.0;
    long beyond_r = 0;
    for (long k = 0; k < kDraws; ++k) {
        const double x = standard_normal(gen);
        sum += x;
        sum_sq += x * x;
        if (std::fabs(x) > detail::Ziggurat::kR) ++beyond_r;
        int bin;
        if (x < kLow)
            bin = 0;
        else if (x >= kHigh)
            bin = kBins + 1;
        else
            bin = 1 + static_cast<int>((x - kLow) / (kHigh - kLow) * kBins);
        ++counts[bin];
    }
    double chi_square = 0.0;
    for (int b = 0; b < kBins + 2; ++b) {
        const double lo = b == 0 ? -INFINITY : kLow + (b - 1) * (kHigh - kLow) / kBins;
        const double hi = b == kBins + 1 ? INFINITY : kLow + b * (kHigh - kLow) / kBins;
        const double expected = kDraws * (normal_cdf(hi) - normal_cdf(lo));
        const double diff = static_cast<double>(counts[b]) - expected;
        chi_square += diff * diff / expected;
    }
    CHECK(chi_square < 112.0);
    const double mean = sum / kDraws;
    CHECK(std::fabs(mean) < 0.004);
    CHECK(std::fabs(sum_sq / kDraws - mean * mean - 1.0) < 0.005);
    // The tail path: P(|x| > R) = 2.58e-4, about 516 draws.
    CHECK(beyond_r > 400 && beyond_r < 640);

    ChaCha12 again = ChaCha12::from_seed(2024);
    ChaCha12 first = ChaCha12::from_seed(2024);
    bool repeats = true;
    for (int k = 0; k < 1000; ++k)
        repeats = repeats && standard_normal(again) == standard_normal(first);
    CHECK(repeats);
}

// The ziggurat's tables are the C library's values of their recurrence, as an evaluation at run
// time gives them. Left to the compiler, which evaluates exp and log of constants correctly
// rounded, f[94] came out one bit off, and a seed's samples depended on the optimisation level.
void test_ziggurat_tables_are_the_library_values() {
    // Hidden from the compiler, so that every call below runs in the C library.
    volatile double hidden_r = detail::Ziggurat::kR;
    volatile double hidden_area = detail::Ziggurat::kArea;
    const double r = hidden_r;
    const double area = hidden_area;
    auto density = [](double x) { return std::exp(-0.5 * x * x); };
    double x[257];
    x[0] = area / density(r);
    x[1] = r;
    for (int i = 1; i < 255; ++i)
        x[i + 1] = std::sqrt(-2.0 * std::log(area / x[i] + density(x[i])));
    x[256] = 0.0;
    const detail::Ziggurat& z = detail::ziggurat();
    for (int i = 0; i < 257; ++i) {
        const bool same =
            std::bit_cast<std::uint64_t>(z.x[i]) == std::bit_cast<std::uint64_t>(x[i]) &&
            std::bit_cast<std::uint64_t>(z.f[i]) == std::bit_cast<std::uint64_t>(density(x[i]));
        if (!same) std::fprintf(stderr, "ziggurat layer %d: x %a f %a\n", i, z.x[i], z.f[i]);
        CHECK(same);
    }
}

}  // namespace

int main() {
    test_known_answers();
    test_stream_layout();
    test_seeded_streams();
    test_os_keys();
    test_thread_generator_after_fork();
    test_uniform_samplers();
    test_normal_sampler();
    test_ziggurat_tables_are_the_library_values();
    return rozude_test::finish("test_random");
}
