// src/expr/parameters.hpp — the parameter table of a job.
//
// Named expressions that may use each other, kept in a scope after the seven
// built-in coordinates, ordered by their dependencies (ties in definition
// order), compiled once and evaluated in that order. `with` makes a copy in
// which one parameter is fixed to a value and everything is evaluated again,
// one per point of a parameter sweep.
//
// A table is a plain value. Its definitions, scope and order never change
// after `make` and are shared between copies; each copy owns its overrides
// and values, so a copy costs two small allocations.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expr/dim.hpp"
#include "expr/parse/expr.hpp"
#include "expr/scope.hpp"

namespace expr {

struct ParameterError {
    // The parameter the error is about; empty for a dependency cycle.
    std::string name;
    std::string message;

    bool operator==(const ParameterError&) const = default;
};

class Parameters {
public:
    struct Definition {
        std::uint32_t slot;
        std::string text;
        parse::Expr expression;
    };
    struct Override {
        std::uint32_t slot;
        double value;
    };

    // A table without definitions: the built-in coordinates, all 0.
    static Parameters none();
    // Defines, orders, parses and evaluates the definitions (name, expression
    // text), given in definition order.
    static std::expected<Parameters, ParameterError> make(
        std::span<const std::pair<std::string, std::string>> definitions);

    // Recomputes every value in evaluation order; overridden parameters take
    // their fixed values.
    std::expected<void, ParameterError> evaluate();
    // A copy in which parameter `name` is fixed to `value` (in its own units:
    // µm for lengths, radians for angles) and everything is evaluated again.
    std::expected<Parameters, ParameterError> with(std::string_view name, double value) const;
    // A defined parameter's dimension (itself absent for a literal zero);
    // nothing for a built-in coordinate or an unknown name.
    std::optional<std::optional<Dim>> dim(std::string_view name) const;

    const Scope& scope() const { return table_->scope; }
    const std::vector<Definition>& definitions() const { return table_->definitions; }
    // Indices into `definitions`, in evaluation order.
    const std::vector<std::uint32_t>& order() const { return table_->order; }
    const std::vector<Override>& overrides() const { return overrides_; }
    // The current value of every slot of `scope`; the coordinates stay 0.
    const std::vector<double>& values() const { return values_; }

private:
    struct Table {
        Scope scope;
        std::vector<Definition> definitions;
        std::vector<std::uint32_t> order;
    };
    explicit Parameters(std::shared_ptr<const Table> table);

    std::shared_ptr<const Table> table_;
    std::vector<Override> overrides_;
    std::vector<double> values_;
};

}  // namespace expr
