// Conversions between Python objects and native values, one FromPy / ToPy per kind (arrays are
// in numpy.hpp). FromPy<T>::convert returns false with a Python exception set; the entry frame
// adds the argument note. ToPy<T>::convert returns a new reference or nullptr with an exception
// set.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rozude/base/memory.hpp"
#include "rozude/bind/class_def.hpp"
#include "rozude/bind/error.hpp"
#include "rozude/bind/python.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {

// A parameter whose default is None: an explicit None is the same as leaving it out.
template <class T>
struct NoneOr : std::optional<T> {
    using std::optional<T>::optional;
};

// The None result.
struct NoneType {};

// Lists of millions of objects take seconds to read or make: pending signals are handled after
// every kItemsPerPoll elements, so that Ctrl-C stops the conversion (what it made is dropped).
// True when a handler raised.
inline constexpr std::size_t kItemsPerPoll = std::size_t{1} << 16;

inline bool interrupted_after_item(std::size_t i) {
    return i % kItemsPerPoll == kItemsPerPoll - 1 && PyErr_CheckSignals() != 0;
}

template <class T>
struct FromPy;

template <class T>
struct ToPy;

// What an object is to one form of argument: of that form (and read), of another form (no error
// set), or neither known (an error set, e.g. a conversion method that raised). A FromPy may offer
// `static Form match(PyObject*, T&)` besides `convert`, to tell the forms apart without raising.
enum class Form : unsigned char { Match, Other, Failed };

// convert's outcome from match's: another form is refused as "not an instance of `expected`".
bool refuse_other_form(PyObject* obj, const char* expected, Form form);

// After a failed convert: Form::Other when the object was refused for its type (the TypeError is
// cleared), else Form::Failed with the error kept.
Form form_of_failure();

// ---- scalars -------------------------------------------------------------------------------

bool convert_float(PyObject* obj, double& out);
bool convert_u64(PyObject* obj, std::uint64_t& out);
bool convert_bool(PyObject* obj, bool& out);
bool convert_text(PyObject* obj, std::string& out);

template <>
struct FromPy<double> {
    static bool convert(PyObject* obj, double& out) { return convert_float(obj, out); }
};
template <>
struct FromPy<std::uint64_t> {
    static bool convert(PyObject* obj, std::uint64_t& out) { return convert_u64(obj, out); }
};
template <>
struct FromPy<bool> {
    static bool convert(PyObject* obj, bool& out) { return convert_bool(obj, out); }
};
template <>
struct FromPy<std::string> {
    static bool convert(PyObject* obj, std::string& out) { return convert_text(obj, out); }
};

// ---- optional parameters -------------------------------------------------------------------

template <class T>
struct FromPy<std::optional<T>> {
    // Only called for a given argument; an explicit None is converted like any other value.
    static bool convert(PyObject* obj, std::optional<T>& out) {
        T value{};
        if (!FromPy<T>::convert(obj, value)) return false;
        out.emplace(std::move(value));
        return true;
    }
};

template <class T>
struct FromPy<NoneOr<T>> {
    static bool convert(PyObject* obj, NoneOr<T>& out) {
        if (obj == Py_None) {
            out.reset();
            return true;
        }
        T value{};
        if (!FromPy<T>::convert(obj, value)) return false;
        out.emplace(std::move(value));
        return true;
    }
};

// ---- arguments of several forms -------------------------------------------------------------

template <class T>
Form match_form(PyObject* obj, T& out) {
    if constexpr (requires { FromPy<T>::match(obj, out); }) {
        return FromPy<T>::match(obj, out);
    } else {
        return FromPy<T>::convert(obj, out) ? Form::Match : form_of_failure();
    }
}

// An argument that may take one of several forms, tried in order: the first that fits is taken,
// and an object that fits none is kept as none of them for the body to refuse in its own words
// (a combination of forms that it does not take). Only an object of another form moves on to the
// next form; any other failure is the argument's error.
template <class... Forms>
struct OneOf {
    std::variant<std::monostate, Forms...> value;

    template <class F>
    const F* get() const {
        return std::get_if<F>(&value);
    }
};

template <class... Forms>
struct FromPy<OneOf<Forms...>> {
    static bool convert(PyObject* obj, OneOf<Forms...>& out) {
        Form form = Form::Other;
        ((form = form == Form::Other ? take<Forms>(obj, out) : form), ...);
        return form != Form::Failed;
    }

private:
    template <class F>
    static Form take(PyObject* obj, OneOf<Forms...>& out) {
        F value{};
        const Form form = match_form(obj, value);
        if (form == Form::Match) out.value = std::move(value);
        return form;
    }
};

// A body's result, or the text of a TypeError the body raises itself: for a combination of
// argument forms that it does not take, which no single argument's conversion could refuse. The
// row's exception class stays that of the body's other errors.
template <class T>
struct OrTypeError {
    std::optional<T> value;
    const char* type_error = nullptr;
};

template <class T>
OrTypeError<T> type_error(const char* text) {
    return {std::nullopt, text};
}

// ---- sequences -----------------------------------------------------------------------------

// Refuses a str, then anything that fails the sequence protocol; returns a length hint.
bool check_sequence(PyObject* obj, std::size_t& hint);

// Reads the elements of one sequence argument. Elements of the module's classes are checked
// against their class, looked up at the first element and kept for the rest.
template <class T>
struct ElementReader {
    bool convert(PyObject* item, T& out) { return FromPy<T>::convert(item, out); }
};

template <class T>
struct FromPy<std::vector<T>> {
    static bool convert(PyObject* obj, std::vector<T>& out) {
        std::size_t hint = 0;
        if (!check_sequence(obj, hint)) return false;
        std::vector<T> values;
        ElementReader<T> reader;
        auto take = [&](PyObject* item) {
            T value{};
            if (!reader.convert(item, value)) return false;
            values.push_back(std::move(value));
            return !interrupted_after_item(values.size() - 1);
        };
        if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            // A list or tuple is read by index as its own iterator reads it (the length is
            // looked at again before each element); its length is exact, so it sizes the vector,
            // unless its elements cannot be held in memory (a list of one object repeated takes
            // a slot per element, its elements' records may take many times that).
            const auto length = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj));
            if (!fits_in_memory(length, sizeof(T))) {
                PyErr_Format(PyExc_MemoryError,
                             "a sequence of %zu elements cannot be held in memory", length);
                return false;
            }
            values.reserve(length);
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
                Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(obj, i));
                if (!take(item.get())) return false;
            }
        } else {
            values.reserve(hint);
            Ref iter = Ref::steal(PyObject_GetIter(obj));
            if (!iter) return false;
            while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
                if (!take(item.get())) return false;
            }
            if (PyErr_Occurred()) return false;
        }
        out = std::move(values);
        return true;
    }
};

// A float triple: any sequence of exactly three elements, read by index.
bool convert_float_triple(PyObject* obj, std::array<double, 3>& out);
template <>
struct FromPy<std::array<double, 3>> {
    static bool convert(PyObject* obj, std::array<double, 3>& out) {
        return convert_float_triple(obj, out);
    }
};

// Pairs come only as tuples of exactly two elements; pairs of pairs nest the rule.
bool check_pair_tuple(PyObject* obj);
template <class A, class B>
struct FromPy<std::pair<A, B>> {
    static bool convert(PyObject* obj, std::pair<A, B>& out) {
        if (!check_pair_tuple(obj)) return false;
        return FromPy<A>::convert(PyTuple_GET_ITEM(obj, 0), out.first) &&
               FromPy<B>::convert(PyTuple_GET_ITEM(obj, 1), out.second);
    }
};

// ---- instances of the module's classes: copied under a shared borrow --------------------------

// An instance of `type` (T's class) copied out under a shared borrow. The borrow would be taken
// and released around the copy alone, with the interpreter lock held throughout and no Python
// code run in between, so nothing can observe it or take the object meanwhile: testing that the
// object is not mutably borrowed has the same outcome and spares two atomic read-modify-writes
// per element of a long sequence.
template <BoundClass T>
bool copy_instance(PyObject* obj, PyTypeObject* type, T& out) {
    if (!PyObject_TypeCheck(obj, type)) {
        raise_not_instance(obj, Class<T>::name.c_str());
        return false;
    }
    const auto* inst = as_instance<T>(obj);
    if (inst->borrow.value() == -1) {
        PyErr_SetString(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
        return false;
    }
    out = inst->value;
    return true;
}

template <BoundClass T>
struct FromPy<T> {
    static bool convert(PyObject* obj, T& out) {
        PyTypeObject* type = class_type<T>();
        return type != nullptr && copy_instance(obj, type, out);
    }
};

template <BoundClass T>
struct ElementReader<T> {
    PyTypeObject* type = nullptr;
    bool convert(PyObject* item, T& out) {
        if (type == nullptr && (type = class_type<T>()) == nullptr) return false;
        return copy_instance(item, type, out);
    }
};

// ---- results -------------------------------------------------------------------------------

template <>
struct ToPy<double> {
    static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};
template <>
struct ToPy<bool> {
    static PyObject* convert(bool v) { return Py_NewRef(v ? Py_True : Py_False); }
};
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ToPy<T> {
    static PyObject* convert(T v) {
        if constexpr (std::is_signed_v<T>)
            return PyLong_FromLongLong(static_cast<long long>(v));
        else
            return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    }
};
template <>
struct ToPy<std::string_view> {
    static PyObject* convert(std::string_view v) {
        return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
    }
};
template <>
struct ToPy<std::string> : ToPy<std::string_view> {};
template <>
struct ToPy<NoneType> {
    static PyObject* convert(NoneType) { return Py_NewRef(Py_None); }
};
template <>
struct ToPy<Ref> {
    static PyObject* convert(Ref v) { return v.release(); }
};

template <BoundClass T>
struct ToPy<T> {
    static PyObject* convert(T v) { return make_instance(std::move(v)); }
};

// The Python object made from one element of a list result: a lower bound of its bytes beyond
// the list's slot (0 where objects may be shared: small ints, bools, None), and what the list's
// elements are called in a refusal.
template <class T>
struct ItemBytes {
    static std::uint64_t of() { return 0; }
    static std::string kind() { return "values"; }
};
template <>
struct ItemBytes<double> {
    static std::uint64_t of() { return sizeof(PyFloatObject); }
    static std::string kind() { return "floats"; }
};
template <class... T>
struct ItemBytes<std::tuple<T...>> {
    static std::uint64_t of() {
        return sizeof(PyTupleObject) - sizeof(PyObject*) + sizeof...(T) * sizeof(PyObject*) +
               (ItemBytes<T>::of() + ... + 0);
    }
    static std::string kind() { return "tuples"; }
};
template <BoundClass T>
struct ItemBytes<T> {
    static std::uint64_t of() {
        PyTypeObject* type = class_type<T>();
        return type == nullptr ? 0 : static_cast<std::uint64_t>(type->tp_basicsize);
    }
    static std::string kind() { return std::string(Class<T>::name.c_str()) + " objects"; }
};

// A list result is made while its elements are still held natively, and its objects take many
// times their elements' bytes (a double of 8 bytes becomes a float object of 24 and a slot of
// 8). A list that cannot be held in memory that way is refused with MemoryError before its first
// object is made; filling it would end the process instead. Returns false with the error set.
template <class T>
bool list_fits_in_memory(std::size_t n) {
    const std::uint64_t per_item = sizeof(T) + sizeof(PyObject*) + ItemBytes<T>::of();
    if (fits_in_memory(n, per_item)) return true;
    const std::string text =
        "a list of " + std::to_string(n) + " " + ItemBytes<T>::kind() + " cannot be held in memory";
    PyErr_SetString(PyExc_MemoryError, text.c_str());
    return false;
}

// A vector becomes a new list created at its final length and filled by index.
template <class T>
struct ToPy<std::vector<T>> {
    static PyObject* convert(std::vector<T> v) {
        if (!list_fits_in_memory<T>(v.size())) return nullptr;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyObject* item = ToPy<T>::convert(std::move(v[i]));
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            if (interrupted_after_item(i)) return nullptr;
        }
        return list.release();
    }
};

// Records of the module's classes: the class is looked up once for the whole list.
template <BoundClass T>
struct ToPy<std::vector<T>> {
    static PyObject* convert(std::vector<T> v) {
        if (!list_fits_in_memory<T>(v.size())) return nullptr;
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
        if (!list) return nullptr;
        if (v.empty()) return list.release();
        PyTypeObject* type = class_type<T>();
        if (type == nullptr) return nullptr;
        for (std::size_t i = 0; i < v.size(); ++i) {
            PyObject* item = allocate_instance(type, std::move(v[i]));
            if (item == nullptr) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
            if (interrupted_after_item(i)) return nullptr;
        }
        return list.release();
    }
};

template <class... T>
struct ToPy<std::tuple<T...>> {
    static PyObject* convert(std::tuple<T...> v) {
        Ref tuple = Ref::steal(PyTuple_New(sizeof...(T)));
        if (!tuple) return nullptr;
        bool ok = true;
        Py_ssize_t index = 0;
        std::apply(
            [&](auto&... item) {
                ((ok =
                      ok && set_item(tuple.get(), index++,
                                     ToPy<std::decay_t<decltype(item)>>::convert(std::move(item)))),
                 ...);
            },
            v);
        return ok ? tuple.release() : nullptr;
    }

private:
    static bool set_item(PyObject* tuple, Py_ssize_t index, PyObject* item) {
        if (item == nullptr) return false;
        PyTuple_SET_ITEM(tuple, index, item);
        return true;
    }
};
template <class A, class B>
struct ToPy<std::pair<A, B>> {
    static PyObject* convert(std::pair<A, B> v) {
        return ToPy<std::tuple<A, B>>::convert(
            std::tuple<A, B>(std::move(v.first), std::move(v.second)));
    }
};

template <class T>
struct ToPy<OrTypeError<T>> {
    static PyObject* convert(OrTypeError<T> v) {
        if (!v.value) return raise(ExcKind::Type, v.type_error);
        return ToPy<T>::convert(std::move(*v.value));
    }
};

template <class T, class E>
struct ToPy<rozude::Expected<T, E>>;  // bodies' results are unwrapped by the entry frame

}  // namespace rozude::py
