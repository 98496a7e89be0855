// Scalar and sequence conversions of arguments.
#include "rozude/bind/convert.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "rozude/base/memory.hpp"
#include "rozude/base/text.hpp"

namespace rozude::py {

bool refuse_other_form(PyObject* obj, const char* expected, Form form) {
    if (form == Form::Other) raise_not_instance(obj, expected);
    return form == Form::Match;
}

Form form_of_failure() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return Form::Failed;
    PyErr_Clear();
    return Form::Other;
}

bool clear_ordinary_failure() {
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError))
        return false;
    PyErr_Clear();
    return true;
}

Ref bounded_str(PyObject* text) {
    constexpr auto kLimit = static_cast<Py_ssize_t>(kQuotedTextBytes);
    if (PyUnicode_GET_LENGTH(text) <= kLimit) return Ref::borrow(text);
    Ref prefix = Ref::steal(PyUnicode_Substring(text, 0, kLimit));
    if (!prefix) return prefix;
    return Ref::steal(PyUnicode_FromFormat("%U...", prefix.get()));
}

bool convert_float(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);  // __float__, then __index__
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool convert_u64(PyObject* obj, std::uint64_t& out) {
    Ref number;
    if (PyLong_Check(obj)) {
        number = Ref::borrow(obj);
    } else {
        number = Ref::steal(PyNumber_Index(obj));
        if (!number) return false;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(number.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

namespace {
// NumPy booleans are recognised by their type's module and name, so that NumPy is never
// imported just to check an argument. A type whose module cannot be read (its metaclass's code
// raised) is not NumPy's, unless the failure must end the conversion: then Form::Failed.
Form numpy_bool_form(PyTypeObject* type) {
    Ref module =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) return clear_ordinary_failure() ? Form::Other : Form::Failed;
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return Form::Other;
    const char* name = type->tp_name;
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr) name = dot + 1;
    return std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0 ? Form::Match
                                                                             : Form::Other;
}
}  // namespace

bool convert_bool(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    const Form form = obj == Py_None ? Form::Other : numpy_bool_form(type);
    if (form == Form::Failed) return false;
    if (form == Form::Match) {
        auto truth = reinterpret_cast<inquiry>(PyType_GetSlot(type, Py_nb_bool));
        if (truth == nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "object of type '%S' does not define a '__bool__' conversion",
                         reinterpret_cast<PyObject*>(type));
            return false;
        }
        const int value = truth(obj);
        if (value < 0) return false;
        out = value != 0;
        return true;
    }
    raise_not_instance(obj, "bool");
    return false;
}

namespace {
// Bytes of the UTF-8 form the interpreter would make for a str that has none yet (0 for one that
// has it: an ASCII str is its own UTF-8). The widest character decides: up to 2 bytes a character
// for one of at most U+00FF, 3 below U+10000, 4 above.
std::uint64_t utf8_bytes_to_make(PyObject* obj) {
    if (PyUnicode_IS_ASCII(obj)) return 0;
    if (reinterpret_cast<PyCompactUnicodeObject*>(obj)->utf8 != nullptr) return 0;
    const int kind = PyUnicode_KIND(obj);
    const std::uint64_t width = kind == PyUnicode_1BYTE_KIND   ? 2
                                : kind == PyUnicode_2BYTE_KIND ? 3
                                                               : 4;
    return width * static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(obj));
}
}  // namespace

bool convert_text(PyObject* obj, TextArg& out) {
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        return false;
    }
    // The interpreter encodes into a buffer of the widest form, then keeps a copy of the exact
    // length with the str and frees the buffer: the copy is charged to the call as the
    // interpreter's (it is held for the rest of it, and longer), the buffer only has to fit
    // beside it.
    const std::uint64_t made = utf8_bytes_to_make(obj);
    if (made != 0 && (!available(add_bytes(made, made)) || !charge_interpreter_objects(made))) {
        const std::string text = "a text of " + std::to_string(PyUnicode_GET_LENGTH(obj)) +
                                 " characters cannot be held in memory";
        PyErr_SetString(PyExc_MemoryError, text.c_str());
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) return false;
    out.owner = Ref::borrow(obj);
    out.text = std::string_view(text, static_cast<std::size_t>(size));
    return true;
}

bool check_sequence(PyObject* obj, std::size_t& length) {
    if (PyUnicode_Check(obj)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be converted to a sequence of values");
        return false;
    }
    if (!PySequence_Check(obj)) {
        raise_not_instance(obj, "Sequence");
        return false;
    }
    const Py_ssize_t size = PyObject_Size(obj);
    if (size < 0) {
        if (!clear_ordinary_failure()) return false;
        length = 0;
    } else {
        length = static_cast<std::size_t>(size);
    }
    return true;
}

bool convert_float_triple(PyObject* obj, std::array<double, 3>& out) {
    if (!PySequence_Check(obj)) {
        raise_not_instance(obj, "Sequence");
        return false;
    }
    const Py_ssize_t length = PySequence_Size(obj);
    if (length < 0) return false;
    if (length != 3) {
        PyErr_Format(PyExc_ValueError, "expected a sequence of length 3 (got %zd)", length);
        return false;
    }
    for (Py_ssize_t i = 0; i < 3; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(obj, i));
        if (!item) return false;
        if (!convert_float(item.get(), out[static_cast<std::size_t>(i)])) return false;
    }
    return true;
}

bool check_pair_tuple(PyObject* obj) {
    if (!PyTuple_Check(obj)) {
        raise_not_instance(obj, "tuple");
        return false;
    }
    const Py_ssize_t length = PyTuple_GET_SIZE(obj);
    if (length != 2) {
        PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd",
                     length);
        return false;
    }
    return true;
}

}  // namespace rozude::py
