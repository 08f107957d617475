// src/expr/scope.cpp — the names an expression can read, and their checks.
#include "expr/scope.hpp"

#include <limits>

#include "error/error.hpp"
#include "expr/parse/names.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace expr {

// Builds the scope by appending the coordinates directly, because `define` would refuse them as
// reserved names. The order of the calls fixes their slots, x at 0 to j at 6, so the first name
// that `define` accepts afterwards gets slot 7.
Scope Scope::make() {
    Scope s;
    s.entries_.reserve(builtins);
    s.append("x", Dim::of_length());
    s.append("y", Dim::of_length());
    s.append("z", Dim::of_length());
    s.append("t", Dim::number());
    s.append("s", Dim::of_length());
    s.append("i", Dim::number());
    s.append("j", Dim::number());
    return s;
}

// Checks nothing itself: for a duplicate, `emplace` would keep the old slot while `entries_` still
// grew.
void Scope::append(std::string name, std::optional<Dim> dim) {
    const auto slot = static_cast<std::uint32_t>(entries_.size());
    // The index copies the name, so this must come before the move below.
    index_.emplace(name, slot);
    entries_.push_back(Entry{std::move(name), dim});
}

bool Scope::reserved(std::string_view name) {
    static constexpr std::string_view coordinates[] = {"x", "y", "z", "t", "s", "i", "j"};
    for (auto c : coordinates)
        if (name == c) return true;
    if (parse::find_unit(name) || parse::find_function(name)) return true;
    return name == "pi" || name == "if" || name == "piecewise";
}

namespace {

// Plain ranges keep the answer independent of the locale, unlike `std::isalpha`, and refuse every
// byte of a multi-byte UTF-8 character.
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::uint32_t, std::string> Scope::define(std::string_view name, std::optional<Dim> dim) {
    // The empty test comes first, so `name[0]` is read only when it exists.
    bool ok = !name.empty() && (ascii_letter(name[0]) || name[0] == '_');
    for (std::size_t k = 1; ok && k < name.size(); ++k)
        ok = ascii_letter(name[k]) || ascii_digit(name[k]) || name[k] == '_';
    if (!ok) {
        // A refused name may hold invalid UTF-8, hence the lossy conversion; later messages quote
        // names already known to be ASCII.
        return std::unexpected(text::fmt("{:?} isn't a name: a letter or _ followed by letters, digits and _",
                                         text::lossy_utf8(name)));
    }
    if (reserved(name))
        return std::unexpected(
            text::fmt("{:?} is the expression language's own (a function, unit, constant or coordinate)", name));
    if (find(name)) return std::unexpected(text::fmt("{:?} is defined twice", name));
    // Keeps the slot cast in `append` from truncating.
    TAV_ASSERT(entries_.size() < std::numeric_limits<std::uint32_t>::max(), "a scope holds at most 2^32 - 1 names");
    append(std::string(name), dim);
    return static_cast<std::uint32_t>(entries_.size() - 1);
}

std::optional<std::uint32_t> Scope::find(std::string_view name) const {
    // Names are unique, so the map's answer is the first match in slot order.
    auto it = index_.find(name);
    if (it == index_.end()) return std::nullopt;
    return it->second;
}

}  // namespace expr
