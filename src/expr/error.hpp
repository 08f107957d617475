// src/expr/error.hpp — the error of the expression language.
//
// Every stage of the language (lexer, parser, compiler, evaluator) fails with
// an `ExprError`: a message and the 1-based column, counted in characters
// (Unicode scalar values, not bytes), of the place in the expression text it
// is about. Callers outside the language show it as "column {}: {}".
#pragma once

#include <cstdint>
#include <string>

namespace expr {

struct ExprError {
    // An English phrase in lower case without a final period.
    std::string message;
    // 1-based character position in the expression text.
    std::uint32_t column = 0;

    static ExprError at(std::uint32_t column, std::string message) {
        return ExprError{std::move(message), column};
    }
    // "column {}: {}" (column, message).
    std::string to_text() const;

    bool operator==(const ExprError&) const = default;
};

}  // namespace expr
