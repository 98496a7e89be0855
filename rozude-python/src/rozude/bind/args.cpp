// Argument matching texts: "takes N positional arguments" is always plural; missing names are
// listed 'a', 'a' and 'b', or 'a', 'b', and 'c'.
#include "rozude/bind/args.hpp"

#include <string>

#include "rozude/bind/convert.hpp"

namespace rozude::py {

namespace {

// Always returns false, so a matcher can return its result directly. With count 3 and required 3,
// four arguments give "f() takes 3 positional arguments but 4 were given"; with required 1 it is
// "takes from 1 to 3".
bool too_many_positional(const ArgSpec& spec, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (spec.required == spec.count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     spec.display, spec.count, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s takes from %zu to %zu positional arguments but %zd %s given", spec.display,
                     spec.required, spec.count, given, verb);
    }
    return false;
}

// Searches the names in order. A key that is not a str never matches and falls through to
// "unexpected". A matching name whose slot is already filled is refused: either it lies below npos
// (filled by position) or an earlier keyword filled it.
bool assign_keyword(const ArgSpec& spec, PyObject* name, PyObject* value, Py_ssize_t npos,
                    PyObject** slots) {
    for (std::size_t i = 0; i < spec.count; ++i) {
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, spec.names[i]) == 0) {
            if (static_cast<Py_ssize_t>(i) < npos || slots[i] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                             spec.display, spec.names[i]);
                return false;
            }
            slots[i] = value;
            return true;
        }
    }
    // The caller's name is quoted up to a bound: a keyword of any length makes a short message.
    Ref quoted = PyUnicode_Check(name) ? bounded_str(name) : Ref::borrow(name);
    // If bounded_str fails, its own error stays set instead of the TypeError.
    if (!quoted) return false;
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", spec.display,
                 quoted.get());
    return false;
}

// Checks only the leading `required` slots, since parameters with defaults follow them. Missing
// ones are counted first so the joiner is known in advance: " and " for exactly two, ", and "
// before the last of three or more. For example, a and c missing gives "'a' and 'c'".
bool check_required(const ArgSpec& spec, PyObject** slots) {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < spec.required; ++i)
        if (slots[i] == nullptr) ++missing;
    if (missing == 0) return true;

    std::string list;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < spec.required; ++i) {
        if (slots[i] != nullptr) continue;
        if (listed > 0) {
            if (missing == 2)
                list += " and ";
            else if (listed + 1 == missing)
                list += ", and ";
            else
                list += ", ";
        }
        list += "'";
        list += spec.names[i];
        list += "'";
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", spec.display,
                 missing, missing == 1 ? "argument" : "arguments", list.c_str());
    return false;
}

}  // namespace

// Uses the vectorcall layout, where keyword values follow the nargs positional ones in args and
// their names are in kwnames. Because the required check comes last, a duplicate or unknown
// keyword is reported before any missing argument.
bool match_fastcall(const ArgSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
    // Every slot is cleared first, because the check for a duplicate keyword and the required
    // check read nullptr as "not given".
    for (std::size_t i = 0; i < spec.count; ++i) slots[i] = nullptr;
    if (nargs > static_cast<Py_ssize_t>(spec.count)) return too_many_positional(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (!assign_keyword(spec, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs, slots))
                return false;
        }
    }
    return check_required(spec, slots);
}

bool match_tuple(const ArgSpec& spec, PyObject* args, PyObject* kwargs, PyObject** slots) {
    for (std::size_t i = 0; i < spec.count; ++i) slots[i] = nullptr;
    // A null args tuple counts as no positional arguments.
    const Py_ssize_t nargs = args != nullptr ? PyTuple_GET_SIZE(args) : 0;
    if (nargs > static_cast<Py_ssize_t>(spec.count)) return too_many_positional(spec, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            if (!assign_keyword(spec, key, value, nargs, slots)) return false;
        }
    }
    return check_required(spec, slots);
}

// size() > 1 means something already follows "(", so commas go only between items. For example,
// self with {"a", "b=1"} gives "($self, a, b=1)", and no self with no params gives "()".
std::string parameter_list(bool self, std::span<const char* const> params) {
    std::string list = "(";
    if (self) list += "$self";
    for (const char* param : params) {
        if (list.size() > 1) list += ", ";
        list += param;
    }
    return list + ")";
}

// For example, "f", "(a)" and "Doc" give "f(a)\n--\n\nDoc".
std::string text_signature_doc(std::string_view name, std::string_view parameters,
                               std::string_view docstring) {
    std::string text(name);
    text += parameters;
    text += "\n--\n\n";
    text += docstring;
    return text;
}

}  // namespace rozude::py
