// Memory held outside the module's blocks: counted as the account counts the instances a call
// makes, held by the process from then on and seen by the next reading.
#include "rozude/base/outside_blocks.hpp"

#include "rozude/base/memory.hpp"

namespace rozude {

// The account's count of an instance made for a call is exactly this: admitted against the room
// left, then counted with what the process holds until a reading sees it.
bool hold_outside_blocks(std::uint64_t bytes) noexcept { return charge_interpreter_object(bytes); }

}  // namespace rozude
