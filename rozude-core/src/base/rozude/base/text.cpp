// Bounded quotes and in-place comparison of caller-given texts.
#include "rozude/base/text.hpp"

namespace rozude {

namespace {
bool continues_character(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }
}  // namespace

std::string bounded_quote(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return std::string(text);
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
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace rozude
