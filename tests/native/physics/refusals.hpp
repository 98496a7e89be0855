// Refusals for the physics tests: the text of the AllocationFailure that a call throws when what
// it would hold cannot be held.
#pragma once

#include <string>

#include "rozude/base/error.hpp"

namespace physics_test {

// The refusal's text, or "" when `call` throws none.
template <class F>
std::string refusal_text(F&& call) {
    try {
        call();
    } catch (const rozude::AllocationFailure& refused) {
        return refused.what();
    }
    return "";
}

}  // namespace physics_test
