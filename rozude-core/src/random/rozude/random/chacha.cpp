// ChaCha12 streams, their keying (from 64-bit seeds through PCG32, or from the operating system),
// the per-thread generator and the ziggurat tables of the normal sampler.
#include "rozude/random/chacha.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include "rozude/random/chacha_rounds.hpp"
#include "rozude/random/samplers.hpp"

namespace rozude::random {

namespace {

// PCG32 (XSH RR output), the expansion of a 64-bit seed into a key.
class Pcg32 {
public:
    explicit Pcg32(std::uint64_t state) : state_(state) {}
    std::uint32_t next() {
        const std::uint64_t old = state_;
        state_ = old * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((old >> 18) ^ old) >> 27);
        const auto rot = static_cast<int>(old >> 59);
        return (xorshifted >> rot) | (xorshifted << ((-rot) & 31));
    }

private:
    std::uint64_t state_;
};

// Bumped in the child of every fork: a thread's generator keyed in another generation is keyed
// afresh before its next use, so a forked child never repeats its parent's numbers.
std::atomic<std::uint64_t> fork_generation{0};

void note_fork_in_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Block chacha_block(const Block& input, int rounds) {
    Block state = input;
    chacha_rounds<WordRotation>(state.data(), rounds);
    for (std::size_t k = 0; k < state.size(); ++k) state[k] += input[k];
    return state;
}

ChaCha12::ChaCha12(const Key& key) {
    const auto key_words = chacha_key_words(key);
    std::copy(kChaChaConstants.begin(), kChaChaConstants.end(), input_.begin());
    std::copy(key_words.begin(), key_words.end(), input_.begin() + 4);
    // Words 12-13: the 64-bit block counter; words 14-15: the nonce. All zero.
}

Key key_from_seed(std::uint64_t seed) {
    Pcg32 expansion(seed);
    Key key{};
    for (std::size_t k = 0; k < 8; ++k) {
        const std::uint32_t word = expansion.next();
        for (std::size_t b = 0; b < 4; ++b)
            key[4 * k + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    return key;
}

ChaCha12 ChaCha12::from_seed(std::uint64_t seed) { return ChaCha12(key_from_seed(seed)); }

Result<ChaCha12> ChaCha12::from_os() {
    auto key = os_random_key();
    if (!key) return key.failure();
    return ChaCha12(*key);
}

void ChaCha12::refill() {
    buffer_ = chacha_block(input_, kRounds);
    if (++input_[12] == 0) ++input_[13];
    index_ = 0;
}

std::uint32_t ChaCha12::next_u32() {
    if (index_ >= 16) refill();
    return buffer_[index_++];
}

std::uint64_t ChaCha12::next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return low | high << 32;
}

Result<Key> os_random_key() {
    Key key{};
    std::size_t filled = 0;
    while (filled < key.size()) {
        const ssize_t got = getrandom(key.data() + filled, key.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return Unexpected<RozudeError>{RozudeError(IoError{errno, {}})};
        }
        filled += static_cast<std::size_t>(got);
    }
    return key;
}

Result<ChaCha12*> thread_generator() {
    static std::once_flag fork_hook;
    std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, note_fork_in_child); });

    // Kept on the heap, the thread's storage holding a pointer: the module's thread storage stays
    // small enough for the loader to place it where a lookup is a load (rozude/base/account.hpp).
    thread_local std::unique_ptr<ChaCha12> generator;
    thread_local std::uint64_t keyed_in = 0;
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    if (!generator || keyed_in != generation) {
        auto fresh = ChaCha12::from_os();
        if (!fresh) return fresh.failure();
        if (generator)
            *generator = *fresh;
        else
            generator = std::make_unique<ChaCha12>(*fresh);
        keyed_in = generation;
    }
    return generator.get();
}

namespace detail {

const Ziggurat& ziggurat() {
    static const Ziggurat tables = [] {
        Ziggurat z{};
        auto density = [](double x) { return std::exp(-0.5 * x * x); };
        z.x[0] = Ziggurat::kArea / density(Ziggurat::kR);
        z.x[1] = Ziggurat::kR;
        for (int i = 1; i < 255; ++i)
            z.x[i + 1] = std::sqrt(-2.0 * std::log(Ziggurat::kArea / z.x[i] + density(z.x[i])));
        z.x[256] = 0.0;
        for (int i = 0; i < 257; ++i) z.f[i] = density(z.x[i]);
        return z;
    }();
    return tables;
}

}  // namespace detail

}  // namespace rozude::random
