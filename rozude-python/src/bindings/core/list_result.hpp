// The list results of the core's entries, refused before the work that makes them: a list of n
// objects takes many times the native vector it is made from, and both are held at once.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "rozude/base/memory.hpp"
#include "rozude/bind/convert.hpp"

namespace rozude::py {

// The text the binding layer refuses a list of n elements of T with: "a list of N floats cannot
// be held in memory".
template <class T>
std::string list_refusal(std::uint64_t n) {
    return "a list of " + std::to_string(n) + " " + ItemBytes<T>::kind() +
           " cannot be held in memory";
}

// Throws AllocationFailure(what()) unless the objects of a list result of n elements of T and
// `native` bytes besides them (the vector a kernel is about to make, 0 when it is held already)
// could be charged now. Charges nothing: the kernel charges its vector, the layer the list.
template <class T, class What>
void refuse_unless_list_available(std::uint64_t n, std::uint64_t native, What&& what) {
    refuse_unless_available(add_bytes(native, list_bytes<T>(n)), std::forward<What>(what));
}

}  // namespace rozude::py
