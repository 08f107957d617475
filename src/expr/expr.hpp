// src/expr/expr.hpp — the expression language of job files: numbers with
// units, arithmetic on named parameters, functions and conditional values,
// with dimension checking, compiled to a stack program.
#pragma once

#include "expr/dim.hpp"          // IWYU pragma: export
#include "expr/error.hpp"        // IWYU pragma: export
#include "expr/parameters.hpp"   // IWYU pragma: export
#include "expr/parse/expr.hpp"   // IWYU pragma: export
#include "expr/parse/lex.hpp"    // IWYU pragma: export
#include "expr/scope.hpp"        // IWYU pragma: export
#include "expr/special.hpp"      // IWYU pragma: export
