// src/halt/outcome.hpp — what work that can be stopped answers.
//
// Three answers: the value, an error, or stopped. A stopped call is not an
// error (it hands out nothing, and its caller says why it stopped), and it is
// not a value either: `*outcome` reaches the value only, and TAV_TRY passes
// an error and a stop on to the caller alike:
//     TAV_TRY(pairs, eigen::krylov_schur(..., stopped));   // returns here on
//                                                          // an error or a stop
//     use(*pairs);
// A function that can't be stopped (it was given an empty ask) reads the
// value with `halt::unstopped`.
#pragma once

#include <expected>
#include <optional>
#include <type_traits>
#include <utility>

#include "error/error.hpp"
#include "error/try.hpp"

namespace halt {

// The stopped answer: `return halt::stopped;`.
struct Stopped {
    explicit constexpr Stopped() = default;
};
inline constexpr Stopped stopped{};

template <class T, class E = error::Error>
class Outcome;

// What an outcome that holds no value passes on: its error, or the stop. It
// becomes an outcome of any type with the same error type.
template <class E = error::Error>
class Passed {
public:
    explicit Passed(std::optional<E> failure) : failure_(std::move(failure)) {}
    bool stopped() const { return !failure_; }
    const std::optional<E>& failure() const& { return failure_; }
    std::optional<E>&& failure() && { return std::move(failure_); }

private:
    std::optional<E> failure_;
};

// `E` is the error type: `error::Error`, or the own error of a layer that
// reports failures in its own terms (a reader's place in the text, a
// factorization's memory verdict).
template <class T, class E>
class [[nodiscard]] Outcome {
public:
    using value_type = T;
    using error_type = E;

    template <class U = T>
        requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Outcome>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Stopped>) &&
                 (!std::is_same_v<std::remove_cvref_t<U>, Passed<E>>)
    Outcome(U&& value) : r_(std::in_place, std::in_place, std::forward<U>(value)) {}
    Outcome(Stopped) : r_(std::in_place, std::nullopt) {}
    template <class F>
    Outcome(std::unexpected<F> failure) : r_(std::unexpect, std::move(failure.error())) {}
    Outcome(Passed<E> passed) : r_(std::in_place, std::nullopt) {
        if (passed.failure()) r_ = std::unexpected(*std::move(passed).failure());
    }
    // A result that can't be stopped: its value or its error.
    template <class U>
        requires std::is_constructible_v<T, U&&>
    Outcome(std::expected<U, E>&& r)
        : r_(r ? decltype(r_)(std::in_place, std::in_place, std::move(*r))
               : decltype(r_)(std::unexpect, std::move(r.error()))) {}

    // Holds the value.
    bool done() const { return r_.has_value() && r_->has_value(); }
    explicit operator bool() const { return done(); }
    bool stopped() const { return r_.has_value() && !r_->has_value(); }
    bool failed() const { return !r_.has_value(); }

    // The error; only when failed().
    const E& error() const& { return r_.error(); }
    E&& error() && { return std::move(r_.error()); }

    // The value; only when done().
    T& operator*() & { return **r_; }
    const T& operator*() const& { return **r_; }
    T&& operator*() && { return std::move(**r_); }
    T* operator->() { return &**r_; }
    const T* operator->() const { return &**r_; }

    // The error or the stop, to pass on; only when not done().
    Passed<E> passed() && {
        if (failed()) return Passed<E>(std::move(r_.error()));
        return Passed<E>(std::nullopt);
    }

private:
    std::expected<std::optional<T>, E> r_;
};

template <class E>
class [[nodiscard]] Outcome<void, E> {
public:
    using value_type = void;
    using error_type = E;

    // Done.
    Outcome() = default;
    Outcome(Stopped) : r_(false) {}
    template <class F>
    Outcome(std::unexpected<F> failure) : r_(std::unexpect, std::move(failure.error())) {}
    Outcome(Passed<E> passed) : r_(false) {
        if (passed.failure()) r_ = std::unexpected(*std::move(passed).failure());
    }
    Outcome(std::expected<void, E>&& r) {
        if (!r) r_ = std::unexpected(std::move(r.error()));
    }

    bool done() const { return r_.has_value() && *r_; }
    explicit operator bool() const { return done(); }
    bool stopped() const { return r_.has_value() && !*r_; }
    bool failed() const { return !r_.has_value(); }
    const E& error() const& { return r_.error(); }
    E&& error() && { return std::move(r_.error()); }
    Passed<E> passed() && {
        if (failed()) return Passed<E>(std::move(r_.error()));
        return Passed<E>(std::nullopt);
    }

private:
    std::expected<bool, E> r_{true};
};

// The error of a failed outcome, to return where only an error can go (a
// `Result`, or an outcome of another type), as work whose stop ends it
// without an error does:
//     if (done.failed()) return halt::failure_of(std::move(done));
//     return {};
template <class T, class E>
std::unexpected<E> failure_of(Outcome<T, E>&& outcome) {
    TAV_ASSERT(outcome.failed(), "only a failed outcome has a failure to pass on");
    return std::unexpected(std::move(outcome).error());
}

// The value or the error of work that was given an empty ask, which never
// stops: a stop here is a fault of the program.
template <class T, class E>
std::expected<T, E> unstopped(Outcome<T, E>&& outcome) {
    TAV_ASSERT(!outcome.stopped(), "work that can't be stopped answered stopped");
    if (outcome.failed()) return std::unexpected(std::move(outcome).error());
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*outcome);
}

}  // namespace halt
