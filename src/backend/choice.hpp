// src/backend/choice.hpp — the user's choice of a direct solver.
//
// "auto" lets the automatic choice decide, "tavrinel" is the own multifrontal
// backend, any other valid name picks a registered backend by name. A
// backend name is non-empty and only holds a-z, 0-9, '-' and '_'.
#pragma once

#include <string>
#include <string_view>

#include "error/error.hpp"

namespace backend {

// Refuses a name that is empty or holds anything but a-z, 0-9, '-' and '_'.
error::Result<void> check_name(std::string_view name);

class Choice {
public:
    enum class Kind { Auto, Own, Named };

    static Choice automatic() { return Choice(Kind::Auto, {}); }
    static Choice own() { return Choice(Kind::Own, {}); }
    // "auto", "tavrinel" or a backend name; the name rule is checked first.
    static error::Result<Choice> parse(std::string_view text);

    Kind kind() const { return kind_; }
    // The name of a `Named` choice (empty otherwise).
    const std::string& name() const { return name_; }
    // "auto", "tavrinel" or the name.
    std::string to_text() const;
    bool operator==(const Choice&) const = default;

private:
    Choice(Kind k, std::string name) : kind_(k), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
};

}  // namespace backend
