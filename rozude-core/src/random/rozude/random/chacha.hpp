// ChaCha12: the random generator of every model that draws numbers. The ChaCha stream cipher's
// block function with 12 rounds, in the original layout (64-bit block counter, 64-bit nonce 0),
// so one key gives 2^64 blocks of 64 bytes before the stream could repeat.
#pragma once

#include <array>
#include <cstdint>

#include "rozude/base/error.hpp"

namespace rozude::random {

using Key = std::array<std::uint8_t, 32>;
using Block = std::array<std::uint32_t, 16>;

// The block function: the 16-word input state after `rounds` rounds (an even count), plus the
// input. State layout: 4 constant words "expand 32-byte k", 8 key words (little-endian), the block
// counter (low word, high word), then the nonce (two words).
Block chacha_block(const Block& input, int rounds);

class ChaCha12 {
public:
    static constexpr int kRounds = 12;

    // A stream from a 32-byte key, counter and nonce 0.
    explicit ChaCha12(const Key& key);

    // A stream from a 64-bit seed: the seed expands into the key through a PCG32 generator
    // (state = seed, increment 11634580027462260723; each of the eight key words is the
    // generator's next 32-bit output, stored little-endian). Equal seeds give equal streams.
    static ChaCha12 from_seed(std::uint64_t seed);

    // A stream keyed by 32 bytes of the operating system's random source (getrandom). A failure of
    // the source is an Io error, never an abort.
    static Result<ChaCha12> from_os();

    // The next 64 bits of the keystream: two consecutive 32-bit keystream words, the first one
    // the low half.
    std::uint64_t next_u64();

    // The next 32-bit keystream word.
    std::uint32_t next_u32();

private:
    void refill();

    Block input_{};
    Block buffer_{};
    unsigned index_ = 16;  // next unread word of buffer_; 16 = empty
};

// The key of ChaCha12::from_seed: a PCG32 generator from state = seed (increment
// 11634580027462260723) gives the eight key words, each stored little-endian.
Key key_from_seed(std::uint64_t seed);

// 32 bytes of the operating system's random source; waits for it to be seeded, retries when a
// signal interrupts the call, and reports any other failure as an Io error.
Result<Key> os_random_key();

// The calling thread's own generator, keyed from the operating system on first use and again in
// the child after a fork (parent and child never share a stream). Its state runs on across calls.
// The only failure is that of the random source at keying.
Result<ChaCha12*> thread_generator();

}  // namespace rozude::random
