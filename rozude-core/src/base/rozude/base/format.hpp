// Text forms of numbers used in every message and repr of the module.
#pragma once

#include <string>

namespace rozude {

// Shortest decimal that reads back to the same double, always in positional notation:
// 2.0 -> "2", 1e-9 -> "0.000000001", 1e23 -> "100000000000000000000000", -0.0 -> "-0",
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_float(double value);

// Fixed point with exactly `decimals` digits after the point (exact binary value, ties to even):
// format_fixed(0.125, 2) -> "0.12". NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_fixed(double value, int decimals);

// Exponent form with `decimals` mantissa digits, lower-case e and a bare exponent:
// format_exp(1.5e-7, 2) -> "1.50e-7", format_exp(0.0, 2) -> "0.00e0".
std::string format_exp(double value, int decimals);

// A pair of array dimensions: "(65, 129)".
std::string format_shape(unsigned long long rows, unsigned long long cols);

// A grid node as (row, column), the way node-level messages name it: "(3, 7)".
std::string format_node(unsigned long long row, unsigned long long col);

}  // namespace rozude
