// The rounds of the ChaCha block function on any word type: 32-bit words for one block, or
// vectors of words for several blocks side by side, so every keystream comes from one definition.
#pragma once

#include <array>
#include <cstdint>

namespace rozude::random {

// The first four state words, "expand 32-byte k" read as little-endian words.
inline constexpr std::array<std::uint32_t, 4> kChaChaConstants = {0x61707865, 0x3320646e,
                                                                  0x79622d32, 0x6b206574};

// The key's eight state words, each read little-endian.
inline std::array<std::uint32_t, 8> chacha_key_words(const std::array<std::uint8_t, 32>& key) {
    std::array<std::uint32_t, 8> words{};
    for (std::size_t k = 0; k < 8; ++k) {
        const std::uint8_t* p = key.data() + 4 * k;
        words[k] = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    return words;
}

// Left rotation of single 32-bit words.
struct WordRotation {
    template <int Bits>
    static std::uint32_t left(std::uint32_t v) {
        return (v << Bits) | (v >> (32 - Bits));
    }
};

// `rounds` rounds (an even count: column rounds and diagonal rounds in turn) on the 16 state words
// s, with the rotations of `Rotation` (Rotation::left<Bits>(w) for Bits 16, 12, 8, 7); the caller
// adds the input afterwards.
template <class Rotation, class W>
[[gnu::always_inline]] inline void chacha_rounds(W* s, int rounds) {
    auto quarter = [s](int a, int b, int c, int d) {
        s[a] += s[b];
        s[d] = Rotation::template left<16>(s[d] ^ s[a]);
        s[c] += s[d];
        s[b] = Rotation::template left<12>(s[b] ^ s[c]);
        s[a] += s[b];
        s[d] = Rotation::template left<8>(s[d] ^ s[a]);
        s[c] += s[d];
        s[b] = Rotation::template left<7>(s[b] ^ s[c]);
    };
    for (int round = 0; round < rounds; round += 2) {
        quarter(0, 4, 8, 12);  // columns
        quarter(1, 5, 9, 13);
        quarter(2, 6, 10, 14);
        quarter(3, 7, 11, 15);
        quarter(0, 5, 10, 15);  // diagonals
        quarter(1, 6, 11, 12);
        quarter(2, 7, 8, 13);
        quarter(3, 4, 9, 14);
    }
}

}  // namespace rozude::random
