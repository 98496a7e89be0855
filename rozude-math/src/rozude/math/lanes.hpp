// The project's one vocabulary for vector lanes: groups of four and eight doubles, integer lanes,
// loads and stores, and the markers of functions built in versions for several instruction sets.
// Each lane does the same correctly rounded operations as the scalar code, so results match it bit
// for bit on any instruction set.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

// Four doubles are one AVX register in the functions compiled for it (ROZUDE_LANE_KERNEL) and
// two SSE2 / NEON registers elsewhere; eight are one AVX-512 register (ROZUDE_WIDE_KERNEL). These
// groups are passed and returned only between inline functions of one translation unit, so the
// compiler's psABI note about their calling convention concerns no interface of the libraries
// (the build turns that note off: -Wno-psabi). That holds only while those functions are inlined:
// a helper left out of line is compiled for the baseline and receives a group in memory, while a
// caller compiled for AVX passes it in a register. Without optimisation only always_inline
// functions are inlined (not std::bit_cast, not a lambda), so such builds have no x86 paths.

// Instruction-set versions exist only on x86-64 with GCC, in optimised builds, and not in the
// portable build (ROZUDE_NO_X86_PATHS), which every other machine gets: there the generic vector
// code is the one path, with the same results.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) &&                             \
    !defined(ROZUDE_NO_X86_PATHS) && defined(__OPTIMIZE__)
#define ROZUDE_X86_PATHS 1
#else
#define ROZUDE_X86_PATHS 0
#endif

// The versions of one function are chosen when the library is loaded, by a resolver that the
// dynamic loader calls while it relocates the library. ThreadSanitizer instruments that resolver
// too, and the loader calls it before the sanitizer's entry hook can be reached (in the module its
// address is not yet relocated, in a test program the runtime has not started): the module
// crashes at import, a test program at start-up. So the thread-sanitizer build (and any build
// with ROZUDE_NO_MULTIVERSION) compiles only the baseline version of each kernel, from the same
// source; the rest of the x86 paths (the AVX2 sine and cosine, the lane width that
// with_wide_width picks) stay as shipped.
#if ROZUDE_X86_PATHS && !defined(ROZUDE_NO_MULTIVERSION) && !defined(__SANITIZE_THREAD__)
#define ROZUDE_MULTIVERSION 1
#else
#define ROZUDE_MULTIVERSION 0
#endif

// A function compiled twice, for AVX2 and for the baseline, the version chosen when the library is
// loaded. Such a function must not throw, an allocation's std::bad_alloc included: GCC compiles a
// call to it from its own file as a call that cannot throw, so an exception leaving it ends the
// process. Its callers allocate its work arrays, and an error text is made in a CountOnly scope.
#if ROZUDE_MULTIVERSION
#define ROZUDE_LANE_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ROZUDE_LANE_KERNEL
#endif

// A function compiled for AVX-512, AVX2 and the baseline, the version chosen when the library is
// loaded; it computes in WideLanes or Lanes as with_wide_width chooses. It must not throw either.
#if ROZUDE_MULTIVERSION
#define ROZUDE_WIDE_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define ROZUDE_WIDE_KERNEL
#endif

namespace rozude::math {

inline constexpr std::size_t kLanes = 4;
using Lanes = double __attribute__((vector_size(32)));

// Four and eight doubles that may stand for consecutive elements of a double array (the block
// arrays of a structure-of-arrays kernel), read and written in place through lanes_at.
using Lanes4 = double __attribute__((vector_size(32), may_alias));
using Lanes8 = double __attribute__((vector_size(64), may_alias));

// Eight doubles as a value: one AVX-512 register where the machine has them (see with_wide_width).
using WideLanes = double __attribute__((vector_size(64)));

// Integer lanes of 32 bytes, for counters, random words and byte shuffles.
using I64Lanes = std::int64_t __attribute__((vector_size(32)));
using U64Lanes = std::uint64_t __attribute__((vector_size(32)));
using U32Lanes = std::uint32_t __attribute__((vector_size(32)));
using U8Lanes = std::uint8_t __attribute__((vector_size(32)));

template <class V>
inline constexpr std::size_t kWidth = sizeof(V) / sizeof(double);

// The lanes at p, which must be aligned to the vector's size.
template <class V>
[[gnu::always_inline]] inline V& lanes_at(double* p) {
    return *reinterpret_cast<V*>(p);
}

template <class V>
[[gnu::always_inline]] inline const V& lanes_at(const double* p) {
    return *reinterpret_cast<const V*>(p);
}
// The type of a comparison of two groups: each lane all ones (true) or all zeros.
using LaneMask = decltype(Lanes{} < Lanes{});

// The lanes at p, which needs no particular alignment.
template <class V = Lanes>
[[gnu::always_inline]] inline V load_lanes(const double* p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class V>
[[gnu::always_inline]] inline void store_lanes(double* p, const V& v) {
    std::memcpy(p, &v, sizeof v);
}

// Calls body(std::type_identity<V>{}) with V = WideLanes where the machine has AVX-512 registers
// (the version of a ROZUDE_WIDE_KERNEL that runs there) and V = Lanes elsewhere. Lanes do the same
// operations at either width, so the results do not depend on it.
template <class Body>
[[gnu::always_inline]] inline auto with_wide_width(Body&& body) {
#if ROZUDE_X86_PATHS
    if (__builtin_cpu_supports("avx512f")) return body(std::type_identity<WideLanes>{});
#endif
    return body(std::type_identity<Lanes>{});
}

[[gnu::always_inline]] inline Lanes splat(double x) { return Lanes{x, x, x, x}; }

// Elements 0 and 2 of a and of b, as (a0, b0, a2, b2): the even positions of the eight
// consecutive elements a[0..3], b[0..3] in the order of one unpack instruction. Element-wise
// work on such groups keeps that order; odd_of gives the odd positions in the same order:
// lanes 0 to 3 belong to offsets 0, 4, 2, 6 (even) or 1, 5, 3, 7 (odd) from a[0].
[[gnu::always_inline]] inline Lanes even_of(const Lanes& a, const Lanes& b) {
    return __builtin_shufflevector(a, b, 0, 4, 2, 6);
}
[[gnu::always_inline]] inline Lanes odd_of(const Lanes& a, const Lanes& b) {
    return __builtin_shufflevector(a, b, 1, 5, 3, 7);
}

// |x| lane by lane, as std::fabs: the sign bit cleared.
[[gnu::always_inline]] inline Lanes abs_lanes(const Lanes& x) {
    constexpr auto magnitude = static_cast<decltype(LaneMask{}[0])>(0x7fffffffffffffffLL);
    return std::bit_cast<Lanes>(std::bit_cast<LaneMask>(x) &
                                LaneMask{magnitude, magnitude, magnitude, magnitude});
}

// x in the lanes where the comparison mask `keep` is set, +0.0 in the others (a bitwise and).
[[gnu::always_inline]] inline Lanes zero_unless(const LaneMask& keep, const Lanes& x) {
    return std::bit_cast<Lanes>(std::bit_cast<LaneMask>(x) & keep);
}

// Every lane exactly zero (a NaN lane is not).
[[gnu::always_inline]] inline bool all_zero(const Lanes& x) {
    return x[0] == 0.0 && x[1] == 0.0 && x[2] == 0.0 && x[3] == 0.0;
}

// Every lane of a comparison mask set.
[[gnu::always_inline]] inline bool all_set(const LaneMask& m) {
    // Halves first: one wide operation instead of two lane extractions.
    const LaneMask halves = m & __builtin_shufflevector(m, m, 2, 3, 0, 1);
    return (halves[0] & halves[1]) != 0;
}

// Any lane of a comparison mask set.
[[gnu::always_inline]] inline bool any_set(const LaneMask& m) {
    const LaneMask halves = m | __builtin_shufflevector(m, m, 2, 3, 0, 1);
    return (halves[0] | halves[1]) != 0;
}

// ---- One double as a group of one lane ----
// A kernel written once for V = double and V = Lanes (the remainder of a loop and its body) reads
// and writes through load_lanes<V> and store_lanes at either width, and takes magnitudes through
// abs_lanes; this is the scalar companion of the group's abs_lanes above.
[[gnu::always_inline]] inline double abs_lanes(double x) { return __builtin_fabs(x); }

// ---- Two doubles ----
// Two doubles as a value (one SSE2 / NEON register), read and written with load_lanes<NarrowLanes>
// and store_lanes: for instance two table values, each spread over two lanes of a Lanes group.
using NarrowLanes = double __attribute__((vector_size(16)));

// ---- Fused multiply-add ----
// a b + c in every lane with one rounding, as std::fma: the loop compiles to one vfmadd
// instruction in a function built for FMA and to one fma per lane elsewhere (the portable build).
template <class V>
[[gnu::always_inline]] inline V fma_lanes(const V& a, const V& b, const V& c) {
    V r;
    for (std::size_t k = 0; k < kWidth<V>; ++k) r[k] = __builtin_fma(a[k], b[k], c[k]);
    return r;
}

}  // namespace rozude::math
