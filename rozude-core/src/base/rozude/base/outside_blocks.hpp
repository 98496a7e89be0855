// Memory the process comes to hold for good outside the module's blocks, counted in the account
// from the moment it is taken: the stacks and kernel structures of the threads the module starts.
#pragma once

#include <cstdint>

namespace rozude {

// Checks that `bytes` more can be held now and, if so, counts them as held by the process from now
// on, until the next reading of what the process and its memory groups hold (which then sees them,
// as the touched pages of the process and the kernel memory of its groups). False, counting
// nothing, when they do not fit. Outside a call it counts nothing and is never refused, as the
// account refuses nothing there.
bool hold_outside_blocks(std::uint64_t bytes) noexcept;

}  // namespace rozude
