// Conversions between Python objects and native values, one FromPy / ToPy per kind (arrays are
// in numpy.hpp). FromPy<T>::convert returns false with a Python exception set; the entry frame
// adds the argument note. ToPy<T>::convert returns a new reference or nullptr with an exception
// set.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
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

// After a failed query of the caller's object whose answer the conversion can do without (a
// sequence's length, a type's module): clears the error and returns true when it is an ordinary
// failure, an Exception other than MemoryError. An interruption or an exit (KeyboardInterrupt,
// SystemExit, any other BaseException) and a MemoryError stay set and end the conversion: the
// caller's Ctrl-C or exit must not be lost, and memory that is short now is short for the rest.
bool clear_ordinary_failure();

// A caller's str as a message quotes it: the str itself up to kQuotedTextBytes characters, else
// its first kQuotedTextBytes characters and "..." (bounded_quote's rule, counted in characters:
// the text stays a str, as a name holding lone surrogates has no UTF-8 form). A new reference, or
// an empty Ref with an error set.
Ref bounded_str(PyObject* text);

// ---- scalars -------------------------------------------------------------------------------

bool convert_float(PyObject* obj, double& out);
bool convert_u64(PyObject* obj, std::uint64_t& out);
bool convert_bool(PyObject* obj, bool& out);

// A str argument read in place: a view of its UTF-8 form, which the interpreter keeps with the str,
// and a reference that keeps the str alive until the call ends, whatever the caller's code run by
// a later argument's conversion does with the containers that held it. Bodies take it as
// std::string_view; a text default views the row's literal and holds no reference.
struct TextArg {
    Ref owner;
    std::string_view text;

    operator std::string_view() const { return text; }
};

// TypeError for anything but a str; the interpreter's UnicodeEncodeError for a str that has no
// UTF-8 form (lone surrogates). A str that is not ASCII gets its UTF-8 form made by the
// interpreter on first use, checked first against the call's memory (MemoryError "a text of N
// characters cannot be held in memory").
bool convert_text(PyObject* obj, TextArg& out);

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
struct FromPy<TextArg> {
    static bool convert(PyObject* obj, TextArg& out) { return convert_text(obj, out); }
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

// Refuses a str, then anything that fails the sequence protocol; returns the length the sequence
// gives (0 when its length query fails with an ordinary error: the length only sizes the result;
// see clear_ordinary_failure for the errors that end the conversion).
bool check_sequence(PyObject* obj, std::size_t& length);

// Reads the elements of one sequence argument. Elements of the module's classes are checked
// against their class, looked up at the first element and kept for the rest.
template <class T>
struct ElementReader {
    bool convert(PyObject* item, T& out) { return FromPy<T>::convert(item, out); }
};

// Refuses a sequence of `length` elements of T that cannot be held in memory, with MemoryError "a
// sequence of N elements cannot be held in memory"; else charges them to the call and reserves
// them. False with the error set.
template <class T>
bool reserve_sequence(std::vector<T>& values, std::uint64_t length) {
    try {
        reserve_or_refuse(values, length, [&] {
            return "a sequence of " + std::to_string(length) + " elements cannot be held in memory";
        });
        return true;
    } catch (const AllocationFailure& refused) {
        PyErr_SetString(PyExc_MemoryError, refused.what());
        return false;
    }
}

template <class T>
struct FromPy<std::vector<T>> {
    static bool convert(PyObject* obj, std::vector<T>& out) {
        std::size_t length = 0;
        if (!check_sequence(obj, length)) return false;
        // Charged and reserved by the length before the first element is read: a list of one
        // object repeated takes a slot per element, its elements' records may take many times
        // that, and a range or an object array holds no elements at all.
        std::vector<T> values;
        if (!reserve_sequence(values, length)) return false;
        ElementReader<T> reader;
        auto take = [&](PyObject* item) {
            T value{};
            if (!reader.convert(item, value)) return false;
            // A sequence that yields more than its length said grows as push_back would.
            if (values.size() == values.capacity() &&
                !reserve_sequence(values, std::max<std::uint64_t>(2 * values.size(), 16)))
                return false;
            values.push_back(std::move(value));
            return !interrupted_after_item(values.size() - 1);
        };
        if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
            // A list or tuple is read by index as its own iterator reads it (the length is
            // looked at again before each element).
            for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(obj); ++i) {
                Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(obj, i));
                if (!take(item.get())) return false;
            }
        } else {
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

// ---- what a list result's objects take ------------------------------------------------------

// The Python objects made from one element of a list result, beyond the list's slot: the bytes
// the allocators give them (0 where objects are shared: bools, None, fixed texts), and what the
// list's elements are called in a refusal. Checked against the interpreter by the frame tests.
template <class T>
struct ItemBytes {
    static std::uint64_t of() { return 0; }
    static std::string kind() { return "values"; }
};
template <>
struct ItemBytes<double> {
    static std::uint64_t of() { return allocated_bytes(sizeof(PyFloatObject)); }
    static std::string kind() { return "floats"; }
};
// An int of 64 bits: the header, a tag word and three digits of 30 bits. Small ones are shared, but
// not counted apart.
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) struct ItemBytes<T> {
    static std::uint64_t of() { return allocated_bytes(sizeof(PyObject) + 8 + 3 * 4); }
    static std::string kind() { return "ints"; }
};
// A text: a compact str of up to 23 bytes, as the module's unit and status texts are.
template <>
struct ItemBytes<std::string_view> {
    static std::uint64_t of() { return allocated_bytes(sizeof(PyASCIIObject) + 24); }
    static std::string kind() { return "texts"; }
};
template <>
struct ItemBytes<std::string> : ItemBytes<std::string_view> {};
template <class... T>
struct ItemBytes<std::tuple<T...>> {
    static std::uint64_t of() {
        return allocated_bytes(kGcHeaderBytes + sizeof(PyTupleObject) - sizeof(PyObject*) +
                               sizeof...(T) * sizeof(PyObject*)) +
               (ItemBytes<T>::of() + ... + 0);
    }
    static std::string kind() { return "tuples"; }
};
template <class A, class B>
struct ItemBytes<std::pair<A, B>> : ItemBytes<std::tuple<A, B>> {};
template <BoundClass T>
struct ItemBytes<T> {
    static std::uint64_t of() {
        PyTypeObject* type = class_type<T>();
        return type == nullptr ? 0 : instance_bytes(type);
    }
    static std::string kind() { return std::string(Class<T>::name.c_str()) + " objects"; }
};

// Bytes of a list result of `n` elements of T: its slots and its elements' objects.
template <class T>
std::uint64_t list_bytes(std::uint64_t n) {
    const std::uint64_t per_item = sizeof(PyObject*) + ItemBytes<T>::of();
    std::uint64_t bytes = 0;
    return __builtin_mul_overflow(n, per_item, &bytes) ? std::numeric_limits<std::uint64_t>::max()
                                                       : bytes;
}

// The text a list result of `n` elements is refused with: "a list of N floats cannot be held in
// memory".
template <class T>
std::string list_refusal(std::uint64_t n) {
    return "a list of " + std::to_string(n) + " " + ItemBytes<T>::kind() +
           " cannot be held in memory";
}

// A list result of `n` elements and the `native` bytes held beside its objects while they are made
// (the vector a kernel is about to make, bytes_of<T>(n); 0 when it is held already), checked
// together before the work that makes them, so that a run or a scan is refused at once. Charges
// nothing: the kernel charges its vector, the layer the list. Throws AllocationFailure(what()).
template <class T, class What>
requires std::is_invocable_r_v<std::string, What&>
void refuse_unless_list_available(std::uint64_t n, std::uint64_t native, What&& what) {
    refuse_unless_available(add_bytes(native, list_bytes<T>(n)), std::forward<What>(what));
}

// A list result is made while its elements are still held natively (charged by the kernel that
// made them), and its objects take many times their elements' bytes (a double of 8 bytes becomes
// a float object of 32 and a slot of 8). They are charged to the call before the first object is
// made; a list that cannot be held is refused with MemoryError, where filling it would end the
// process. Returns false with the error set.
template <class T>
bool charge_list_objects(std::size_t n) {
    if (charge_interpreter_objects(list_bytes<T>(n))) return true;
    PyErr_SetString(PyExc_MemoryError, list_refusal<T>(n).c_str());
    return false;
}

// A new list of the vector's elements, created at its final length and filled by index; its objects
// charged already.
template <class T>
PyObject* list_of(std::vector<T> v) {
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

// A vector becomes a new list, its objects charged first.
template <class T>
struct ToPy<std::vector<T>> {
    static PyObject* convert(std::vector<T> v) {
        if (!charge_list_objects<T>(v.size())) return nullptr;
        return list_of(std::move(v));
    }
};

// The results of a run whose list objects the kernel charged before its first step changed its
// object (list_bytes<T>(n) passed to it as the caller's bytes): a run that has changed its object
// is never refused for its answer. Becomes a list without a second charge.
template <class T>
struct ChargedList {
    std::vector<T> items;
};

template <class T>
struct ToPy<ChargedList<T>> {
    static PyObject* convert(ChargedList<T> v) { return list_of(std::move(v.items)); }
};

// Records of the module's classes: the class is looked up once for the whole list.
template <BoundClass T>
struct ToPy<std::vector<T>> {
    static PyObject* convert(std::vector<T> v) {
        if (!charge_list_objects<T>(v.size())) return nullptr;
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
