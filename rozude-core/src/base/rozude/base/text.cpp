// Bounded quotes and in-place comparison of caller-given texts.
#include "rozude/base/text.hpp"

namespace rozude {

namespace {
// A UTF-8 continuation byte has the bit pattern 10xxxxxx, so it can never start a character.
bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::string bounded_quote(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
    // text[limit] exists here because size > limit. Stepping back over continuation bytes leaves
    // the cut on a character's first byte. For example, with limit 3 and "ab" followed by 0xC3
    // 0xA9, text[3] is 0xA9, so the cut is 2 and the quote is "ab...".
    std::size_t cut = limit;
    while (cut > 0 && continues_character(text[cut])) --cut;
    std::string quoted(text.substr(0, cut));
    quoted += "...";
    return quoted;
}

bool equals_lowercased(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Only ASCII capitals are folded; bytes of 0x80 and above are compared unchanged.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // The lo and hi bounds apply only to the second byte; later bytes must lie in the plain
        // continuation range.
        std::size_t width = 0;
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        // Lead bytes 0xC0 and 0xC1 are rejected because they can only begin overlong two-byte
        // forms.
        if (c >= 0xC2 && c <= 0xDF) {
            width = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            width = 3;
            // A lead byte of 0xE0 needs a second byte of at least 0xA0 to reject overlong forms,
            // and 0xED caps the second byte to exclude surrogates.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            width = 4;
            // A lead byte of 0xF0 rejects overlong four-byte forms, and 0xF4 caps the second byte
            // so code points stay at or below U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // A sequence cut off at the end of the text fails here, before any read past it.
        if (n - i < width) return false;
        const auto second = static_cast<unsigned char>(text[i + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < width; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if (cont < 0x80 || cont > 0xBF) return false;
        }
        i += width;
    }
    return true;
}

}  // namespace rozude
