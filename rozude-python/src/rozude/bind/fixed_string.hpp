// A string literal usable as a template argument, so that an entry's names live in its table row.
#pragma once

#include <cstddef>

namespace rozude::py {

template <std::size_t N>
struct FixedString {
    char chars[N]{};
    constexpr FixedString(const char (&text)[N]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = text[i];
    }
    constexpr const char* c_str() const { return chars; }
    static constexpr std::size_t size() { return N - 1; }
};

// Joins string template arguments at compile time: concat<"PyTomography", ".", "res">().
template <FixedString... Parts>
consteval auto concat() {
    constexpr std::size_t total = (Parts.size() + ... + 0) + 1;
    char text[total] = {};
    std::size_t pos = 0;
    auto append = [&](const char* part, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) text[pos++] = part[i];
    };
    (append(Parts.chars, Parts.size()), ...);
    return FixedString<total>(text);
}

}  // namespace rozude::py
