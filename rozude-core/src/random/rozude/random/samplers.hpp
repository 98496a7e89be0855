// Samplers on any generator with next_u64() (ChaCha12 in the models, counting generators in the
// tests): uniform doubles, unbiased integer ranges, half-open real ranges and standard normals.
// Each documents how many 64-bit outputs it takes, since models pin their draw orders.
#pragma once

#include <cmath>
#include <cstdint>

namespace rozude::random {

// The 128-bit product of two 64-bit values (a GCC and Clang extension on 64-bit targets).
__extension__ typedef unsigned __int128 Uint128;

// Uniform double in [0, 1): the top 53 bits of one output times 2^-53.
template <class Gen>
double uniform01(Gen& gen) {
    return static_cast<double>(gen.next_u64() >> 11) * 0x1.0p-53;
}

// Uniform integer in [0, n) for n >= 1, without bias: the high half of the 128-bit product of
// one output and n, redrawn while the low half falls in the short interval that would favour
// some values (Lemire's method). One output, rarely more.
template <class Gen>
std::uint64_t uniform_below(Gen& gen, std::uint64_t n) {
    Uint128 product = static_cast<Uint128>(gen.next_u64()) * n;
    auto low = static_cast<std::uint64_t>(product);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
        while (low < threshold) {
            product = static_cast<Uint128>(gen.next_u64()) * n;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

// Uniform double in [lo, hi) for lo < hi: lo + (hi - lo) * u, redrawn in the rare case that
// rounding lands on hi (with u = 1 - 2^-53 it can). A range whose width overflows, or an empty
// or NaN range, is returned as computed from one draw.
template <class Gen>
double uniform_range(Gen& gen, double lo, double hi) {
    const double width = hi - lo;
    while (true) {
        const double value = lo + width * uniform01(gen);
        if (value < hi || !(lo < hi) || !std::isfinite(width)) return value;
    }
}

namespace detail {

// The 256-layer ziggurat of the normal density f(x) = exp(-x^2 / 2) (Marsaglia and Tsang, 2000):
// layer edges x[0] > x[1] = R > ... > x[255] > x[256] = 0, every layer of area V, and f at each
// edge. x[0] = V / f(R) is the width of the base strip that also stands for the tail.
struct Ziggurat {
    static constexpr double kR = 3.6541528853610088;
    static constexpr double kArea = 0.00492867323399;
    double x[257];
    double f[257];
};

const Ziggurat& ziggurat();

}  // namespace detail

// Standard normal value by the ziggurat method. Each try takes one output: its low 8 bits pick
// the layer, its top 53 bits a signed position across it. Most tries end there; a point in a
// layer's wedge takes one more output, a point in the tail two or more.
template <class Gen>
double standard_normal(Gen& gen) {
    const detail::Ziggurat& z = detail::ziggurat();
    while (true) {
        const std::uint64_t bits = gen.next_u64();
        const unsigned layer = static_cast<unsigned>(bits & 0xff);
        const double across = static_cast<double>(bits >> 11) * 0x1.0p-52 - 1.0;  // [-1, 1)
        const double x = across * z.x[layer];
        if (std::fabs(x) < z.x[layer + 1]) return x;
        if (layer == 0) {
            // The tail beyond R, by Marsaglia's exponential rejection; 1 - u lies in (0, 1].
            double tail;
            double height;
            do {
                tail = -std::log(1.0 - uniform01(gen)) / detail::Ziggurat::kR;
                height = -std::log(1.0 - uniform01(gen));
            } while (height + height < tail * tail);
            return across < 0.0 ? -(detail::Ziggurat::kR + tail) : detail::Ziggurat::kR + tail;
        }
        // The wedge between the layer's rectangle and the curve.
        const double y = z.f[layer + 1] + (z.f[layer] - z.f[layer + 1]) * uniform01(gen);
        if (y < std::exp(-0.5 * x * x)) return x;
    }
}

}  // namespace rozude::random
