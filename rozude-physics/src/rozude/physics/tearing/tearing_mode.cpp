// Tearing-mode shots from a seeded or an operating-system-keyed ChaCha12 generator.
#include "rozude/physics/tearing/tearing_mode.hpp"

#include "rozude/random/chacha.hpp"

namespace rozude::physics {

Result<TearingShot> simulate_tearing_mode(std::uint64_t steps, std::optional<std::uint64_t> seed,
                                          double beta_p, double w_crit, std::uint64_t caller_bytes,
                                          Interrupt& stop) {
    refuse_unless_available(add_bytes(bytes_of<double>(steps), caller_bytes),
                            [&] { return tearing_shot_too_large(steps); });
    if (seed) {
        random::ChaCha12 gen = random::ChaCha12::from_seed(*seed);
        return tearing_shot(gen, steps, beta_p, w_crit, stop);
    }
    // A new generator on every call: unseeded shots never share a stream.
    auto gen = random::ChaCha12::from_os();
    if (!gen) return gen.failure();
    return tearing_shot(*gen, steps, beta_p, w_crit, stop);
}

}  // namespace rozude::physics
