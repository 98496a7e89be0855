// Caller-given texts (names, modes, file paths) as the kernels meet them: read where they lie,
// compared without copying, and quoted in messages only up to a bound.
#pragma once

#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace rozude {

// The most of a caller's text a message quotes: enough for any name a user could mean, small
// against any memory bound.
inline constexpr std::size_t kQuotedTextBytes = 256;

// The most of a file path a message quotes: the system's own limit, so that every path that can
// be opened is quoted whole.
inline constexpr std::size_t kQuotedPathBytes = PATH_MAX;

// `text` itself when it has at most `limit` bytes; else its first bytes up to `limit`, cut back
// to the start of a UTF-8 character so that the message stays valid UTF-8, then "...". A text
// of any length costs a message at most limit + 3 bytes.
std::string bounded_quote(std::string_view text, std::size_t limit = kQuotedTextBytes);

// True when `text`, with its ASCII capitals read as small letters, is `lower` (written in small
// letters). Reads `text` in place: a text longer than `lower` is unequal at once.
bool equals_lowercased(std::string_view text, std::string_view lower);

// True when `text` is strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

}  // namespace rozude
