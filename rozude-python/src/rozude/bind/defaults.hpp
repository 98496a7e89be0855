// Parameter defaults as a row shows them. A row names a parameter "name", or "name=default"; what
// follows '=' decides the body's parameter type:
//   None     NoneOr<T>: None, given or left out, means "not given";
//   ...      std::optional<T>: the body supplies a default that the text signature does not show;
//   literal  T itself (double, std::uint64_t, bool, text): the layer reads the literal at compile
//            time and passes it when the argument is left out, so that the value the text
//            signature shows is the value the body gets, written once, in the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "rozude/bind/convert.hpp"
#include "rozude/bind/fixed_string.hpp"

namespace rozude::py {

enum class DefaultKind : unsigned char { Required, None, Hidden, Literal };

consteval std::size_t name_length(const char* param) {
    std::size_t length = 0;
    while (param[length] != '\0' && param[length] != '=') ++length;
    return length;
}

consteval bool same_text(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

consteval DefaultKind default_kind(const char* param) {
    const char* shown = param + name_length(param);
    if (*shown == '\0') return DefaultKind::Required;
    ++shown;
    if (same_text(shown, "None")) return DefaultKind::None;
    if (same_text(shown, "...")) return DefaultKind::Hidden;
    return DefaultKind::Literal;
}

// What a body's parameter type says about its default: a plain type (none, or a literal one),
// NoneOr<T> or std::optional<T>.
enum class ParamKind : unsigned char { Plain, NoneOr, Optional };

template <class T>
inline constexpr ParamKind param_kind_of = ParamKind::Plain;
template <class T>
inline constexpr ParamKind param_kind_of<NoneOr<T>> = ParamKind::NoneOr;
template <class T>
inline constexpr ParamKind param_kind_of<std::optional<T>> = ParamKind::Optional;

template <class A>
inline constexpr ParamKind param_kind = param_kind_of<std::remove_cvref_t<A>>;

// ---- literals -------------------------------------------------------------------------------
// Each reads the whole text or fails to compile.

// A decimal literal as the double nearest to it: digits with an optional point and exponent, read
// while the digits make an integer below 2^53 and the power of ten is at most 10^22. Both are
// then exact doubles, so one correctly rounded multiplication or division gives the nearest
// double, as the interpreter's reading of the same text does.
consteval double float_literal(const char* text) {
    const bool negative = *text == '-';
    if (negative) ++text;
    std::uint64_t digits = 0;
    int count = 0;
    int exponent = 0;
    bool point = false;
    for (; *text != '\0' && *text != 'e' && *text != 'E'; ++text) {
        if (*text == '.' && !point) {
            point = true;
            continue;
        }
        if (*text < '0' || *text > '9') throw "a float default is a decimal literal";
        digits = digits * 10 + static_cast<std::uint64_t>(*text - '0');
        if (digits >= (std::uint64_t{1} << 53)) throw "a float default has at most 15 digits";
        ++count;
        if (point) --exponent;
    }
    if (count == 0) throw "a float default has digits";
    if (*text != '\0') {
        ++text;
        const bool down = *text == '-';
        if (down || *text == '+') ++text;
        if (*text == '\0') throw "an exponent has digits";
        int power = 0;
        for (; *text != '\0'; ++text) {
            if (*text < '0' || *text > '9') throw "an exponent is a decimal integer";
            power = power * 10 + (*text - '0');
            if (power > 100) throw "a float default's power of ten is at most 10^22";
        }
        exponent += down ? -power : power;
    }
    while (exponent < 0 && digits % 10 == 0 && digits != 0) {  // "3.0e-22" is 3 x 10^-22
        digits /= 10;
        ++exponent;
    }
    if (exponent < -22 || exponent > 22) throw "a float default's power of ten is at most 10^22";
    double scale = 1.0;
    for (int i = 0; i < (exponent < 0 ? -exponent : exponent); ++i) scale *= 10.0;
    const auto exact = static_cast<double>(digits);
    const double value = exponent < 0 ? exact / scale : exact * scale;
    return negative ? -value : value;
}

consteval std::uint64_t unsigned_literal(const char* text) {
    if (*text == '\0') throw "an integer default has digits";
    std::uint64_t value = 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9') throw "an integer default is a decimal integer";
        const auto digit = static_cast<std::uint64_t>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10) throw "an integer default fits 64 bits";
        value = value * 10 + digit;
    }
    return value;
}

consteval bool bool_literal(const char* text) {
    if (same_text(text, "True")) return true;
    if (same_text(text, "False")) return false;
    throw "a bool default is True or False";
}

// "name=\"text\"": the text between the quotes, without escapes.
template <FixedString Param>
consteval auto text_literal() {
    constexpr std::size_t open = name_length(Param.chars) + 1;
    constexpr std::size_t close = Param.size() - 1;
    static_assert(close > open && Param.chars[open] == '"' && Param.chars[close] == '"',
                  "a text default is written in double quotes");
    char text[close - open] = {};
    for (std::size_t i = open + 1; i < close; ++i) {
        if (Param.chars[i] == '"' || Param.chars[i] == '\\') throw "a text default has no escapes";
        text[i - open - 1] = Param.chars[i];
    }
    return FixedString<close - open>(text);
}

template <class T, FixedString Param>
consteval auto read_default() {
    const char* text = Param.chars + name_length(Param.chars) + 1;
    if constexpr (std::is_same_v<T, double>)
        return float_literal(text);
    else if constexpr (std::is_same_v<T, std::uint64_t>)
        return unsigned_literal(text);
    else if constexpr (std::is_same_v<T, bool>)
        return bool_literal(text);
    else if constexpr (std::is_same_v<T, TextArg>)
        return text_literal<Param>();
    else
        static_assert(sizeof(T) == 0, "a literal default is a float, an integer, a bool or text");
}

// The value of the literal default a row shows for a parameter of type T (text as a FixedString):
// what the body gets when the argument is left out. A binding file may compare it with a kernel's
// constant at compile time.
template <class T, FixedString Param>
inline constexpr auto shown_default = read_default<T, Param>();

template <FixedString Param, class T>
void assign_shown_default(T& out) {
    // A text views the literal itself, which lives as long as the program.
    constexpr const auto& value = shown_default<T, Param>;
    if constexpr (std::is_same_v<T, TextArg>)
        out.text = std::string_view(value.c_str(), value.size());
    else
        out = value;
}

}  // namespace rozude::py
