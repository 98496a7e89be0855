// What the fuzz targets assert of a reader's answer: a failed assertion prints what broke and
// aborts, which libFuzzer reports as a crash with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>

#include "rozude/base/text.hpp"

namespace rozude_fuzz {

// A message must stay small whatever the input held: the readers show at most a few hundred
// bytes of a value, and a path at most PATH_MAX.
inline constexpr std::size_t kLongestMessage = 8192;

[[noreturn]] inline void broken(const char* what, std::string_view detail) {
    std::fprintf(stderr, "contract broken: %s\n  %.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) broken(what, detail);
}

inline bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> forms) {
    for (const std::string_view form : forms)
        if (text.starts_with(form)) return true;
    return false;
}

// The forms of an NPY member's failure, as the reader words them.
inline constexpr std::initializer_list<std::string_view> kNpyForms = {
    "error parsing header: ",
    "incorrect descriptor (",
    "ndim ",
    "reached EOF before reading all data",
    "overflow computing length from shape",
    "file had "};

// Every message: not empty, bounded, and valid UTF-8 where the reader's input was (a message
// becomes a Python str).
inline void require_message(const std::string& message, bool input_utf8 = true) {
    require(!message.empty(), "a failure carries a message");
    require(message.size() <= kLongestMessage, "a message stays small",
            std::string_view(message).substr(0, 512));
    require(!input_utf8 || rozude::is_valid_utf8(message), "a message is valid UTF-8", message);
}

}  // namespace rozude_fuzz
