// A value-or-error result for fallible kernels: errors travel as values, never as exceptions.
// A caller passes a failure on in one line, whatever the value type on either side:
//     if (!flux) return flux.failure();
#pragma once

#include <type_traits>
#include <utility>
#include <variant>

namespace rozude {

template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
    return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(state_); }
    const E& error() const& { return std::get<1>(state_); }
    E&& error() && { return std::get<1>(std::move(state_)); }

    // The error, to be returned as the failure of an outcome of any value type.
    Unexpected<E> failure() const& { return {error()}; }
    Unexpected<E> failure() && { return {std::move(*this).error()}; }

private:
    std::variant<T, E> state_;
};

// Expected<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> error) : error_(std::move(error.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    const E& error() const& { return error_; }
    E&& error() && { return std::move(error_); }

    Unexpected<E> failure() const& { return {error_}; }
    Unexpected<E> failure() && { return {std::move(error_)}; }

private:
    E error_{};
    bool failed_ = false;
};

}  // namespace rozude
