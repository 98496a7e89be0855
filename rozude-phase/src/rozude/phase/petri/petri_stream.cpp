// Eight ChaCha12 blocks side by side, one block per lane of 32-bit vectors: the rounds of the
// one-block function run on vectors of words, so the keystream is the same bit for bit.
#include "rozude/phase/petri/petri_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rozude/math/lanes.hpp"
#include "rozude/random/chacha_rounds.hpp"

namespace rozude::phase {

namespace {

using math::U32Lanes;
using math::U8Lanes;

// Rotations by whole bytes move bytes within each word: one byte shuffle instead of two shifts
// and an or. Word bytes are little-endian, so rotating left by 8 puts byte 3 first.
[[gnu::always_inline]] inline U32Lanes rotate_left_16(U32Lanes v) {
    const U8Lanes b = std::bit_cast<U8Lanes>(v);
    return std::bit_cast<U32Lanes>(
        __builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 18, 19,
                                16, 17, 22, 23, 20, 21, 26, 27, 24, 25, 30, 31, 28, 29));
}
[[gnu::always_inline]] inline U32Lanes rotate_left_8(U32Lanes v) {
    const U8Lanes b = std::bit_cast<U8Lanes>(v);
    return std::bit_cast<U32Lanes>(
        __builtin_shufflevector(b, b, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14, 19, 16,
                                17, 18, 23, 20, 21, 22, 27, 24, 25, 26, 31, 28, 29, 30));
}

// Rotations of eight words at once; by 16 and by 8 as byte shuffles.
struct LaneRotation {
    template <int Bits>
    [[gnu::always_inline]] static U32Lanes left(U32Lanes v) {
        if constexpr (Bits == 16) return rotate_left_16(v);
        if constexpr (Bits == 8) return rotate_left_8(v);
        return (v << Bits) | (v >> (32 - Bits));
    }
};

U32Lanes splat(std::uint32_t w) { return U32Lanes{w, w, w, w, w, w, w, w}; }

}  // namespace

ROZUDE_LANE_KERNEL
void chacha12_blocks8(const random::Key& key, std::uint64_t counter, std::uint64_t* out) {
    U32Lanes input[16];
    const auto key_words = random::chacha_key_words(key);
    for (int k = 0; k < 4; ++k) input[k] = splat(random::kChaChaConstants[k]);
    for (int k = 0; k < 8; ++k) input[4 + k] = splat(key_words[k]);
    for (int lane = 0; lane < 8; ++lane) {
        const std::uint64_t block = counter + static_cast<std::uint64_t>(lane);
        input[12][lane] = static_cast<std::uint32_t>(block);
        input[13][lane] = static_cast<std::uint32_t>(block >> 32);
    }
    input[14] = splat(0);  // nonce
    input[15] = splat(0);

    U32Lanes s[16];
    for (int k = 0; k < 16; ++k) s[k] = input[k];
    random::chacha_rounds<LaneRotation>(s, random::ChaCha12::kRounds);
    std::uint32_t words[16][8];
    for (int k = 0; k < 16; ++k) {
        const U32Lanes w = s[k] + input[k];
        std::memcpy(words[k], &w, sizeof w);
    }
    for (int lane = 0; lane < 8; ++lane)
        for (int k = 0; k < 8; ++k)
            out[8 * lane + k] = static_cast<std::uint64_t>(words[2 * k][lane]) |
                                static_cast<std::uint64_t>(words[2 * k + 1][lane]) << 32;
}

void PetriStream::fill(std::uint64_t* out, std::size_t count) {
    const std::size_t from_spare = std::min(count, kRun - spare_next_);
    std::copy_n(spare_.data() + spare_next_, from_spare, out);
    spare_next_ += from_spare;
    out += from_spare;
    count -= from_spare;
    for (; count >= kRun; count -= kRun, out += kRun) {
        chacha12_blocks8(key_, counter_, out);
        counter_ += 8;
    }
    if (count > 0) {
        chacha12_blocks8(key_, counter_, spare_.data());
        counter_ += 8;
        std::copy_n(spare_.data(), count, out);
        spare_next_ = count;
    }
}

}  // namespace rozude::phase
