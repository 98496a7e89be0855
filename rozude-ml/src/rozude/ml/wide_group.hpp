// Eight doubles in one vector group, the unit in which the surrogates' kernels compute, and the
// marker of kernels built in versions for AVX-512, AVX2 and the baseline.
#pragma once

#include <cstddef>
#include <cstring>
#include <type_traits>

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

// Half a group, the width that kernels compute in where a group would not fit one register: its
// eight doubles would then pass through memory between operations.
using HalfGroup = double __attribute__((vector_size(32)));

template <class V>
inline constexpr std::size_t kWidthOf = sizeof(V) / sizeof(double);

// A group or half group at p, which needs no particular alignment.
template <class V = Group>
[[gnu::always_inline]] inline V load_group(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store_group(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Calls body(std::type_identity<V>{}) with V = Group where the machine has AVX-512 registers (the
// version of a ROZUDE_WIDE_KERNEL that runs there) and V = HalfGroup elsewhere. Lanes do the same
// operations at either width, so the results do not depend on it.
template <class Body>
[[gnu::always_inline]] inline auto with_group_width(Body&& body) {
#if ROZUDE_X86_PATHS
    if (__builtin_cpu_supports("avx512f")) return body(std::type_identity<Group>{});
#endif
    return body(std::type_identity<HalfGroup>{});
}

}  // namespace rozude::ml
