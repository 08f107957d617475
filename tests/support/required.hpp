// The value of a result that a test cannot go on without.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "halt/outcome.hpp"

namespace test_support {

// Thrown by `required` to end the test; GoogleTest catches it.
struct Missing : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reports a failed result at the caller's line and ends the test.
template <class E>
[[noreturn]] void missing(const E& error, std::source_location where) {
    std::string why;
    if constexpr (requires { error.to_text(); }) why = error.to_text();
    ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "a required result failed: " << why;
    throw Missing("a required result failed");
}

// The value of `r`. A failed result is a fatal failure of the test, like
// an ASSERT: it is reported at the caller's line with the error's text and
// the test ends there, never reading a value that is not there (helpers
// that return a value cannot ASSERT themselves).
template <class T, class E>
T required(std::expected<T, E> r, std::source_location where = std::source_location::current()) {
    if (!r) missing(r.error(), where);
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The value of an outcome the same way: a stop, which hands out no value
// either, ends the test too.
template <class T, class E>
T required(halt::Outcome<T, E> r, std::source_location where = std::source_location::current()) {
    if (r.failed()) missing(r.error(), where);
    if (r.stopped()) {
        ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << "a required result was stopped";
        throw Missing("a required result was stopped");
    }
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace test_support
