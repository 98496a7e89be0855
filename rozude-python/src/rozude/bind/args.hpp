// Argument matching: binds positional and keyword arguments to an entry's parameter slots,
// with the module's own TypeError texts. Every parameter is positional-or-keyword.
#pragma once

#include <cstddef>

#include "rozude/bind/python.hpp"

namespace rozude::py {

struct ArgSpec {
    const char* display;          // "shafranov_bv()", "PyTomography.__new__()"
    const char* const* names;     // parameter names in order
    std::size_t count;            // number of parameters
    std::size_t required;         // leading parameters without a default
};

// Fills slots[0..count) with borrowed references (nullptr where not given).
// Returns false with TypeError set on a mismatch.
bool match_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);
bool match_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots);

}  // namespace rozude::py
