// src/error/try.hpp — passing a failure on to the caller.
//
// A function returning a `std::expected` reads as its steps:
//     TAV_TRY(job, source.load());   // `job` holds the result; on failure
//                                    // its error is returned from here
//     TAV_TRY_VOID(job::check(*job));
// The enclosing function's result must take the step's error type.
#pragma once

#include <expected>
#include <utility>

namespace error {

// What a step that did not give its value passes on to its caller: the
// error of a `std::expected`, or the error or stop of a `halt::Outcome`
// (which hands it out as `passed()`).
template <class R>
auto pass_on(R&& step) {
    if constexpr (requires { std::move(step).passed(); })
        return std::move(step).passed();
    else
        return std::unexpected(std::move(step.error()));
}

}  // namespace error

// Declares `name` = the result of the expression and, when it holds no
// value, returns its error (or, for an outcome, its stop) from the
// enclosing function; `*name` is then the value.
#define TAV_TRY(name, ...)     \
    auto name = (__VA_ARGS__); \
    if (!name) [[unlikely]]    \
    return ::error::pass_on(::std::move(name))

// Returns the error (or the stop) of the expression's result from the
// enclosing function, if it holds one; the value, if any, is dropped.
#define TAV_TRY_VOID(...)                                                        \
    do {                                                                         \
        if (auto tav_step_ = (__VA_ARGS__); !tav_step_) [[unlikely]]             \
            return ::error::pass_on(::std::move(tav_step_));                     \
    } while (0)
