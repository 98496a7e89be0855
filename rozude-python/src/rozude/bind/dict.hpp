// Dictionary results. Dict: one that a body fills entry by entry, in the order its keys must have;
// each value is converted when it is added (any kind with a ToPy), the first failure is kept as the
// pending Python exception and the result becomes that error. DictLayout: records that become
// dicts of one fixed set of keys, made by the thousand from one template.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "rozude/bind/convert.hpp"
#include "rozude/bind/ref.hpp"

namespace rozude::py {

class Dict {
public:
    template <class V>
    Dict& add(std::string_view key, V value) {
        if (failed_) return *this;
        if (!dict_) dict_ = Ref::steal(PyDict_New());
        Ref name = Ref::steal(
            PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
        Ref item = Ref::steal(dict_ && name ? ToPy<V>::convert(std::move(value)) : nullptr);
        failed_ = !item || PyDict_SetItem(dict_.get(), name.get(), item.get()) < 0;
        return *this;
    }

    // The dictionary (empty if nothing was added), or nullptr with the first failure pending.
    PyObject* release() {
        if (failed_) return nullptr;
        if (!dict_) return PyDict_New();
        return dict_.release();
    }

private:
    Ref dict_;
    bool failed_ = false;
};

template <>
struct ToPy<Dict> {
    static PyObject* convert(Dict v) { return v.release(); }
};

// ---- records as dicts of fixed keys ------------------------------------------------------------

// A key of a record's dict, with the text value it has in every dict when that never changes.
struct DictKey {
    const char* name;
    const char* fixed = nullptr;
};

// Stands, among a record's values, for the value of a key that has a fixed one.
struct Fixed {};
inline constexpr Fixed fixed{};

// Specialised for each record type that becomes a dict of fixed keys:
//   template <> struct DictLayout<Record> {
//       static constexpr DictKey keys[] = {{"R"}, {"Regime", "surrogate"}, ...};
//       static auto values(const Record& r) { return std::tuple{r.r_m, fixed, ...}; }
//   };
// with one value per key, in key order (`fixed` exactly where the key has a fixed value).
template <class T>
struct DictLayout;

// Makes the template: the keys interned (their hashes kept), each holding its fixed text or None.
// On failure returns false with the error set and leaves `names` and `dict` as they were.
bool build_dict_template(std::span<const DictKey> keys, std::span<PyObject*> names,
                         PyObject*& dict);

// What a copy of `dict` takes (PyDict_Copy of a dict whose keys are all set copies its table of
// keys whole): the dict object with the collector's header, and the table.
std::uint64_t dict_copy_bytes(PyObject* dict);

// The dicts of one layout, each a copy of a template made on first use: copying a dict of the
// same keys is one table copy, and setting a value under a key already present replaces it
// without hashing or resizing. The template and its keys are owned for the life of the process
// and never released: they outlive every module object that could use them.
template <std::size_t N>
class DictTemplate {
public:
    explicit constexpr DictTemplate(const DictKey (&keys)[N]) : keys_(keys) {}

    // A new dict with one value per key in key order (`fixed` where the template's stays), or
    // nullptr with the error set.
    template <class... V>
    PyObject* make(const V&... values) {
        static_assert(sizeof...(V) == N, "one value per key");
        if (!built()) return nullptr;
        Ref dict = Ref::steal(PyDict_Copy(dict_));
        if (!dict) return nullptr;
        std::size_t key = 0;
        const bool set = (set_value(dict.get(), key++, values) && ...);
        return set ? dict.release() : nullptr;
    }

    // What one copy takes: its dict object and its table of keys (the values aside), or 0 with the
    // error set when the template cannot be made.
    std::uint64_t copy_bytes() {
        if (!built()) return 0;
        if (copy_bytes_ == 0) copy_bytes_ = dict_copy_bytes(dict_);
        return copy_bytes_;
    }

private:
    bool built() { return dict_ != nullptr || build_dict_template(keys_, names_, dict_); }

    template <class V>
    bool set_value(PyObject* dict, std::size_t key, const V& value) const {
        if constexpr (std::is_same_v<V, Fixed>) {
            return true;
        } else {
            Ref item = Ref::steal(ToPy<V>::convert(value));
            return item && PyDict_SetItem(dict, names_[key], item.get()) == 0;
        }
    }

    const DictKey (&keys_)[N];
    std::array<PyObject*, N> names_{};
    PyObject* dict_ = nullptr;
    std::uint64_t copy_bytes_ = 0;
};

template <class T>
concept DictRecord = requires(const T& record) {
    DictLayout<T>::keys;
    DictLayout<T>::values(record);
};

// True when a layout's values mark exactly its keys with a fixed value.
template <DictRecord T>
consteval bool fixed_where_keys_are() {
    using Values = decltype(DictLayout<T>::values(std::declval<const T&>()));
    constexpr std::size_t n = std::size(DictLayout<T>::keys);
    if (std::tuple_size_v<Values> != n) return false;
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::is_same_v<std::remove_cvref_t<std::tuple_element_t<I, Values>>, Fixed> ==
                 (DictLayout<T>::keys[I].fixed != nullptr)) &&
                ...);
    }
    (std::make_index_sequence<n>{});
}

// The dicts of one layout share one template, made on first use.
template <DictRecord T>
DictTemplate<std::size(DictLayout<T>::keys)>& dict_template() {
    static DictTemplate<std::size(DictLayout<T>::keys)> dicts(DictLayout<T>::keys);
    return dicts;
}

// A dict copied from its template: the dict, its table of keys, and its values' objects.
template <DictRecord T>
struct ItemBytes<T> {
    static std::uint64_t of() {
        using Values = decltype(DictLayout<T>::values(std::declval<const T&>()));
        const std::uint64_t copy = dict_template<T>().copy_bytes();
        if (copy == 0) PyErr_Clear();  // the list's making reports it
        return copy + []<std::size_t... I>(std::index_sequence<I...>) {
            return (ItemBytes<std::remove_cvref_t<std::tuple_element_t<I, Values>>>::of() + ... +
                    0);
        }
        (std::make_index_sequence<std::tuple_size_v<Values>>{});
    }
    static std::string kind() { return "dicts"; }
};

template <DictRecord T>
struct ToPy<T> {
    static_assert(fixed_where_keys_are<T>(), "a record's values give `fixed` exactly for the keys "
                                             "with a fixed value, one value per key");

    static PyObject* convert(const T& record) {
        auto& dicts = dict_template<T>();
        return std::apply([&](const auto&... values) { return dicts.make(values...); },
                          DictLayout<T>::values(record));
    }
};

}  // namespace rozude::py
