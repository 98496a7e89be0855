// Native tests of caller-given texts: bounded quotes (cut at a character, never past the bound),
// the in-place comparison with small letters, and the capped open of a path of any length, which
// allocates nothing of the path's size.
#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

#include "check.hpp"
#include "heap_peak.hpp"
#include "rozude/base/file.hpp"
#include "rozude/base/text.hpp"

using namespace rozude;

namespace {

void test_bounded_quote() {
    CHECK_TEXT(bounded_quote(""), "");
    CHECK_TEXT(bounded_quote(std::string_view("bo\0gus", 6)), std::string("bo\0gus", 6));
    const std::string at_bound(kQuotedTextBytes, 'x');
    CHECK_TEXT(bounded_quote(at_bound), at_bound);
    CHECK_TEXT(bounded_quote(at_bound + "y"), at_bound + "...");
    CHECK_TEXT(bounded_quote("abcdef", 3), "abc...");
    // "é" is two bytes and "€" three: a cut inside one moves back to its first byte, so the quote
    // stays UTF-8.
    CHECK_TEXT(bounded_quote("a\u00e9\u00e9", 2), "a...");
    CHECK_TEXT(bounded_quote("a\u00e9\u00e9", 3), "a\u00e9...");
    CHECK_TEXT(bounded_quote("\u20ac\u20ac", 5), "\u20ac...");
    CHECK_TEXT(bounded_quote("\u20ac\u20ac", 2), "...");
    const std::string path(PATH_MAX, 'p');
    CHECK_TEXT(bounded_quote(path, kQuotedPathBytes), path);
    CHECK_TEXT(bounded_quote(path + "q", kQuotedPathBytes), path + "...");
}

void test_equals_lowercased() {
    CHECK(equals_lowercased("SoR", "sor"));
    CHECK(equals_lowercased("Finite-Difference", "finite-difference"));
    CHECK(equals_lowercased("", ""));
    CHECK(!equals_lowercased("sor ", "sor"));
    CHECK(!equals_lowercased(std::string_view("sor\0", 4), "sor"));
    CHECK(!equals_lowercased("so", "sor"));
    // Only ASCII capitals are read as small letters.
    CHECK(!equals_lowercased("\xc3\x89", "\xc3\xa9"));
    CHECK(!equals_lowercased("S0R", "sor"));
}

std::string io_text(const Result<CappedFile>& opened) {
    return opened ? std::string("(opened)") : opened.error().message();
}

// A path of PATH_MAX bytes or more gets the system's ENAMETOOLONG, one with a NUL anywhere the NUL
// error first; neither costs a copy of the path (the heap since the mark stays small).
void test_long_paths_are_not_copied() {
    const std::string too_long =
        "IO error: File name too long (os error " + std::to_string(ENAMETOOLONG) + ")";
    CHECK_TEXT(io_text(open_capped(std::string(PATH_MAX, 'a'), 16, "file")), too_long);
    CHECK_TEXT(io_text(open_capped(std::string(PATH_MAX - 1, 'a'), 16, "file")), too_long);
    std::string huge(std::size_t{64} << 20, 'a');
    rozude_test::mark_heap();
    CHECK_TEXT(io_text(open_capped(huge, 16, "file")), too_long);
    huge.back() = '\0';
    CHECK_TEXT(io_text(open_capped(huge, 16, "file")),
               "IO error: file name contained an unexpected NUL byte");
    CHECK(rozude_test::kSanitized ||
          rozude_test::heap_count().peak - rozude_test::heap_count().marked < 16 * 1024);

    CHECK_TEXT(size_limit_error("file", 16, std::string(10, 'p')).error.message(),
               "Configuration error: file exceeds 16 byte limit: pppppppppp");
    CHECK_TEXT(size_limit_error("file", 16, huge.substr(0, PATH_MAX + 1)).error.message(),
               "Configuration error: file exceeds 16 byte limit: " + std::string(PATH_MAX, 'a') +
                   "...");
}

}  // namespace

int main() {
    test_bounded_quote();
    test_equals_lowercased();
    test_long_paths_are_not_copied();
    return rozude_test::finish("test_text");
}
