// Native checks of the particle kernels' allocation guards: counts whose arrays cannot be held in
// memory end in std::bad_alloc (MemoryError at the binding), never in a crash or a length error.
#include <cstdint>
#include <new>
#include <vector>

#include "check.hpp"
#include "heating.hpp"
#include "particles.hpp"

namespace {

template <class F>
bool throws_bad_alloc(F&& call) {
    try {
        call();
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
    return false;
}

void seeding_count_guard() {
    // Counts whose byte size overflows are refused before any allocation is attempted (a
    // sanitizer's allocator would abort on a merely impossible request instead of throwing).
    const std::uint64_t counts[] = {UINT64_MAX, std::uint64_t{1} << 62, std::uint64_t{1} << 57};
    for (std::uint64_t n : counts) {
        CHECK(throws_bad_alloc(
            [n] { (void)rozude::core::seed_alpha_particles(n, 6.2, 0.0, 3.5, 0.2, 1.0); }));
    }
    // Argument errors still come first.
    const auto refused = rozude::core::seed_alpha_particles(UINT64_MAX, -1.0, 0.0, 3.5, 0.2, 1.0);
    CHECK(!refused.has_value());
}

void heating_count_guard() {
    const std::vector<rozude::core::Particle> none;
    const std::uint64_t big = std::uint64_t{1} << 33;
    const std::uint64_t pairs[][2] = {{big, big}, {UINT64_MAX, 1}, {1, UINT64_MAX},
                                      {0, UINT64_MAX}};
    for (const auto& pair : pairs) {
        CHECK(throws_bad_alloc([&] {
            (void)rozude::core::heating_profile(none, pair[0], pair[1], 1.0, 2.0, -1.0, 1.0, 1.0);
        }));
    }
}

}  // namespace

int main() {
    seeding_count_guard();
    heating_count_guard();
    return rozude_test::finish("test_particles");
}
