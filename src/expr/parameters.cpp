// src/expr/parameters.cpp — the parameter table of a job: reading, ordering and evaluating it.
#include "expr/parameters.hpp"

#include <cmath>
#include <functional>
#include <new>
#include <queue>

#include "error/try.hpp"
#include "expr/parse/lex.hpp"
#include "text/text.hpp"

namespace expr {

namespace {

// "a", "a and b", "a, b and c".
std::string listing(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) out += k + 1 == names.size() ? " and " : ", ";
        out += names[k];
    }
    return out;
}

using Definitions = std::span<const std::pair<std::string, std::string>>;
using Dependencies = std::vector<std::vector<std::uint32_t>>;

// Every name defined in `scope`, before any expression is read.
std::expected<void, ParameterError> define_names(Scope& scope, Definitions definitions) {
    // Definitions are entered in order, because the rest of the file takes definition k to sit in
    // slot `Scope::builtins + k`. The dimension stays absent until `make` has parsed the text.
    for (const auto& [name, text] : definitions) {
        auto slot = scope.define(name, std::nullopt);
        if (!slot) return std::unexpected(ParameterError{name, slot.error()});
    }
    return {};
}

// The definitions each text names, in token order, repeats kept. A text
// that does not lex has none; parsing reports it.
Dependencies dependencies(const Scope& scope, Definitions definitions) {
    auto index_of = [&](std::string_view name) -> std::optional<std::uint32_t> {
        auto slot = scope.find(name);
        // Unknown names and the built-in coordinates are not dependencies. The comparison must
        // come before the subtraction, which would wrap below zero for a coordinate's slot.
        if (!slot || *slot < Scope::builtins) return std::nullopt;
        return *slot - Scope::builtins;
    };
    Dependencies deps(definitions.size());
    for (std::size_t k = 0; k < definitions.size(); ++k) {
        // Tokens are enough here, and full parsing has to wait: it needs the dimensions of the
        // parameters used, and so the order that this list leads to.
        auto tokens = parse::lex(definitions[k].second);
        if (!tokens) continue;
        for (const auto& t : *tokens)
            if (t.kind == parse::TokenKind::Name)
                if (auto d = index_of(t.text)) deps[k].push_back(*d);
    }
    return deps;
}

// The error of definitions left unplaced by a cycle: walks from the first
// of them along the first unplaced dependency of each until a definition
// comes round again.
ParameterError cycle_error(Definitions definitions, const Dependencies& deps, const std::vector<bool>& placed) {
    const std::size_t n = definitions.size();
    std::vector<std::string_view> remaining;
    for (std::size_t k = 0; k < n; ++k)
        if (!placed[k]) remaining.push_back(definitions[k].first);
    // The search has no bound of its own, so at least one definition must be unplaced.
    // `evaluation_order` calls this only when its order came out shorter than the list.
    std::size_t at = 0;
    while (placed[at]) ++at;
    std::vector<std::size_t> path;
    // For each definition, its position in `path`, or -1 while the walk has not reached it.
    std::vector<std::ptrdiff_t> seen(n, -1);
    while (seen[at] < 0) {
        seen[at] = static_cast<std::ptrdiff_t>(path.size());
        path.push_back(at);
        // A definition is left unplaced only when it waits for another unplaced one, so the loop
        // below finds a next step. The walk must therefore come round within n steps.
        std::size_t next = at;
        for (auto d : deps[at]) {
            if (!placed[d]) {
                next = d;
                break;
            }
        }
        at = next;
    }
    std::string cycle;
    // Starting at the first visit of the repeated definition drops the steps that only led into
    // the loop. If a uses b, b uses c and c uses b, the path is a, b, c and the text is "b -> c ->
    // b".
    for (std::size_t k = static_cast<std::size_t>(seen[at]); k < path.size(); ++k) {
        cycle += definitions[path[k]].first;
        cycle += " -> ";
    }
    cycle += definitions[at].first;
    return ParameterError{"", text::fmt("the parameters {} use each other in a cycle: {}", listing(remaining), cycle)};
}

// The evaluation order: repeatedly the first definition, in definition
// order, whose dependencies other than itself are all placed. A min-heap of
// the ready ones gives the same order as scanning from the start each time.
std::expected<std::vector<std::uint32_t>, ParameterError> evaluation_order(Definitions definitions,
                                                                          const Dependencies& deps) {
    const std::size_t n = definitions.size();
    std::vector<std::size_t> waiting(n, 0);
    std::vector<std::vector<std::uint32_t>> users(n);
    std::vector<bool> names_itself(n, false);
    for (std::size_t k = 0; k < n; ++k) {
        for (auto d : deps[k]) {
            // A use of itself is not counted as waiting. Counted, the definition could never
            // become ready, and it would be reported as part of a cycle instead of by the message
            // below.
            if (d == k) {
                names_itself[k] = true;
            } else {
                // Repeats are entered on both sides: for "b + b" the user waits for 2 and stands
                // twice in the list of b, so placing b brings the count back to 0.
                users[d].push_back(static_cast<std::uint32_t>(k));
                ++waiting[k];
            }
        }
    }
    // The smallest index comes out first, which keeps ties in definition order. With a = c, b = 1,
    // c = 2, the heap starts with 1 and 2, and placing c releases a, so the order is 1, 2, 0.
    std::priority_queue<std::uint32_t, std::vector<std::uint32_t>, std::greater<>> ready;
    for (std::size_t k = 0; k < n; ++k)
        if (waiting[k] == 0) ready.push(static_cast<std::uint32_t>(k));
    std::vector<std::uint32_t> order;
    order.reserve(n);
    std::vector<bool> placed(n, false);
    while (!ready.empty()) {
        const std::uint32_t k = ready.top();
        ready.pop();
        if (names_itself[k]) {
            const auto& [name, text] = definitions[k];
            return std::unexpected(ParameterError{name, text::fmt("uses itself: {} = {}", name, text)});
        }
        placed[k] = true;
        order.push_back(k);
        for (auto u : users[k])
            if (--waiting[u] == 0) ready.push(u);
    }
    // Members of a cycle, and definitions that depend on one, never reach a count of 0 and so are
    // missing from the order.
    if (order.size() < n) return std::unexpected(cycle_error(definitions, deps, placed));
    return order;
}

}  // namespace

// `table_` is declared before `values_` and so is initialized first; the size is read through the
// member because the argument has been moved from by then.
Parameters::Parameters(std::shared_ptr<const Table> table)
    : table_(std::move(table)), values_(table_->scope.size(), 0.0) {}

Parameters Parameters::none() {
    // Built once and shared by every table without definitions; each such table still has its own
    // values.
    static const std::shared_ptr<const Table> empty =
        std::make_shared<const Table>(Table{Scope::make(), {}, {}});
    return Parameters(empty);
}

std::expected<Parameters, ParameterError> Parameters::make(
    std::span<const std::pair<std::string, std::string>> definitions) {
    if (definitions.empty()) return none();
    try {
        const std::size_t n = definitions.size();
        Scope scope = Scope::make();
        // All names must be in the scope before the dependencies are looked up, so that a text can
        // use a parameter defined after it.
        TAV_TRY_VOID(define_names(scope, definitions));
        const Dependencies deps = dependencies(scope, definitions);
        TAV_TRY(order, evaluation_order(definitions, deps));

        // Parse in evaluation order; each parameter's dimension is known to
        // those parsed after it.
        std::vector<std::optional<parse::Expr>> compiled(n);
        for (auto k : *order) {
            const auto& [name, text] = definitions[k];
            auto e = parse::Expr::parse(text, scope);
            if (!e) return std::unexpected(ParameterError{name, e.error().to_text()});
            // Until this line the entry's dimension is absent, which would fit everything. Setting
            // it before the next parse is what lets later expressions be checked against this one.
            scope.entries_[Scope::builtins + k].dim = e->dim();
            compiled[k] = std::move(*e);
        }

        // The table, then its values.
        auto table = std::make_shared<Table>(Table{std::move(scope), {}, std::move(*order)});
        table->definitions.reserve(n);
        for (std::size_t k = 0; k < n; ++k) {
            // The order holds each index once, so every `compiled[k]` was filled by the loop
            // above. Definitions are stored by index, not by evaluation order, because `order` and
            // the slots refer to them that way.
            table->definitions.push_back(Definition{static_cast<std::uint32_t>(Scope::builtins + k),
                                                    definitions[k].second, std::move(*compiled[k])});
        }
        Parameters p(std::move(table));
        // A table whose values can't be computed, for instance through a division by zero, is
        // refused here, so the caller never gets it.
        TAV_TRY_VOID(p.evaluate());
        return p;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ParameterError{"", "there isn't enough memory for the parameters"});
    } catch (const std::length_error&) {
        return std::unexpected(ParameterError{"", "there isn't enough memory for the parameters"});
    }
}

// Each result goes into `values_` at once, where the expressions after it in the order read it. On
// an error the values computed so far stay changed, which `with` keeps away from its source by
// working on a copy.
std::expected<void, ParameterError> Parameters::evaluate() {
    const Table& t = *table_;
    for (auto k : t.order) {
        const Definition& d = t.definitions[k];
        const Override* fixed = nullptr;
        for (const auto& o : overrides_)
            if (o.slot == d.slot) fixed = &o;
        // The expression of a fixed parameter isn't run at all, so an error it would give does not
        // appear while the override stands.
        if (fixed) {
            values_[d.slot] = fixed->value;
            continue;
        }
        auto v = d.expression.run(values_, true);
        if (!v) return std::unexpected(ParameterError{t.scope.entries()[d.slot].name, v.error().to_text()});
        values_[d.slot] = *v;
    }
    return {};
}

std::expected<Parameters, ParameterError> Parameters::with(std::string_view name, double value) const {
    auto slot = scope().find(name);
    if (!slot || *slot < Scope::builtins) return std::unexpected(ParameterError{std::string(name), "isn't a parameter"});
    // The evaluator reports a non-finite result only when the operands were finite, so an infinity
    // or NaN let in here would spread through the table without an error.
    if (!std::isfinite(value))
        return std::unexpected(ParameterError{std::string(name), text::fmt("can't be set to {}", value)});
    try {
        Parameters copy = *this;
        // Keeps at most one override per slot: fixing a to 1 and then to 2 leaves only 2.
        // Overrides of other parameters are carried along.
        std::erase_if(copy.overrides_, [&](const Override& o) { return o.slot == *slot; });
        copy.overrides_.push_back(Override{*slot, value});
        TAV_TRY_VOID(copy.evaluate());
        return copy;
    } catch (const std::bad_alloc&) {
        return std::unexpected(ParameterError{std::string(name), "there isn't enough memory for the parameters"});
    }
}

std::optional<std::optional<Dim>> Parameters::dim(std::string_view name) const {
    auto slot = scope().find(name);
    if (!slot || *slot < Scope::builtins) return std::nullopt;
    return scope().entries()[*slot].dim;
}

}  // namespace expr
