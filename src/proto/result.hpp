#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// Carries an error value into a Result without naming the value type.
template <class E>
struct Err {
    E error;
};

template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return {std::forward<E>(e)};
}

// A value or an error. Errors travel as values inside the library; only the
// Python boundary turns them into exceptions.
template <class T, class E>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const E& error() const { return std::get<1>(v_); }
    E& error() { return std::get<1>(v_); }

private:
    std::variant<T, E> v_;
};

// Success or an error, for operations that produce nothing.
template <class E>
class [[nodiscard]] Status {
public:
    Status() = default;
    template <class G>
    Status(Err<G> e) : e_(std::move(e.error)) {}

    static Status success() { return Status(); }
    bool ok() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const E& error() const { return *e_; }

private:
    std::optional<E> e_;
};

}  // namespace corvane
