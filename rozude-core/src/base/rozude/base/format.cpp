// Number formatting. The positional form is laid out from the shortest scientific digits,
// because a fixed-format conversion prints the exact binary expansion of large values.
#include "rozude/base/format.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace rozude {

namespace {
bool format_special(double value, std::string& out) {
    if (std::isnan(value)) {
        out = "NaN";
        return true;
    }
    if (std::isinf(value)) {
        out = value > 0 ? "inf" : "-inf";
        return true;
    }
    return false;
}

// "(a, b)": the dimensions of an array and the position of a node are written alike.
// Appended piece by piece: for `"(" + std::string` GCC 12 at -O3 reports a false overlap
// (-Wrestrict) inside the inlined std::string insert.
std::string format_pair(unsigned long long a, unsigned long long b) {
    std::string text = "(";
    text += std::to_string(a);
    text += ", ";
    text += std::to_string(b);
    text += ')';
    return text;
}
}  // namespace

std::string format_float(double value) {
    std::string out;
    if (format_special(value, out)) return out;

    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));

    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    // value = 0.d1d2d3... x 10^(exponent + 1)
    const long point = static_cast<long>(exponent) + 1;
    const long n = static_cast<long>(digits.size());
    if (negative) out.push_back('-');
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(point), std::string::npos);
    }
    return out;
}

std::string format_fixed(double value, int decimals) {
    std::string out;
    if (format_special(value, out)) return out;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string format_exp(double value, int decimals) {
    std::string out;
    if (format_special(value, out)) return out;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*e", decimals, value);
    std::string_view text(buf);
    const std::size_t e_pos = text.find('e');
    out.assign(text.substr(0, e_pos + 1));
    std::string_view exp = text.substr(e_pos + 1);
    if (!exp.empty() && exp.front() == '-') {
        out.push_back('-');
        exp.remove_prefix(1);
    } else if (!exp.empty() && exp.front() == '+') {
        exp.remove_prefix(1);
    }
    while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
    out.append(exp);
    return out;
}

std::string format_shape(unsigned long long rows, unsigned long long cols) {
    return format_pair(rows, cols);
}

std::string format_node(unsigned long long row, unsigned long long col) {
    return format_pair(row, col);
}

}  // namespace rozude
