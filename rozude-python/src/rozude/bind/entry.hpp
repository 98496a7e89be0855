// Entry stubs generated from table rows. A row names an entry, its body, the exception class for
// the body's errors and the parameters; the stub matches arguments, borrows the object (shared
// when the body takes `const T&`, exclusive for `T&`), converts each argument in order, calls
// the body, releases the borrow and converts the result or raises the error. Every stub runs
// inside `guarded`, so no C++ exception reaches the interpreter.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rozude/bind/api.hpp"
#include "rozude/bind/args.hpp"
#include "rozude/bind/body.hpp"
#include "rozude/bind/class_def.hpp"
#include "rozude/bind/convert.hpp"
#include "rozude/bind/dict.hpp"
#include "rozude/bind/error.hpp"
#include "rozude/bind/fixed_string.hpp"
#include "rozude/bind/numpy.hpp"

namespace rozude::py {

// ---- finishing ----------------------------------------------------------------------------

inline constexpr auto to_python = [](auto&& value) -> PyObject* {
    using V = decltype(value);
    return ToPy<std::remove_cvref_t<V>>::convert(std::forward<V>(value));
};

// Turns a body's outcome into the entry's result: `make` builds the object from a value; an
// error is raised with the row's exception class.
template <ExceptionClass Raises, class Outcome, class Make>
PyObject* finish(Outcome&& outcome, Make&& make) {
    using O = std::remove_cvref_t<Outcome>;
    if constexpr (is_result<O>) {
        static_assert(Raises != NoError, "a body that can fail needs its row's exception class");
        if (!outcome) return raise_error(Raises, outcome.error());
        if constexpr (std::is_same_v<O, Result<void>>)
            return make(NoneType{});
        else
            return make(std::forward<Outcome>(outcome).value());
    } else {
        static_assert(Raises == NoError, "the row names an exception class for a body that "
                                         "cannot fail");
        return make(std::forward<Outcome>(outcome));
    }
}

inline PyObject* borrow_conflict(bool exclusive) {
    PyErr_SetString(PyExc_RuntimeError, exclusive ? kAlreadyBorrowed : kAlreadyMutablyBorrowed);
    return nullptr;
}

// "PyTomography.reconstruct": a member's entry name.
template <class T, FixedString Member>
consteval auto member_name() {
    return concat<Class<T>::name, ".", Member>();
}

template <class Stub>
PyCFunction as_cfunction(Stub stub) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stub));
}

// ---- module functions and static methods ----------------------------------------------------

template <FixedString Entry, auto Body, ExceptionClass Raises, FixedString... Names>
struct FreeEntry {
    using P = Params<typename SignatureOf<Body>::Args>;
    using Args = ArgDescription<Entry, P, Names...>;

    static PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        return guarded(Entry.c_str(), [&]() -> PyObject* {
            typename P::Slots slots{};
            if (!match_fastcall(Args::spec, args, nargs, kwnames, slots.data())) return nullptr;
            typename P::Storage params{};
            if (!Args::convert(slots.data(), params)) return nullptr;
            return finish<Raises>(call_body<Body>(params), to_python);
        });
    }

    static PyObject* noargs(PyObject*, PyObject*) noexcept {
        return guarded(Entry.c_str(), [] {
            typename P::Storage params{};
            return finish<Raises>(call_body<Body>(params), to_python);
        });
    }
};

template <FixedString Name, auto Body, ExceptionClass Raises, FixedString... Names>
ApiEntry function(const char* doc) {
    using E = FreeEntry<Name, Body, Raises, Names...>;
    std::string text = text_signature_doc(Name.c_str(), parameter_list(false, E::Args::shown), doc);
    ApiEntry entry{Name.c_str(), nullptr, {}};
    if constexpr (sizeof...(Names) == 0)
        entry.function = method_row(Name.c_str(), as_cfunction(&E::noargs),
                                    METH_NOARGS | METH_STATIC, std::move(text));
    else
        entry.function = method_row(Name.c_str(), as_cfunction(&E::fastcall),
                                    METH_FASTCALL | METH_KEYWORDS | METH_STATIC, std::move(text));
    return entry;
}
template <FixedString Name, auto Body, FixedString... Names>
ApiEntry function(const char* doc) {
    return function<Name, Body, NoError, Names...>(doc);
}

// Reached through the class; receives no object.
template <class T, FixedString Name, auto Body, ExceptionClass Raises, FixedString... Names>
MethodRow static_method(const char* doc) {
    using E = FreeEntry<member_name<T, Name>(), Body, Raises, Names...>;
    return method_row(Name.c_str(), as_cfunction(&E::fastcall),
                      METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                      text_signature_doc(Name.c_str(), parameter_list(false, E::Args::shown), doc));
}
template <class T, FixedString Name, auto Body, FixedString... Names>
MethodRow static_method(const char* doc) {
    return static_method<T, Name, Body, NoError, Names...>(doc);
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

// The value a body's outcome holds when it succeeds.
template <class O>
struct OutcomeValue {
    using type = O;
};
template <class V>
struct OutcomeValue<Result<V>> {
    using type = V;
};

template <class T, FixedString Entry, auto Body, ExceptionClass Raises, FixedString... Names>
struct MethodEntry {
    using Split = SelfSplit<typename SignatureOf<Body>::Args>;
    static_assert(std::is_same_v<typename Split::Payload, T>,
                  "a method body takes the payload of its row's class first");
    using P = Params<typename Split::Rest>;
    using Args = ArgDescription<Entry, P, Names...>;
    using Outcome =
        decltype(call_body<Body>(std::declval<typename P::Storage&>(), std::declval<T&>()));
    using Value = typename OutcomeValue<Outcome>::type;
    // A body that changes its object and answers with a record (a solve's result, a step's
    // metrics): the record's instance is charged before the body runs, so that a call that has
    // changed its object is never refused for the object that reports it.
    static constexpr bool record_charged_first = Split::exclusive && BoundClass<Value>;

    static PyObject* run(PyObject* self, PyObject* const* slots) {
        auto* inst = as_instance<T>(self);
        std::optional<Outcome> outcome;
        PyTypeObject* record = nullptr;
        {
            BorrowGuard<Split::exclusive> guard(inst->borrow);
            if (!guard.held()) return borrow_conflict(Split::exclusive);
            typename P::Storage params{};
            if (!Args::convert(slots, params)) return nullptr;
            if constexpr (record_charged_first) {
                record = class_type<Value>();
                if (record == nullptr || !charge_instance(record)) return nullptr;
            }
            outcome.emplace(call_body<Body>(params, inst->value));
        }
        if constexpr (record_charged_first) {
            return finish<Raises>(std::move(*outcome), [record](Value&& value) {
                return allocate_instance(record, std::move(value));
            });
        } else {
            return finish<Raises>(std::move(*outcome), to_python);
        }
    }

    static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        return guarded(Entry.c_str(), [&]() -> PyObject* {
            typename P::Slots slots{};
            if (!match_fastcall(Args::spec, args, nargs, kwnames, slots.data())) return nullptr;
            return run(self, slots.data());
        });
    }

    static PyObject* noargs(PyObject* self, PyObject*) noexcept {
        return guarded(Entry.c_str(), [self] { return run(self, nullptr); });
    }
};

template <class T, FixedString Name, auto Body, ExceptionClass Raises, FixedString... Names>
MethodRow method(const char* doc) {
    using E = MethodEntry<T, member_name<T, Name>(), Body, Raises, Names...>;
    std::string text = text_signature_doc(Name.c_str(), parameter_list(true, E::Args::shown), doc);
    if constexpr (sizeof...(Names) == 0)
        return method_row(Name.c_str(), as_cfunction(&E::noargs), METH_NOARGS, std::move(text));
    else
        return method_row(Name.c_str(), as_cfunction(&E::fastcall), METH_FASTCALL | METH_KEYWORDS,
                          std::move(text));
}
template <class T, FixedString Name, auto Body, FixedString... Names>
MethodRow method(const char* doc) {
    return method<T, Name, Body, NoError, Names...>(doc);
}

// ---- constructors ---------------------------------------------------------------------------

template <class T, auto Body, ExceptionClass Raises, FixedString... Names>
struct ConstructorEntry {
    static constexpr auto entry = member_name<T, "__new__">();
    using R = typename SignatureOf<Body>::Return;
    static_assert(std::is_same_v<R, T> || std::is_same_v<R, Result<T>>,
                  "a constructor body returns its class's payload");
    using P = Params<typename SignatureOf<Body>::Args>;
    using Args = ArgDescription<entry, P, Names...>;

    static PyObject* tp_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
        return guarded(Class<T>::name.c_str(), [&]() -> PyObject* {
            typename P::Slots slots{};
            if (!match_tuple(Args::spec, args, kwargs, slots.data())) return nullptr;
            typename P::Storage params{};
            if (!Args::convert(slots.data(), params)) return nullptr;
            auto adopt = [type](T&& value) {
                return allocate_charged_instance(type, std::move(value));
            };
            return finish<Raises>(call_body<Body>(params), adopt);
        });
    }
};

template <class T, auto Body, ExceptionClass Raises, FixedString... Names>
ConstructorRow constructor() {
    using E = ConstructorEntry<T, Body, Raises, Names...>;
    return {&E::tp_new, parameter_list(false, E::Args::shown)};
}
template <class T, auto Body, FixedString... Names>
ConstructorRow constructor() {
    return constructor<T, Body, NoError, Names...>();
}

// ---- special methods and accessors ------------------------------------------------------------

// __repr__, __int__ and read accessors: `Fn(const T&)` (a function, a member function or a data
// member) under a shared borrow, its result converted before the borrow ends.
template <class T, auto Fn>
PyObject* read_under_shared_borrow(PyObject* self) {
    auto* inst = as_instance<T>(self);
    BorrowGuard<false> guard(inst->borrow);
    if (!guard.held()) return borrow_conflict(false);
    return finish<NoError>(std::invoke(Fn, std::as_const(inst->value)), to_python);
}

template <class T, FixedString Slot, auto Fn>
PyObject* unary_slot(PyObject* self) noexcept {
    static constexpr auto entry = member_name<T, Slot>();
    return guarded(entry.c_str(), [self] { return read_under_shared_borrow<T, Fn>(self); });
}

template <class T, FixedString Field, auto Fn>
PyObject* getter_slot(PyObject* self, void*) noexcept {
    static constexpr auto entry = member_name<T, Field>();
    return guarded(entry.c_str(), [self] { return read_under_shared_borrow<T, Fn>(self); });
}

// Write accessor of a field: convert first (note with the field name), then borrow
// exclusively and store. Deleting is refused.
template <class T, FixedString Field, auto Member>
int setter_slot(PyObject* self, PyObject* value, void*) noexcept {
    static constexpr auto entry = member_name<T, Field>();
    return guarded(entry.c_str(), [&]() -> int {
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
    });
}

template <class T, auto Fn>
reprfunc repr() {
    return &unary_slot<T, "__repr__", Fn>;
}

template <class T, auto Fn>
unaryfunc to_int() {
    return &unary_slot<T, "__int__", Fn>;
}

template <class T, T Value>
PyObject* member_instance() {
    static PyObject* member = nullptr;  // kept for the life of the process, like the type
    if (member == nullptr) {
        PyTypeObject* type = registration_type<T>();
        if (type == nullptr) return nullptr;
        member = allocate_instance(type, T{Value});
        if (member == nullptr) return nullptr;
    }
    return Py_NewRef(member);
}

// A class attribute that is an instance of the class itself holding `Value` (a member of an
// enumeration): made once, when the class is first built, and kept, so that identity is the
// members' equality.
template <class T, FixedString Name, T Value>
ClassAttribute class_member() {
    return {Name.c_str(), &member_instance<T, Value>};
}

// A read-only attribute computed by `Fn(const T&)` or read from a data member.
template <class T, FixedString Name, auto Fn>
PyGetSetDef readonly() {
    return {Name.c_str(), &getter_slot<T, Name, Fn>, nullptr, nullptr, nullptr};
}

// A read-write field.
template <class T, FixedString Name, auto Member>
PyGetSetDef readwrite() {
    return {Name.c_str(), &getter_slot<T, Name, Member>, &setter_slot<T, Name, Member>, nullptr,
            nullptr};
}

}  // namespace rozude::py
