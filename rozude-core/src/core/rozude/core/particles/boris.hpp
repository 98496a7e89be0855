// The Boris push of charged test particles through uniform electric and magnetic fields.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/core/particles/particles.hpp"

namespace rozude::core {

// The tests of advance_boris before its first step, in their order: a non-empty list, at least
// one step, a positive finite dt_s, then finite fields (else the first particle of the first
// step fails: its own validity test, or the fields').
Result<void> check_push(std::span<const Particle> particles,
                        const std::array<double, 3>& e_field_v_m,
                        const std::array<double, 3>& b_field_t, double dt_s, std::uint64_t steps);

// Advances the particles `steps` time steps of dt_s through uniform fields with the Boris scheme,
// working in place on the records it is given and returning them; a failure returns no records.
// The first failure is the one a step-major loop over the particles meets first: the earliest
// step, then the lowest index. `stop` is polled every few thousand particle steps (Interrupted).
Result<std::vector<Particle>> advance_boris(std::vector<Particle> particles,
                                            const std::array<double, 3>& e_field_v_m,
                                            const std::array<double, 3>& b_field_t, double dt_s,
                                            std::uint64_t steps,
                                            Interrupt& stop = Interrupt::never());

}  // namespace rozude::core
