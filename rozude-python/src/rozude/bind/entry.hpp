// Entry stubs generated from table rows. One row names an entry, its body (a plain C++
// function) and its parameter names; the stub matches arguments, borrows the object (shared
// when the body takes `const T&`, exclusive for `T&`), converts each argument in order, calls
// the body, releases the borrow and converts the result. Every stub catches C++ exceptions.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rozude/bind/args.hpp"
#include "rozude/bind/convert.hpp"
#include "rozude/bind/fixed_string.hpp"

namespace rozude::py {

// ---- body signatures ------------------------------------------------------------------------

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};

template <class T>
struct is_expected : std::false_type {};
template <class T, class E>
struct is_expected<rozude::Expected<T, E>> : std::true_type {};

// Parameters without a default must come first.
template <class... A>
consteval std::size_t required_count() {
    constexpr bool optional[] = {is_optional_param<std::decay_t<A>>..., false};
    std::size_t required = 0;
    while (required < sizeof...(A) && !optional[required]) ++required;
    for (std::size_t i = required; i < sizeof...(A); ++i)
        if (!optional[i]) throw "a required parameter follows an optional one";
    return required;
}

template <class Tuple>
struct Params;
template <class... A>
struct Params<std::tuple<A...>> {
    using Storage = std::tuple<std::decay_t<A>...>;
    static constexpr std::size_t count = sizeof...(A);
    static constexpr std::size_t required = required_count<A...>();
};

template <class T>
bool convert_param(PyObject* obj, const char* name, T& out) {
    if (obj == nullptr) return true;  // left out: an optional parameter keeps "no value"
    if (FromPy<T>::convert(obj, out)) return true;
    add_argument_note(name);
    return false;
}

template <class Storage, std::size_t... I>
bool convert_params(PyObject* const* slots, const char* const* names, Storage& out,
                    std::index_sequence<I...>) {
    return (convert_param(slots[I], names[I], std::get<I>(out)) && ...);
}

// Turns a body's result into the Python result (or raises its error).
template <class T>
PyObject* finish(T&& value) {
    return ToPy<std::decay_t<T>>::convert(std::forward<T>(value));
}
template <class T>
PyObject* finish(rozude::Expected<T, PyError>&& result) {
    if (!result.has_value()) return raise(result.error());
    if constexpr (std::is_void_v<T>)
        return Py_NewRef(Py_None);
    else
        return ToPy<T>::convert(std::move(result).value());
}

// Calls the body, giving a void body the None result.
template <class F>
auto call_body(F&& call) {
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        return NoneType{};
    } else {
        return call();
    }
}

inline PyObject* borrow_conflict(bool exclusive) {
    PyErr_SetString(PyExc_RuntimeError, exclusive ? kAlreadyBorrowed : kAlreadyMutablyBorrowed);
    return nullptr;
}

template <FixedString... Names>
inline constexpr std::array<const char*, sizeof...(Names)> name_table = {Names.c_str()...};

// ---- module functions and static methods ----------------------------------------------------

template <FixedString Display, auto Body, FixedString... Names>
struct FreeEntry {
    using Sig = Signature<decltype(Body)>;
    using P = Params<typename Sig::Args>;
    static_assert(sizeof...(Names) == P::count, "one parameter name per body parameter");

    static inline const ArgSpec spec{Display.c_str(), name_table<Names...>.data(), P::count,
                                     P::required};

    static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        try {
            std::array<PyObject*, P::count + 1> slots{};
            if (!match_fastcall(spec, args, nargs, kwnames, slots.data())) return nullptr;
            typename P::Storage params{};
            if (!convert_params(slots.data(), spec.names, params,
                                std::make_index_sequence<P::count>{}))
                return nullptr;
            return finish(call_body([&] { return std::apply(Body, std::move(params)); }));
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
    }

    static PyObject* noargs(PyObject*, PyObject*) noexcept {
        try {
            return finish(call_body([&] { return Body(); }));
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
    }
};

template <FixedString Name, auto Body, FixedString... Names>
PyMethodDef function(const char* doc) {
    using E = FreeEntry<concat<Name, "()">(), Body, Names...>;
    if constexpr (sizeof...(Names) == 0)
        return {Name.c_str(), reinterpret_cast<PyCFunction>(&E::noargs), METH_NOARGS | METH_STATIC,
                doc};
    else
        return {Name.c_str(),
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
                METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

// "Cls.name()" as a template argument.
template <FixedString Cls, FixedString Name>
consteval auto method_display() {
    return concat<Cls, ".", Name, "()">();
}

template <FixedString Cls, FixedString Name, auto Body, FixedString... Names>
PyMethodDef static_method(const char* doc) {
    using E = FreeEntry<method_display<Cls, Name>(), Body, Names...>;
    return {Name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
            METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc};
}

// ---- instance methods -----------------------------------------------------------------------

template <class Tuple>
struct SelfSplit;
template <class Self, class... A>
struct SelfSplit<std::tuple<Self, A...>> {
    static_assert(std::is_lvalue_reference_v<Self>, "a method body takes its object by reference");
    using Payload = std::remove_cvref_t<Self>;
    static constexpr bool exclusive = !std::is_const_v<std::remove_reference_t<Self>>;
    using Rest = std::tuple<A...>;
};

template <FixedString Display, auto Body, FixedString... Names>
struct MethodEntry {
    using Sig = Signature<decltype(Body)>;
    using Split = SelfSplit<typename Sig::Args>;
    using T = typename Split::Payload;
    using P = Params<typename Split::Rest>;
    static_assert(sizeof...(Names) == P::count, "one parameter name per body parameter");

    static inline const ArgSpec spec{Display.c_str(), name_table<Names...>.data(), P::count,
                                     P::required};

    static PyObject* run(PyObject* self, PyObject* const* slots) {
        auto* inst = as_instance<T>(self);
        using R0 = typename Sig::Result;
        using R = std::conditional_t<std::is_void_v<R0>, NoneType, R0>;
        std::optional<R> result;
        {
            BorrowGuard<Split::exclusive> guard(inst->borrow);
            if (!guard.held()) return borrow_conflict(Split::exclusive);
            typename P::Storage params{};
            if (!convert_params(slots, spec.names, params, std::make_index_sequence<P::count>{}))
                return nullptr;
            result.emplace(call_body(
                [&] {
                    return std::apply(
                        [&](auto&&... p) { return Body(inst->value, std::move(p)...); },
                        std::move(params));
                }));
        }
        return finish(std::move(*result));
    }

    static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        try {
            std::array<PyObject*, P::count + 1> slots{};
            if (!match_fastcall(spec, args, nargs, kwnames, slots.data())) return nullptr;
            return run(self, slots.data());
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
    }

    static PyObject* noargs(PyObject* self, PyObject*) noexcept {
        try {
            return run(self, nullptr);
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
    }
};

template <FixedString Cls, FixedString Name, auto Body, FixedString... Names>
PyMethodDef method(const char* doc) {
    using E = MethodEntry<method_display<Cls, Name>(), Body, Names...>;
    if constexpr (sizeof...(Names) == 0)
        return {Name.c_str(), reinterpret_cast<PyCFunction>(&E::noargs), METH_NOARGS, doc};
    else
        return {Name.c_str(), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::fastcall)),
                METH_FASTCALL | METH_KEYWORDS, doc};
}

// ---- constructors ---------------------------------------------------------------------------

template <FixedString Cls, auto Body, FixedString... Names>
struct ConstructorEntry {
    using Sig = Signature<decltype(Body)>;
    using P = Params<typename Sig::Args>;
    static_assert(sizeof...(Names) == P::count, "one parameter name per body parameter");
    static constexpr auto display = method_display<Cls, "__new__">();
    static inline const ArgSpec spec{display.c_str(), name_table<Names...>.data(), P::count,
                                     P::required};

    template <class V>
    static PyObject* adopt(PyTypeObject* type, V&& value) {
        using T = std::decay_t<V>;
        if constexpr (is_expected<T>::value) {
            if (!value.has_value()) return raise(value.error());
            return allocate_instance(type, std::move(value).value());
        } else {
            return allocate_instance(type, std::forward<V>(value));
        }
    }

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
        try {
            std::array<PyObject*, P::count + 1> slots{};
            if (!match_tuple(spec, args, kwargs, slots.data())) return nullptr;
            typename P::Storage params{};
            if (!convert_params(slots.data(), spec.names, params,
                                std::make_index_sequence<P::count>{}))
                return nullptr;
            return adopt(type, std::apply(Body, std::move(params)));
        } catch (...) {
            raise_current_exception();
            return nullptr;
        }
    }
};

template <FixedString Cls, auto Body, FixedString... Names>
newfunc constructor() {
    return &ConstructorEntry<Cls, Body, Names...>::tp_new;
}

// ---- special methods and accessors ------------------------------------------------------------

// __repr__ / __int__ / a read accessor: `Fn(const T&)` under a shared borrow.
template <class T, auto Fn>
PyObject* read_under_shared_borrow(PyObject* self) {
    auto* inst = as_instance<T>(self);
    BorrowGuard<false> guard(inst->borrow);
    if (!guard.held()) return borrow_conflict(false);
    return finish(call_body([&] { return std::invoke(Fn, inst->value); }));
}

template <class T, auto Fn>
PyObject* repr_slot(PyObject* self) noexcept {
    try {
        return read_under_shared_borrow<T, Fn>(self);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

template <class T, auto Fn>
PyObject* getter_slot(PyObject* self, void*) noexcept {
    try {
        return read_under_shared_borrow<T, Fn>(self);
    } catch (...) {
        raise_current_exception();
        return nullptr;
    }
}

// Write accessor of a field: convert first (note with the field name), then borrow
// exclusively and store. Deleting is refused.
template <FixedString Field, class T, auto Member>
int setter_slot(PyObject* self, PyObject* value, void*) noexcept {
    try {
        if (value == nullptr) {
            PyErr_SetString(PyExc_AttributeError, "property has no deleter");
            return -1;
        }
        using V = std::remove_cvref_t<decltype(std::declval<T&>().*Member)>;
        V converted{};
        if (!FromPy<V>::convert(value, converted)) {
            add_argument_note(Field.c_str());
            return -1;
        }
        auto* inst = as_instance<T>(self);
        BorrowGuard<true> guard(inst->borrow);
        if (!guard.held()) {
            borrow_conflict(true);
            return -1;
        }
        inst->value.*Member = std::move(converted);
        return 0;
    } catch (...) {
        raise_current_exception();
        return -1;
    }
}

// A read-only attribute computed by `Fn(const T&)` or read from a data member.
template <FixedString Name, class T, auto Fn>
PyGetSetDef readonly() {
    return {Name.c_str(), &getter_slot<T, Fn>, nullptr, nullptr, nullptr};
}

// A read-write field.
template <FixedString Name, class T, auto Member>
PyGetSetDef readwrite() {
    return {Name.c_str(), &getter_slot<T, Member>, &setter_slot<Name, T, Member>, nullptr, nullptr};
}

}  // namespace rozude::py
