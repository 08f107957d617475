// src/backend/choice.cpp — parsing and printing the choice of a direct solver.
#include "backend/choice.hpp"

#include "text/text.hpp"

namespace backend {

error::Result<void> check_name(std::string_view name) {
    // The loop never runs for an empty name, so that case must be refused here.
    bool ok = !name.empty();
    for (char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) {
            ok = false;
            break;
        }
    }
    if (!ok)
        return error::invalid(
            "backend", text::fmt("a backend's name is lower-case letters, digits, '-' and '_', got {:?}", name));
    return {};
}

error::Result<Choice> Choice::parse(std::string_view text) {
    // Comes before the keyword tests, so "Auto" is an error for its capital A and never becomes a
    // Named choice.
    TAV_TRY_VOID(check_name(text));
    if (text == "auto") return automatic();
    // Own keeps name_ empty, so the result equals own() under the defaulted comparison, which also
    // compares names.
    if (text == "tavrinel") return own();
    return Choice(Kind::Named, std::string(text));
}

std::string Choice::to_text() const {
    switch (kind_) {
        case Kind::Auto: return "auto";
        case Kind::Own: return "tavrinel";
        case Kind::Named: return name_;
    }
    // The switch returns for all three kinds; this return covers the path after it.
    return name_;
}

}  // namespace backend
