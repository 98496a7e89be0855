// Bodies and their parameters as rows describe them. A body is a kernel function, a member
// function or a thin adapter; its signature gives the parameter kinds and the borrow, the row
// gives the parameter names (with the defaults its text signature shows).
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "rozude/base/error.hpp"
#include "rozude/base/interrupt.hpp"
#include "rozude/bind/args.hpp"
#include "rozude/bind/convert.hpp"
#include "rozude/bind/defaults.hpp"
#include "rozude/bind/error.hpp"
#include "rozude/bind/fixed_string.hpp"
#include "rozude/bind/python.hpp"

namespace rozude::py {

// ---- bodies -------------------------------------------------------------------------------

// The constructor body of a payload that starts from its default state.
template <class T>
T make_default() {
    return T{};
}

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Return = R;
    using Args = std::tuple<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
// A member function takes its object first: shared for a const one, exclusive otherwise.
template <class R, class C, class... A>
struct Signature<R (C::*)(A...)> {
    using Return = R;
    using Args = std::tuple<C&, A...>;
};
template <class R, class C, class... A>
struct Signature<R (C::*)(A...) const> {
    using Return = R;
    using Args = std::tuple<const C&, A...>;
};
template <auto Body>
using SignatureOf = Signature<decltype(Body)>;

template <class T>
inline constexpr bool is_result = false;
template <class T>
inline constexpr bool is_result<Result<T>> = true;

// ---- parameters ---------------------------------------------------------------------------

// A row names a parameter "name", or "name=default" when it has a default (defaults.hpp: what
// the default shows decides the body's parameter type).
template <FixedString Param>
consteval auto bare_name() {
    constexpr std::size_t length = name_length(Param.chars);
    char text[length + 1] = {};
    for (std::size_t i = 0; i < length; ++i) text[i] = Param.chars[i];
    return FixedString<length + 1>(text);
}
template <FixedString Param>
inline constexpr auto bare = bare_name<Param>();

// What an argument is converted into before the body sees it. A text is read in place (a body
// takes it as std::string_view, valid for the call) and a span is read into a vector (a sequence
// argument), so that bodies may take views.
template <class A>
struct Stored {
    using type = A;
};
template <>
struct Stored<std::string_view> {
    using type = TextArg;
};
// A body never takes a text as std::string: its copy would cost the call the caller's text again,
// whatever its length.
template <class A>
requires std::is_same_v<A, std::string>
struct Stored<A> {
    static_assert(!std::is_same_v<A, std::string>,
                  "a body takes a text as std::string_view: it is read in place");
};
template <class T>
struct Stored<std::span<const T>> {
    using type = std::vector<T>;
};
template <class A>
using stored_t = typename Stored<std::remove_cvref_t<A>>::type;

template <class... A>
struct PythonParams {
    using Storage = std::tuple<stored_t<A>...>;
    // The matched arguments; one spare slot so that an entry without parameters has an array.
    using Slots = std::array<PyObject*, sizeof...(A) + 1>;
    static constexpr std::size_t count = sizeof...(A);
    static constexpr std::array<ParamKind, sizeof...(A)> kinds = {param_kind<A>...};
};

// A body whose work can take long takes, as its last parameter, the call's `Interrupt&`: no
// Python parameter, but the layer's check of the interpreter's pending signals (Ctrl-C).
template <class Tuple, class Front = std::make_index_sequence<std::tuple_size_v<Tuple> - 1>>
struct WithoutInterrupt;
template <class Tuple, std::size_t... I>
struct WithoutInterrupt<Tuple, std::index_sequence<I...>> {
    using type = PythonParams<std::tuple_element_t<I, Tuple>...>;
};

template <class Tuple>
struct Params;
template <class... A>
struct Params<std::tuple<A...>> : PythonParams<A...> {
    static constexpr bool interruptible = false;
};
template <class... A>
requires(sizeof...(A) > 0 &&
         std::is_same_v<std::tuple_element_t<sizeof...(A) - 1, std::tuple<A...>>,
                        Interrupt&>) struct Params<std::tuple<A...>>
    : WithoutInterrupt<std::tuple<A...>>::type {
    static constexpr bool interruptible = true;
};

// Checks a row's parameter names against its body: one name per parameter, each default of the
// kind the parameter's type takes, and the parameters with a default after all required ones.
// Returns the required count.
template <class P, FixedString... Names>
consteval std::size_t required_count() {
    static_assert(sizeof...(Names) == P::count, "one parameter name per body parameter");
    constexpr std::array<DefaultKind, sizeof...(Names)> shown = {default_kind(Names.chars)...};
    std::size_t required = 0;
    while (required < P::count && shown[required] == DefaultKind::Required) ++required;
    for (std::size_t i = 0; i < P::count; ++i) {
        if (i >= required && shown[i] == DefaultKind::Required)
            throw "a required parameter follows one with a default";
        const ParamKind kind = P::kinds[i];
        if (shown[i] == DefaultKind::None && kind != ParamKind::NoneOr)
            throw "a parameter shown with =None takes NoneOr<T>";
        if (shown[i] == DefaultKind::Hidden && kind != ParamKind::Optional)
            throw "a parameter shown with =... takes std::optional<T>: the body has its default";
        if ((shown[i] == DefaultKind::Literal || shown[i] == DefaultKind::Required) &&
            kind != ParamKind::Plain)
            throw "a parameter without a default, or with a literal one, takes its plain type "
                  "(the layer passes the literal)";
    }
    return required;
}

template <FixedString Param, class T>
bool convert_param(PyObject* obj, T& out) {
    if (obj == nullptr) {  // left out: its literal default, or "not given"
        if constexpr (default_kind(Param.chars) == DefaultKind::Literal)
            assign_shown_default<Param>(out);
        return true;
    }
    if (FromPy<T>::convert(obj, out)) return true;
    add_argument_note(bare<Param>.c_str());
    return false;
}

// The argument description of one entry ("Entry()" in its errors) and its parameters as shown.
template <FixedString Entry, class P, FixedString... Names>
struct ArgDescription {
    static constexpr auto display = concat<Entry, "()">();
    static constexpr std::array<const char*, sizeof...(Names)> names = {bare<Names>.c_str()...};
    static constexpr std::array<const char*, sizeof...(Names)> shown = {Names.c_str()...};
    static inline const ArgSpec spec{display.c_str(), names.data(), P::count,
                                     required_count<P, Names...>()};

    // Converts the matched arguments (`slots`) in parameter order.
    static bool convert(PyObject* const* slots, typename P::Storage& out) {
        return convert_each(slots, out, std::make_index_sequence<P::count>{});
    }

    template <std::size_t... I>
    static bool convert_each(PyObject* const* slots, typename P::Storage& out,
                             std::index_sequence<I...>) {
        return (convert_param<Names>(slots[I], std::get<I>(out)) && ...);
    }
};

// ---- calling ------------------------------------------------------------------------------

// Runs the body on the converted arguments, after the object for a method, and with the call's
// Interrupt last when the body takes one. A void body gives None.
template <auto Body, class Storage, class... Self>
auto call_body(Storage& params, Self&... self) {
    using R = typename SignatureOf<Body>::Return;
    return std::apply(
        [&](auto&... p) {
            auto invoke = [&](auto&... stop) {
                if constexpr (std::is_void_v<R>) {
                    std::invoke(Body, self..., std::move(p)..., stop...);
                    return NoneType{};
                } else {
                    return std::invoke(Body, self..., std::move(p)..., stop...);
                }
            };
            using Args = typename SignatureOf<Body>::Args;
            if constexpr (Params<Args>::interruptible) {
                Interrupt stop(&python_signals_pending, nullptr);
                return invoke(stop);
            } else {
                return invoke();
            }
        },
        params);
}

}  // namespace rozude::py
