// src/expr/dim.cpp — dimensions of expression values and their display.
#include "expr/dim.hpp"

#include "expr/error.hpp"
#include "text/text.hpp"

namespace expr {

std::string ExprError::to_text() const { return text::fmt("column {}: {}", column, message); }

// The arguments are wider than the fields so that the range check comes before the narrowing: a
// length power of 100 is kept, while 101 or -101 gives nothing.
std::optional<Dim> Dim::from_powers(long long length, long long angle) {
    if (length < -max_power || length > max_power || angle < -max_power || angle > max_power) return std::nullopt;
    return Dim{static_cast<std::int8_t>(length), static_cast<std::int8_t>(angle)};
}

std::string Dim::name_of(long long length, long long angle) {
    // Only the common powers have a noun; the rest are spelled out, so (0, -1) reads "angle^-1"
    // and (2, 1) reads "length^2 angle^1".
    if (length == 0) {
        if (angle == 0) return "a number";
        if (angle == 1) return "an angle";
        return text::fmt("angle^{}", angle);
    }
    if (angle == 0) {
        if (length == 1) return "a length";
        if (length == 2) return "an area";
        if (length == -1) return "an inverse length";
        return text::fmt("length^{}", length);
    }
    return text::fmt("length^{} angle^{}", length, angle);
}

std::string Dim::name() const { return name_of(length, angle); }

bool compatible(const std::optional<Dim>& a, const std::optional<Dim>& b) {
    if (!a || !b) return true;
    return a->length == b->length && (a->angle == b->angle || a->angle == 0 || b->angle == 0);
}

std::optional<Dim> merge(std::initializer_list<std::optional<Dim>> dims) {
    std::optional<Dim> out;
    for (const auto& d : dims) {
        if (!d) continue;
        // The first present dimension gives the length, and its own angle is taken by the line
        // below in the same pass. Later lengths are not compared: merging (1, 0) with (2, 1) gives
        // (1, 1).
        if (!out) {
            out = Dim{d->length, 0};
        }
        if (out->angle == 0 && d->angle != 0) out->angle = d->angle;
    }
    return out;
}

}  // namespace expr
