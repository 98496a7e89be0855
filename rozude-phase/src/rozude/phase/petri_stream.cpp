// Eight ChaCha12 blocks side by side, one block per lane of 32-bit vectors: the same quarter
// rounds as the one-block function, so the keystream is the same bit for bit.
#include "rozude/phase/petri_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "rozude/math/lanes.hpp"

namespace rozude::phase {

namespace {

using Words = std::uint32_t __attribute__((vector_size(32)));

using Bytes = std::uint8_t __attribute__((vector_size(32)));

// Shift counts must lie in 1..31: the callers pass 12 and 7, and 16 and 8 go to the byte shuffles
// below.
[[gnu::always_inline]] inline Words rotate_left(Words v, int bits) {
    return (v << bits) | (v >> (32 - bits));
}

// Rotations by whole bytes move bytes within each word: one byte shuffle instead of two shifts
// and an or. Word bytes are little-endian, so rotating left by 8 puts byte 3 first.
[[gnu::always_inline]] inline Words rotate_left_16(Words v) {
    const Bytes b = std::bit_cast<Bytes>(v);
    return std::bit_cast<Words>(__builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                                                        14, 15, 12, 13, 18, 19, 16, 17, 22, 23, 20,
                                                        21, 26, 27, 24, 25, 30, 31, 28, 29));
}
[[gnu::always_inline]] inline Words rotate_left_8(Words v) {
    const Bytes b = std::bit_cast<Bytes>(v);
    return std::bit_cast<Words>(__builtin_shufflevector(b, b, 3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10,
                                                        15, 12, 13, 14, 19, 16, 17, 18, 23, 20, 21,
                                                        22, 27, 24, 25, 26, 31, 28, 29, 30));
}

// One quarter round on four state rows, each row holding that word for all eight blocks. The add,
// xor and rotate order and the amounts 16, 12, 8, 7 must stay as they are for the keystream to
// match the one-block function.
[[gnu::always_inline]] inline void quarter_round(Words* s, int a, int b, int c, int d) {
    s[a] += s[b];
    s[d] = rotate_left_16(s[d] ^ s[a]);
    s[c] += s[d];
    s[b] = rotate_left(s[b] ^ s[c], 12);
    s[a] += s[b];
    s[d] = rotate_left_8(s[d] ^ s[a]);
    s[c] += s[d];
    s[b] = rotate_left(s[b] ^ s[c], 7);
}

Words splat(std::uint32_t w) { return Words{w, w, w, w, w, w, w, w}; }

// Builds the word from bytes in little-endian order whatever the host order, so the key words do
// not depend on the machine.
std::uint32_t load_le(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

}  // namespace

ROZUDE_LANE_KERNEL
void chacha12_blocks8(const random::Key& key, std::uint64_t counter, std::uint64_t* out) {
    Words input[16];
    // The constants and the key words are the same in every lane; only words 12 and 13, the block
    // counter, differ.
    input[0] = splat(0x61707865);  // "expand 32-byte k"
    input[1] = splat(0x3320646e);
    input[2] = splat(0x79622d32);
    input[3] = splat(0x6b206574);
    for (int k = 0; k < 8; ++k) input[4 + k] = splat(load_le(key.data() + 4 * k));
    // Lane L gets block counter + L, split into a low word 12 and a high word 13. For example,
    // counter 0xFFFFFFFF in lane 1 gives block 2^32, so word 12 is 0 and word 13 is 1.
    for (int lane = 0; lane < 8; ++lane) {
        const std::uint64_t block = counter + static_cast<std::uint64_t>(lane);
        input[12][lane] = static_cast<std::uint32_t>(block);
        input[13][lane] = static_cast<std::uint32_t>(block >> 32);
    }
    input[14] = splat(0);  // nonce
    input[15] = splat(0);

    Words s[16];
    for (int k = 0; k < 16; ++k) s[k] = input[k];
    // Each iteration is a double round, a column round then a diagonal round, so kRounds is
    // stepped by two: twelve rounds take six iterations.
    for (int round = 0; round < random::ChaCha12::kRounds; round += 2) {
        quarter_round(s, 0, 4, 8, 12);  // columns
        quarter_round(s, 1, 5, 9, 13);
        quarter_round(s, 2, 6, 10, 14);
        quarter_round(s, 3, 7, 11, 15);
        quarter_round(s, 0, 5, 10, 15);  // diagonals
        quarter_round(s, 1, 6, 11, 12);
        quarter_round(s, 2, 7, 8, 13);
        quarter_round(s, 3, 4, 9, 14);
    }
    std::uint32_t words[16][8];
    // The input is added back to the scrambled state, as in the one-block function, before the
    // words are read out.
    for (int k = 0; k < 16; ++k) {
        const Words w = s[k] + input[k];
        std::memcpy(words[k], &w, sizeof w);
    }
    // Lane L's words fill out[8L .. 8L+7]: word 2k is the low half and word 2k+1 the high half. So
    // out must hold 64 values.
    for (int lane = 0; lane < 8; ++lane)
        for (int k = 0; k < 8; ++k)
            out[8 * lane + k] = static_cast<std::uint64_t>(words[2 * k][lane]) |
                                static_cast<std::uint64_t>(words[2 * k + 1][lane]) << 32;
}

void PetriStream::fill(std::uint64_t* out, std::size_t count) {
    // Leftovers of the last batch are used first; spare_next_ == kRun means none are left, and
    // from_spare is then 0.
    const std::size_t from_spare = std::min(count, kRun - spare_next_);
    std::copy_n(spare_.data() + spare_next_, from_spare, out);
    spare_next_ += from_spare;
    out += from_spare;
    count -= from_spare;
    // Whole runs of 64 go straight into out without passing through spare_.
    for (; count >= kRun; count -= kRun, out += kRun) {
        chacha12_blocks8(key_, counter_, out);
        counter_ += 8;
    }
    // A tail of 1..63 outputs makes one more batch in spare_ and keeps the unread rest for the
    // next call. For example, 100 outputs with no spare give 64 written directly and 36 from a new
    // batch, leaving 28 with spare_next_ = 36.
    if (count > 0) {
        chacha12_blocks8(key_, counter_, spare_.data());
        counter_ += 8;
        std::copy_n(spare_.data(), count, out);
        spare_next_ = count;
    }
}

}  // namespace rozude::phase
