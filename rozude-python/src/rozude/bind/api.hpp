// The module's API as the binding files export it: one entry per class or module function.
// module.cpp puts the entries into the fixed registration order, which is also that of __all__.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rozude/base/expected.hpp"
#include "rozude/bind/class_def.hpp"

namespace rozude::py {

struct ApiEntry {
    const char* name = nullptr;
    // A class: its type object, created on first use (nullptr with the error set on failure).
    PyTypeObject* (*type)() = nullptr;
    MethodRow function;  // a module function, when `type` is nullptr
};

using Api = std::vector<ApiEntry>;

template <BoundClass T>
ApiEntry class_entry() {
    return {Class<T>::name.c_str(), &registration_type<T>, {}};
}

// The entries in the order of `names`. Every name must match exactly one entry and every entry
// must be named, so that an entry added to a binding file without a place in the order (or the
// reverse, or a name written twice) stops the import with a text naming it instead of changing
// __all__ silently.
Expected<Api, std::string> in_order(std::span<const std::string_view> names, Api entries);

}  // namespace rozude::py
