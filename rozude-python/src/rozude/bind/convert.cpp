// Scalar and sequence conversions of arguments.
#include "rozude/bind/convert.hpp"

#include <algorithm>
#include <cstring>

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
// imported just to check an argument.
bool is_numpy_bool(PyTypeObject* type) {
    Ref module =
        Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return false;
    const char* name = type->tp_name;
    const char* dot = std::strrchr(name, '.');
    if (dot != nullptr) name = dot + 1;
    return std::strcmp(name, "bool_") == 0 || std::strcmp(name, "bool") == 0;
}
}  // namespace

bool convert_bool(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (obj != Py_None && is_numpy_bool(type)) {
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

bool convert_text(PyObject* obj, std::string& out) {
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) return false;
    out.assign(text, static_cast<std::size_t>(size));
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
        PyErr_Clear();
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
