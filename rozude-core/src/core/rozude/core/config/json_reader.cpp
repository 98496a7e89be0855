// JSON reader of the reactor configuration. Positions follow one rule: errors found on looking at
// the next byte point at that byte, errors found after consuming a token point at its last byte.
#include "rozude/core/config/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <vector>

#include "rozude/base/format.hpp"

namespace rozude::core::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void push_utf8(std::uint32_t cp, std::string& out) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Messages show a string value by at most this many bytes of its quoted form: a value can be
// megabytes long, and its message must stay small. A longer form is cut after its last whole
// character or escape that fits and followed by "...".
constexpr std::size_t kShownBytes = 256;

// Decoded bytes kept of a string that a message shows: more than its shown form can hold, so
// that a cut is seen.
constexpr std::size_t kKeptBytes = kShownBytes + 8;

// Bytes of the UTF-8 sequence that `lead` begins (1 for a byte that begins none).
std::size_t utf8_width(unsigned char lead) {
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;
}

// A string value as it appears in an "invalid type" message: quoted, with escapes. `s` is the
// value's start when `whole` is false.
std::string describe_string(std::string_view s, bool whole) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string form = "\"";
    bool cut = false;
    const auto put = [&](std::string_view unit) {
        if (cut || form.size() + unit.size() > kShownBytes)
            cut = true;
        else
            form += unit;
    };
    for (std::size_t i = 0; i < s.size() && !cut;) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t width = 1;
        switch (c) {
        case '"':
            put("\\\"");
            break;
        case '\\':
            put("\\\\");
            break;
        case '\n':
            put("\\n");
            break;
        case '\r':
            put("\\r");
            break;
        case '\t':
            put("\\t");
            break;
        case '\0':
            put("\\0");
            break;
        default:
            if (c < 0x20 || c == 0x7F) {
                std::string unit = "\\u{";
                if (c >= 0x10) unit.push_back(kHex[c >> 4]);
                unit.push_back(kHex[c & 0xF]);
                unit += "}";
                put(unit);
            } else {
                // A character beyond ASCII is one unit: the message stays valid UTF-8.
                width = utf8_width(c);
                if (i + width > s.size())
                    cut = true;
                else
                    put(s.substr(i, width));
            }
        }
        i += width;
    }
    if (whole)
        put("\"");
    else
        cut = true;
    return "string " + form + (cut ? "..." : "");
}

// A float as it appears in a message: shortest round-trip digits, always with a decimal point.
std::string describe_float(double value) {
    std::string text = format_float(value);
    if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
    return "floating point `" + text + "`";
}

std::string invalid_type(std::string_view found, std::string_view expectation) {
    std::string out = "invalid type: ";
    out += found;
    out += ", expected ";
    out += expectation;
    return out;
}

// A decimal written with at most 19 digits whose integer of digits m is at most 2^53 and whose
// power of ten p lies within 10^-22..10^22: m and 10^|p| are both doubles exactly, so one product
// or quotient, rounded once, is the correctly rounded value, the same bits as the full conversion
// gives (which takes this path itself). Anything else is left to that conversion. `text` is one
// number that the scanner has already checked.
std::optional<double> exact_decimal(std::string_view text) {
    static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                         1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::size_t i = 0;
    const bool negative = !text.empty() && text[0] == '-';
    if (negative) ++i;
    std::uint64_t digits = 0;
    int written = 0;
    std::int64_t power = 0;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') {
            fraction = true;
            continue;
        }
        if (++written > 19) return std::nullopt;
        digits = digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (fraction) --power;
    }
    if (i < text.size()) {
        ++i;
        bool exponent_negative = false;
        if (text[i] == '+' || text[i] == '-') exponent_negative = text[i++] == '-';
        std::int64_t exponent = 0;
        for (; i < text.size(); ++i) {
            exponent = exponent * 10 + (text[i] - '0');
            if (exponent > 1000) return std::nullopt;
        }
        power += exponent_negative ? -exponent : exponent;
    }
    if (digits > (std::uint64_t{1} << 53) || power < -22 || power > 22) return std::nullopt;
    double value = static_cast<double>(digits);
    value = power < 0 ? value / kPowers[-power] : value * kPowers[power];
    return negative ? -value : value;
}

}  // namespace

// ---- positions and errors ----------------------------------------------------------------------

JsonError Reader::locate(const ReadError& error) const {
    const std::size_t index = error.index < text_.size() ? error.index : text_.size();
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < index; ++k) {
        if (text_[k] == '\n') {
            ++line;
            line_start = k + 1;
        }
    }
    return JsonError{error.message, line, static_cast<std::uint64_t>(index - line_start)};
}

ReadError Reader::error_here(std::string message) const {
    return ReadError{std::move(message), true, pos_};
}

ReadError Reader::peek_error(std::string message) const {
    const std::size_t index = pos_ + 1 < text_.size() ? pos_ + 1 : text_.size();
    return ReadError{std::move(message), true, index};
}

ReadError Reader::unpositioned(std::string message) {
    return ReadError{std::move(message), false, 0};
}

ReadError Reader::fix_position(ReadError error) const {
    if (!error.positioned) {
        error.positioned = true;
        error.index = pos_;
    }
    return error;
}

Status Reader::fix_position(Status status) const {
    if (status) return fix_position(std::move(*status));
    return status;
}

Status Reader::enter() {
    --remaining_depth_;
    if (remaining_depth_ == 0) return peek_error("recursion limit exceeded");
    return std::nullopt;
}

// ---- bytes -------------------------------------------------------------------------------------

std::optional<unsigned char> Reader::peek() const {
    if (pos_ < text_.size()) return static_cast<unsigned char>(text_[pos_]);
    return std::nullopt;
}

unsigned char Reader::peek_or_null() const { return peek().value_or('\0'); }

std::optional<unsigned char> Reader::next_char() {
    auto c = peek();
    if (c) ++pos_;
    return c;
}

std::optional<unsigned char> Reader::skip_whitespace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
        ++pos_;
    }
    return std::nullopt;
}

// ---- scalars -----------------------------------------------------------------------------------

Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        auto c = next_char();
        if (!c) return error_here(kEofValue);
        if (*c != static_cast<unsigned char>(expected)) return error_here("expected ident");
    }
    return std::nullopt;
}

// Scans one number (after its '-' when `positive` is false). Integers stay exact when they fit;
// everything else is converted with correct rounding.
Status Reader::parse_number(bool positive, Number& out) {
    const std::size_t start = positive ? pos_ : pos_ - 1;
    bool mantissa_zero = true;

    auto first = next_char();
    if (!first) return error_here(kEofValue);
    if (*first == '0') {
        if (is_digit(peek_or_null())) return peek_error(kInvalidNumber);
    } else if (*first >= '1' && *first <= '9') {
        mantissa_zero = false;
        while (is_digit(peek_or_null())) eat();
    } else {
        return error_here(kInvalidNumber);
    }
    const std::size_t int_end = pos_;

    bool is_float = false;
    if (peek_or_null() == '.') {
        eat();
        std::size_t digits = 0;
        while (is_digit(peek_or_null())) {
            if (peek_or_null() != '0') mantissa_zero = false;
            eat();
            ++digits;
        }
        if (digits == 0) return peek_error(peek() ? kInvalidNumber : kEofValue);
        is_float = true;
    }

    bool exponent_overflow = false;
    bool exponent_positive = true;
    if (peek_or_null() == 'e' || peek_or_null() == 'E') {
        eat();
        if (peek_or_null() == '+') {
            eat();
        } else if (peek_or_null() == '-') {
            exponent_positive = false;
            eat();
        }
        auto c = next_char();
        if (!c) return error_here(kEofValue);
        if (!is_digit(*c)) return error_here(kInvalidNumber);
        std::int64_t exponent = *c - '0';
        while (is_digit(peek_or_null())) {
            const int digit = peek_or_null() - '0';
            eat();
            exponent = exponent * 10 + digit;
            if (exponent > std::numeric_limits<std::int32_t>::max()) {
                exponent_overflow = true;
                break;
            }
        }
        if (exponent_overflow) {
            // An exponent beyond 32 bits: a non-zero value with a positive exponent cannot be
            // represented; anything else is a zero of the number's sign.
            if (!mantissa_zero && exponent_positive) return error_here("number out of range");
            while (is_digit(peek_or_null())) eat();
            out.kind = Number::Kind::Float;
            out.f = positive ? 0.0 : -0.0;
            return std::nullopt;
        }
        is_float = true;
    }

    const char* begin = text_.data() + start;
    const char* end = text_.data() + pos_;
    if (!is_float) {
        const char* digits_begin = text_.data() + (positive ? start : start + 1);
        std::uint64_t magnitude = 0;
        auto res = std::from_chars(digits_begin, text_.data() + int_end, magnitude);
        if (res.ec == std::errc{}) {
            if (positive) {
                out.kind = Number::Kind::Unsigned;
                out.u = magnitude;
            } else if (magnitude == 0) {
                out.kind = Number::Kind::Float;
                out.f = -0.0;
            } else if (magnitude <= (std::uint64_t{1} << 63)) {
                out.kind = Number::Kind::Negative;
                out.i = magnitude == (std::uint64_t{1} << 63)
                            ? std::numeric_limits<std::int64_t>::min()
                            : -static_cast<std::int64_t>(magnitude);
            } else {
                out.kind = Number::Kind::Float;
                out.f = -static_cast<double>(magnitude);
            }
            return std::nullopt;
        }
    }

    double value = 0.0;
    if (const std::optional<double> exact =
            exact_decimal(std::string_view(begin, static_cast<std::size_t>(end - begin)))) {
        out.kind = Number::Kind::Float;
        out.f = *exact;
        return std::nullopt;
    }
    auto res = std::from_chars(begin, end, value);
    if (res.ec == std::errc::result_out_of_range) {
        // Overflow or underflow. The decimal exponent of the leading digit tells which:
        // overflow needs at least 1e308, underflow lies below 1e-323.
        std::int64_t exponent = 0;
        std::string_view token(begin, static_cast<std::size_t>(end - begin));
        const std::size_t e_pos = token.find_first_of("eE");
        if (e_pos != std::string_view::npos) {
            std::from_chars(token.data() + e_pos + 1 + (token[e_pos + 1] == '+' ? 1 : 0),
                            token.data() + token.size(), exponent);
        }
        std::string_view mantissa = token.substr(0, e_pos);
        if (!positive) mantissa.remove_prefix(1);
        const std::size_t point = mantissa.find('.');
        const std::int64_t int_digits =
            static_cast<std::int64_t>(point == std::string_view::npos ? mantissa.size() : point);
        std::int64_t lead = 0;  // index of the first non-zero digit, the point skipped
        for (char ch : mantissa) {
            if (ch == '.') continue;
            if (ch != '0') break;
            ++lead;
        }
        if (int_digits - 1 - lead + exponent >= 0) return error_here("number out of range");
        value = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc{} || res.ptr != end) {
        return error_here(kInvalidNumber);
    }
    if (std::isinf(value)) return error_here("number out of range");
    out.kind = Number::Kind::Float;
    out.f = value;
    return std::nullopt;
}

Status Reader::decode_hex_escape(std::uint16_t& out) {
    if (text_.size() - pos_ < 4) {
        pos_ = text_.size();
        return error_here(kEofString);
    }
    int value = 0;
    bool valid = true;
    for (int k = 0; k < 4; ++k) {
        const int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
        if (h < 0) valid = false;
        value = value * 16 + (h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!valid) return error_here(kInvalidEscape);
    out = static_cast<std::uint16_t>(value);
    return std::nullopt;
}

// A \u escape inside a string value; a surrogate pair forms one code point and a lone
// surrogate is refused.
Status Reader::parse_unicode_escape(std::string& out) {
    std::uint16_t n = 0;
    if (auto e = decode_hex_escape(n)) return e;
    if (n >= 0xDC00 && n <= 0xDFFF) return error_here("lone leading surrogate in hex escape");
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(n, out);
        return std::nullopt;
    }
    for (const char expected : {'\\', 'u'}) {
        auto c = peek();
        if (!c) return error_here(kEofString);
        eat();
        if (*c != static_cast<unsigned char>(expected))
            return error_here("unexpected end of hex escape");
    }
    std::uint16_t n2 = 0;
    if (auto e = decode_hex_escape(n2)) return e;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error_here("lone leading surrogate in hex escape");
    const std::uint32_t cp =
        ((static_cast<std::uint32_t>(n - 0xD800) << 10) | static_cast<std::uint32_t>(n2 - 0xDC00)) +
        0x10000;
    push_utf8(cp, out);
    return std::nullopt;
}

Status Reader::parse_escape(std::string* out) {
    auto c = next_char();
    if (!c) return error_here(kEofString);
    char decoded = 0;
    switch (*c) {
    case '"':
        decoded = '"';
        break;
    case '\\':
        decoded = '\\';
        break;
    case '/':
        decoded = '/';
        break;
    case 'b':
        decoded = '\b';
        break;
    case 'f':
        decoded = '\f';
        break;
    case 'n':
        decoded = '\n';
        break;
    case 'r':
        decoded = '\r';
        break;
    case 't':
        decoded = '\t';
        break;
    case 'u':
        if (out) return parse_unicode_escape(*out);
        {
            std::uint16_t ignored = 0;
            return decode_hex_escape(ignored);
        }
    default:
        return error_here(kInvalidEscape);
    }
    if (out) out->push_back(decoded);
    return std::nullopt;
}

Status Reader::parse_str(std::string* out, std::size_t keep) {
    for (;;) {
        const std::size_t run = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++pos_;
        }
        if (out && out->size() < keep)
            out->append(text_.substr(run, std::min(pos_ - run, keep - out->size())));
        if (pos_ == text_.size()) return error_here(kEofString);
        const auto c = static_cast<unsigned char>(text_[pos_]);
        ++pos_;
        if (c == '"') return std::nullopt;
        if (c != '\\')
            return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (auto e = parse_escape(out)) return e;
        if (out && out->size() > keep) out->resize(keep);
    }
}

// Bytes from here to the end of the string that starts here (after its opening quote), or to
// the end of the text: the most that its decoded value can take, since no escape decodes to more
// bytes than it is written with.
std::size_t Reader::string_extent() const {
    std::size_t at = pos_;
    while (at < text_.size() && text_[at] != '"') at += text_[at] == '\\' ? 2 : 1;
    return std::min(at, text_.size()) - pos_;
}

// ---- unknown values ----------------------------------------------------------------------------

// Skips one complete value of any depth with an explicit stack of open brackets.
Status Reader::skip_value() {
    std::vector<unsigned char> stack;
    std::optional<unsigned char> enclosing;
    for (;;) {
        auto peeked = skip_whitespace();
        if (!peeked) return peek_error(kEofValue);
        std::optional<unsigned char> frame;
        switch (*peeked) {
        case 'n':
            eat();
            if (auto e = parse_ident("ull")) return e;
            break;
        case 't':
            eat();
            if (auto e = parse_ident("rue")) return e;
            break;
        case 'f':
            eat();
            if (auto e = parse_ident("alse")) return e;
            break;
        case '-': {
            eat();
            Number ignored;
            if (auto e = parse_number(false, ignored)) return e;
            break;
        }
        case '"':
            eat();
            if (auto e = parse_str(nullptr)) return e;
            break;
        case '[':
        case '{':
            if (enclosing) stack.push_back(*enclosing);
            enclosing.reset();
            eat();
            frame = *peeked;
            break;
        default:
            if (is_digit(*peeked)) {
                Number ignored;
                if (auto e = parse_number(true, ignored)) return e;
                break;
            }
            return peek_error(kExpectedValue);
        }

        bool accept_comma = false;
        unsigned char current = 0;
        if (frame) {
            current = *frame;
        } else if (enclosing) {
            accept_comma = true;
            current = *enclosing;
            enclosing.reset();
        } else if (!stack.empty()) {
            accept_comma = true;
            current = stack.back();
            stack.pop_back();
        } else {
            return std::nullopt;
        }

        for (;;) {
            auto c = skip_whitespace();
            if (!c) return peek_error(current == '[' ? kEofList : kEofObject);
            if (*c == ',' && accept_comma) {
                eat();
                break;
            }
            const bool closes = (*c == ']' && current == '[') || (*c == '}' && current == '{');
            if (!closes) {
                if (accept_comma)
                    return peek_error(current == '[' ? "expected `,` or `]`"
                                                     : "expected `,` or `}`");
                break;
            }
            eat();
            if (stack.empty()) return std::nullopt;
            current = stack.back();
            stack.pop_back();
            accept_comma = true;
        }

        if (current == '{') {
            auto c = skip_whitespace();
            if (!c) return peek_error(kEofObject);
            if (*c != '"') return peek_error("key must be a string");
            eat();
            if (auto e = parse_str(nullptr)) return e;
            if (auto e = parse_object_colon()) return e;
        }
        enclosing = current;
    }
}

// ---- typed values ------------------------------------------------------------------------------

ReadError Reader::peek_invalid_type(std::string_view expectation) {
    std::string found;
    const unsigned char c = peek_or_null();
    switch (c) {
    case 'n':
        eat();
        if (auto e = parse_ident("ull")) return *e;
        found = "null";
        break;
    case 't':
        eat();
        if (auto e = parse_ident("rue")) return *e;
        found = "boolean `true`";
        break;
    case 'f':
        eat();
        if (auto e = parse_ident("alse")) return *e;
        found = "boolean `false`";
        break;
    case '"': {
        eat();
        // Only the start of the value is kept: the message shows no more.
        std::string text;
        if (auto e = parse_str(&text, kKeptBytes)) return *e;
        found = describe_string(text, text.size() < kKeptBytes);
        break;
    }
    case '[':
        found = "sequence";
        break;
    case '{':
        found = "map";
        break;
    default:
        if (c == '-' || is_digit(c)) {
            const bool positive = c != '-';
            if (!positive) eat();
            Number n;
            if (auto e = parse_number(positive, n)) return *e;
            switch (n.kind) {
            case Number::Kind::Unsigned:
                found = "integer `" + std::to_string(n.u) + "`";
                break;
            case Number::Kind::Negative:
                found = "integer `" + std::to_string(n.i) + "`";
                break;
            case Number::Kind::Float:
                found = describe_float(n.f);
                break;
            }
            break;
        }
        return peek_error(kExpectedValue);
    }
    return fix_position(unpositioned(invalid_type(found, expectation)));
}

Status Reader::read_f64(double& out) {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofValue);
    if (*c != '-' && !is_digit(*c)) return peek_invalid_type("f64");
    const bool positive = *c != '-';
    if (!positive) eat();
    Number n;
    if (auto e = parse_number(positive, n)) return e;
    switch (n.kind) {
    case Number::Kind::Unsigned:
        out = static_cast<double>(n.u);
        break;
    case Number::Kind::Negative:
        out = static_cast<double>(n.i);
        break;
    case Number::Kind::Float:
        out = n.f;
        break;
    }
    return std::nullopt;
}

Status Reader::read_u64(std::uint64_t& out) {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofValue);
    if (*c != '-' && !is_digit(*c)) return peek_invalid_type("u64");
    const bool positive = *c != '-';
    if (!positive) eat();
    Number n;
    if (auto e = parse_number(positive, n)) return e;
    switch (n.kind) {
    case Number::Kind::Unsigned:
        out = n.u;
        return std::nullopt;
    case Number::Kind::Negative:
        return error_here("invalid value: integer `" + std::to_string(n.i) + "`, expected u64");
    case Number::Kind::Float:
        return error_here(invalid_type(describe_float(n.f), "u64"));
    }
    return std::nullopt;
}

Status Reader::read_string(std::string& out) {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofValue);
    if (*c != '"') return peek_invalid_type("a string");
    eat();
    // Room for the whole value at once: appending would leave up to twice its size behind.
    out.clear();
    out.reserve(string_extent());
    return parse_str(&out);
}

Status Reader::parse_object_colon() {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofObject);
    if (*c != ':') return peek_error("expected `:`");
    eat();
    return std::nullopt;
}

// ---- arrays and objects ------------------------------------------------------------------------

// Moves to the next element of an open array. `has_element` is false once the closing bracket
// is next (it is left for end_seq); asking again keeps answering false.
Status Reader::next_element(bool& first, bool& has_element) {
    has_element = false;
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofList);
    if (*c == ']') return std::nullopt;
    if (Status status = separator(']', "expected `,` or `]`", first, c)) return status;
    has_element = true;
    return std::nullopt;
}

// The step to the next entry of a list or map, at c (neither end nor close): the comma that
// must come before every entry but the first, then the entry's first character, which may not
// close the container.
Status Reader::separator(unsigned char close, const char* expected, bool& first,
                         std::optional<unsigned char>& c) {
    if (*c == ',' && !first) {
        eat();
        c = skip_whitespace();
    } else if (first) {
        first = false;
    } else {
        return peek_error(expected);
    }
    if (!c) return peek_error(kEofValue);
    if (*c == close) return peek_error(kTrailingComma);
    return std::nullopt;
}

Status Reader::end_seq() {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofList);
    if (*c == ']') {
        eat();
        return std::nullopt;
    }
    if (*c == ',') {
        eat();
        auto after = skip_whitespace();
        return peek_error(after && *after == ']' ? kTrailingComma : kTrailingCharacters);
    }
    return peek_error(kTrailingCharacters);
}

Status Reader::end_map() {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofObject);
    if (*c == '}') {
        eat();
        return std::nullopt;
    }
    return peek_error(*c == ',' ? kTrailingComma : kTrailingCharacters);
}

Status Reader::record_from_map(const RecordSpec& spec, const FieldReader& read_field) {
    std::vector<bool> seen(spec.fields.size(), false);
    bool first = true;
    std::string key;
    for (;;) {
        auto c = skip_whitespace();
        if (!c) return peek_error(kEofObject);
        if (*c == '}') break;
        if (Status status = separator('}', "expected `,` or `}`", first, c)) return status;
        if (*c != '"') return peek_error("key must be a string");
        eat();
        key.clear();
        if (auto e = parse_str(&key)) return e;

        std::size_t index = spec.fields.size();
        for (std::size_t k = 0; k < spec.fields.size(); ++k) {
            if (spec.fields[k].name == key) {
                index = k;
                break;
            }
        }
        if (index == spec.fields.size()) {
            if (auto e = parse_object_colon()) return e;
            if (auto e = skip_value()) return e;
            continue;
        }
        if (seen[index])
            return unpositioned("duplicate field `" + std::string(spec.fields[index].name) + "`");
        if (auto e = parse_object_colon()) return e;
        if (auto e = read_field(*this, index)) return e;
        seen[index] = true;
    }
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
        if (spec.fields[k].required && !seen[k])
            return unpositioned("missing field `" + std::string(spec.fields[k].name) + "`");
    }
    return std::nullopt;
}

Status Reader::record_from_seq(const RecordSpec& spec, const FieldReader& read_field) {
    bool first = true;
    for (std::size_t k = 0; k < spec.fields.size(); ++k) {
        bool has_element = false;
        if (auto e = next_element(first, has_element)) return e;
        if (has_element) {
            if (auto e = read_field(*this, k)) return e;
        } else if (spec.fields[k].required) {
            return unpositioned("invalid length " + std::to_string(k) + ", expected " +
                                std::string(spec.length_expectation));
        }
    }
    return std::nullopt;
}

Status Reader::read_record(const RecordSpec& spec, const FieldReader& read_field) {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofValue);
    Status result;
    if (*c == '[' || *c == '{') {
        if (auto e = enter()) return e;
        eat();
        // The closing bracket is consumed even when reading the fields failed, so that a
        // record-level error points at the end of the record.
        if (*c == '[') {
            result = record_from_seq(spec, read_field);
            Status closed = end_seq();
            if (!result) result = std::move(closed);
        } else {
            result = record_from_map(spec, read_field);
            Status closed = end_map();
            if (!result) result = std::move(closed);
        }
        leave();
    } else {
        result = peek_invalid_type(spec.type_expectation);
    }
    return fix_position(std::move(result));
}

Status Reader::read_optional_record(bool& present, const RecordSpec& spec,
                                    const FieldReader& read_field) {
    auto c = skip_whitespace();
    if (c && *c == 'n') {
        eat();
        present = false;
        return parse_ident("ull");
    }
    present = true;
    return read_record(spec, read_field);
}

Status Reader::elements(std::optional<std::size_t> length, std::string_view expectation,
                        const FieldReader& read_element) {
    bool first = true;
    for (std::size_t k = 0; !length || k < *length; ++k) {
        bool has_element = false;
        if (auto e = next_element(first, has_element)) return e;
        if (!has_element) {
            if (!length) return std::nullopt;
            return unpositioned("invalid length " + std::to_string(k) + ", expected " +
                                std::string(expectation));
        }
        if (auto e = read_element(*this, k)) return e;
    }
    return std::nullopt;
}

Status Reader::sequence_value(std::optional<std::size_t> length, std::string_view expectation,
                              const FieldReader& read_element) {
    auto c = skip_whitespace();
    if (!c) return peek_error(kEofValue);
    Status result;
    if (*c == '[') {
        if (auto e = enter()) return e;
        eat();
        result = elements(length, expectation, read_element);
        Status closed = end_seq();
        if (!result) result = std::move(closed);
        leave();
    } else {
        result = peek_invalid_type(expectation);
    }
    return fix_position(std::move(result));
}

std::size_t Reader::count_records(std::size_t shortest) const {
    // By brackets and quotes alone, in one pass: the values themselves are read (and checked)
    // after. Records at the array's own depth never overlap and each spans at least `shortest`
    // bytes, so what the count sets aside stays within a multiple of the text.
    const std::size_t size = text_.size();
    std::size_t at = pos_;
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; };
    while (at < size && blank(text_[at])) ++at;
    if (at == size || text_[at] != '[') return 0;
    std::size_t count = 0;
    std::size_t depth = 0;  // inside the array: 0 between its values, 1 and more inside a record
    std::size_t record_start = 0;
    for (++at; at < size; ++at) {
        const char c = text_[at];
        if (c == '"') {
            if (depth == 0) return count;  // a string is no record: the reading stops there
            for (++at; at < size && text_[at] != '"'; ++at)
                if (text_[at] == '\\') ++at;
            continue;
        }
        if (c == '[' || c == '{') {
            if (depth++ == 0) record_start = at;
        } else if (c == ']' || c == '}') {
            if (depth == 0) return count;  // the array's end
            if (--depth == 0) {
                if (at + 1 - record_start < shortest) return count;
                ++count;
            }
        } else if (depth == 0 && c != ',' && !blank(c)) {
            return count;  // a number or a literal: no record, and the reading stops there
        }
    }
    return count;
}

Status Reader::read_sequence(std::string_view expectation, const ElementReader& read_element) {
    return sequence_value(std::nullopt, expectation,
                          [&](Reader& reader, std::size_t) { return read_element(reader); });
}

Status Reader::read_fixed_array(std::size_t length, std::string_view expectation,
                                const FieldReader& read_element) {
    return sequence_value(length, expectation, read_element);
}

Status Reader::end() {
    if (skip_whitespace()) return peek_error(kTrailingCharacters);
    return std::nullopt;
}

}  // namespace rozude::core::json
