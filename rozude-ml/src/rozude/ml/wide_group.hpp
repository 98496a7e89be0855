// Eight doubles in one vector group, the unit in which the surrogates' kernels compute, and the
// marker of kernels built in versions for AVX-512, AVX2 and the baseline.
#pragma once

#include <cstddef>
#include <cstring>

#include "rozude/math/lanes.hpp"

// A group is one AVX-512 register in the version built for it, two AVX2 or four SSE2 registers in
// the others. Each lane does the scalar operations of its element (no fused multiply-add), so
// every version gives the same bits; the one for the machine is chosen when the library is loaded.
#if ROZUDE_X86_PATHS
#define ROZUDE_WIDE_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ROZUDE_WIDE_KERNEL
#endif

namespace rozude::ml {

using Group = double __attribute__((vector_size(64)));
inline constexpr std::size_t kGroup = sizeof(Group) / sizeof(double);

// Eight doubles at p, which need no particular alignment.
[[gnu::always_inline]] inline Group load_group(const double* p) {
    Group v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store_group(double* p, const Group& v) {
    std::memcpy(p, &v, sizeof v);
}

}  // namespace rozude::ml
