// Native tests of the number formatting used in messages and reprs: shortest positional form,
// fixed decimals and the compact exponent form.
#include <cmath>
#include <limits>
#include <string>

#include "check.hpp"
#include "rozude/base/error.hpp"
#include "rozude/base/format.hpp"

namespace {

// format_float writes the shortest digits that read back as the same double, always positional and
// never with an exponent; negative zero keeps its sign, and NaN does not.
void test_shortest_positional() {
    struct Case {
        double value;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {2.0, "2"},
        {1.6, "1.6"},
        {1e-9, "0.000000001"},
        {5e-10, "0.0000000005"},
        {-0.5, "-0.5"},
        {-0.0, "-0"},
        {0.0, "0"},
        {std::nan(""), "NaN"},
        {-std::nan(""), "NaN"},
        {inf, "inf"},
        {-inf, "-inf"},
        {1e23, "100000000000000000000000"},
        {1.0000001, "1.0000001"},
        {123456.789, "123456.789"},
        {0.1 + 0.2, "0.30000000000000004"},
    };
    for (const Case& c : cases) CHECK_TEXT(rozude::format_float(c.value), c.text);
    // The extremes: the smallest subnormal and the largest finite value, digits padded with zeros.
    CHECK_TEXT(rozude::format_float(5e-324), "0." + std::string(323, '0') + "5");
    CHECK_TEXT(rozude::format_float(-1.7976931348623157e308),
               "-17976931348623157" + std::string(292, '0'));
}

void test_fixed_and_exponent() {
    // 0.125 and 0.375 are exact in binary, so these ties show rounding half to even: 0.12 and
    // 0.38, and 2.5 to no decimals gives 2.
    CHECK_TEXT(rozude::format_fixed(0.125, 2), "0.12");
    CHECK_TEXT(rozude::format_fixed(0.375, 2), "0.38");
    CHECK_TEXT(rozude::format_fixed(2.5, 0), "2");
    CHECK_TEXT(rozude::format_fixed(-1.0 / 3.0, 3), "-0.333");
    // 1e23 is not exact in binary, so the fixed form prints the stored value
    // 99999999999999991611392, while the shortest form above gives 1e23's own digits.
    CHECK_TEXT(rozude::format_fixed(1e23, 1), "99999999999999991611392.0");
    CHECK_TEXT(rozude::format_fixed(std::nan(""), 2), "NaN");
    CHECK_TEXT(rozude::format_fixed(-std::numeric_limits<double>::infinity(), 2), "-inf");

    // The exponent has no plus sign and no zero padding: "e-7", "e4", and "e0" for zero.
    CHECK_TEXT(rozude::format_exp(1.5e-7, 2), "1.50e-7");
    CHECK_TEXT(rozude::format_exp(0.0, 2), "0.00e0");
    CHECK_TEXT(rozude::format_exp(12345.0, 2), "1.23e4");
    CHECK_TEXT(rozude::format_exp(-2.5e300, 1), "-2.5e300");
    CHECK_TEXT(rozude::format_exp(std::numeric_limits<double>::infinity(), 2), "inf");

    CHECK_TEXT(rozude::format_shape(65, 129), "(65, 129)");
}

void test_error_display() {
    using rozude::RozudeError;
    CHECK_TEXT(RozudeError::diverged(0, "NaN or Inf detected in solution").message(),
               "Solver diverged at iteration 0: NaN or Inf detected in solution");
    // Each message starts with its kind's text; a config error with empty text keeps the trailing
    // ": ", and IoError code 2 shows the system's text and the code.
    CHECK_TEXT(RozudeError(rozude::GridIndexOutOfBounds{3, 7}).message(),
               "Grid index out of bounds: row=3, col=7");
    CHECK_TEXT(RozudeError::config("").message(), "Configuration error: ");
    CHECK_TEXT(RozudeError(rozude::IoError{2, {}}).message(),
               "IO error: No such file or directory (os error 2)");
    CHECK_TEXT(RozudeError(rozude::JsonError{"missing field `solver`", 7, 1}).message(),
               "JSON error: missing field `solver` at line 7 column 1");
    CHECK_TEXT(RozudeError::linalg("x").message(), "Linear algebra error: x");
    CHECK_TEXT(RozudeError::physics("y").message(), "Physics constraint violated: y");
}

}  // namespace

int main() {
    test_shortest_positional();
    test_fixed_and_exponent();
    test_error_display();
    return rozude_test::finish("test_format");
}
