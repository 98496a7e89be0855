// The keystream of ChaCha12::from_seed, eight blocks at a time: the Petri-net sampler draws one
// number per transition and pass, and the one-block generator would be most of its time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "rozude/random/chacha.hpp"

namespace rozude::phase {

// Blocks counter .. counter + 7 of the key's ChaCha12 stream as 64 outputs, in the order
// ChaCha12::next_u64 gives them (each the block's next two words, the first the low half).
void chacha12_blocks8(const random::Key& key, std::uint64_t counter, std::uint64_t* out);

// The outputs of ChaCha12::from_seed(seed).next_u64(), bit for bit, read in runs.
class PetriStream {
public:
    explicit PetriStream(std::uint64_t seed) : key_(random::key_from_seed(seed)) {}

    // The next `count` outputs.
    void fill(std::uint64_t* out, std::size_t count);

private:
    static constexpr std::size_t kRun = 64;  // outputs of eight blocks

    random::Key key_;
    std::uint64_t counter_ = 0;  // next block
    std::array<std::uint64_t, kRun> spare_{};
    std::size_t spare_next_ = kRun;  // next unread output of spare_; kRun = none left
};

}  // namespace rozude::phase
