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

// Declares `name` = the result of the expression and, when it holds an
// error, returns that error from the enclosing function; `*name` is then
// the value.
#define TAV_TRY(name, ...)       \
    auto name = (__VA_ARGS__);   \
    if (!name) [[unlikely]]      \
    return ::std::unexpected(::std::move(name.error()))

// Returns the error of the expression's result from the enclosing function,
// if it holds one; the value, if any, is dropped.
#define TAV_TRY_VOID(...)                                                        \
    do {                                                                         \
        if (auto tav_step_ = (__VA_ARGS__); !tav_step_) [[unlikely]]             \
            return ::std::unexpected(::std::move(tav_step_.error()));            \
    } while (0)
