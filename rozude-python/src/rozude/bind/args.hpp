// Argument matching: binds positional and keyword arguments to an entry's parameter slots,
// with the module's own TypeError texts. Every parameter is positional-or-keyword. Also the text
// signature that shows the same parameters in an entry's doc text.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "rozude/bind/python.hpp"

namespace rozude::py {

struct ArgSpec {
    const char* display;       // "shafranov_bv()", "PyTomography.__new__()"
    const char* const* names;  // parameter names in order
    std::size_t count;         // number of parameters
    std::size_t required;      // leading parameters without a default
};

// Fills slots[0..count) with borrowed references (nullptr where not given).
// Returns false with TypeError set on a mismatch.
bool match_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
bool match_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

// "($self, probes, measurements, jacobian_mode=\"analytical\")": the parameters as a row shows
// them (with their defaults), after "$self" for an instance method.
std::string parameter_list(bool self, std::span<const char* const> params);

// "<name><parameters>\n--\n\n<docstring>": the interpreter shows the parenthesised part as
// __text_signature__ and the rest as __doc__ (None when empty).
std::string text_signature_doc(std::string_view name, std::string_view parameters,
                               std::string_view docstring);

}  // namespace rozude::py
