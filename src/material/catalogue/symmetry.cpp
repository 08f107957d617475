// src/material/catalogue/symmetry.cpp — tensor symmetry patterns by point group.
#include <array>

#include "material/catalogue/catalogue.hpp"
#include "text/text.hpp"

namespace material::catalogue::symmetry {
namespace {

// One pattern element written compactly: 0 zero, 'I' independent, or a
// reference ±(row·10 + col) to another element.
struct E {
    int code;  // 0: Zero, 1: Independent, otherwise ±(10·row + col)
};
constexpr E O{0}, I{1};
// The digits are a one-based row and column, and a minus sign negates the copied element: S(-22)
// means minus element 22. Rows start at 1, so a reference is at least 11 in size and can't be
// mistaken for the codes 0 and 1.
constexpr E S(int rc) { return E{rc}; }

Pattern expand(E e) {
    if (e.code == 0) return Pattern::Zero{};
    if (e.code == 1) return Pattern::Independent{};
    // The sign comes off before the digits are split, since / and % of a negative number would
    // give negative parts that wrap in uint8_t. For -22, a is 22, which gives row 2, column 2 and
    // sign -1.
    const int a = e.code < 0 ? -e.code : e.code;
    return Pattern::Same{static_cast<std::uint8_t>(a / 10), static_cast<std::uint8_t>(a % 10),
                         static_cast<std::int8_t>(e.code < 0 ? -1 : 1)};
}

template <std::size_t R, std::size_t C>
std::vector<std::vector<Pattern>> rows(const E (&m)[R][C]) {
    std::vector<std::vector<Pattern>> out(R);
    for (std::size_t r = 0; r < R; ++r)
        for (std::size_t c = 0; c < C; ++c) out[r].push_back(expand(m[r][c]));
    return out;
}

// d layout: rows x, y, z; columns 11, 22, 33, 23, 13, 12. The 3m forms take
// the mirror plane perpendicular to x.
constexpr E kD3m[3][6] = {{O, O, O, O, I, S(-22)}, {S(-22), I, O, S(15), O, O}, {I, S(31), I, O, O, O}};
constexpr E kD6mm[3][6] = {{O, O, O, O, I, O}, {O, O, O, S(15), O, O}, {I, S(31), I, O, O, O}};
constexpr E kD43m[3][6] = {{O, O, O, I, O, O}, {O, O, O, O, S(14), O}, {O, O, O, O, O, S(14)}};
// The empty initialiser sets each code to 0, which expand() turns into Zero.
constexpr E kDZero[3][6] = {};

// r layout: rows 11, 22, 33, 23, 13, 12; columns x, y, z.
constexpr E kR3m[6][3] = {{O, S(-22), I}, {O, I, S(13)}, {O, O, I}, {O, S(51), O}, {I, O, O}, {S(-22), O, O}};
constexpr E kR6mm[6][3] = {{O, O, I}, {O, O, S(13)}, {O, O, I}, {O, S(51), O}, {I, O, O}, {O, O, O}};
constexpr E kR43m[6][3] = {{O, O, O}, {O, O, O}, {O, O, O}, {I, O, O}, {O, S(41), O}, {O, O, S(41)}};
constexpr E kRZero[6][3] = {};

}  // namespace

std::string Pattern::debug() const {
    if (as<Zero>()) return "Zero";
    if (as<Independent>()) return "Independent";
    const auto* s = as<Same>();
    return text::fmt("Same {{ row: {}, col: {}, sign: {} }}", s->row, s->col, static_cast<int>(s->sign));
}

// Kind 0 selects the 3×6 d form and any other value the 6×3 r form. An unlisted group gives
// nullopt, not an all-zero pattern.
std::optional<std::vector<std::vector<Pattern>>> pattern(std::uint8_t kind, std::string_view group) {
    const bool d = kind == 0;
    if (group == "3m") return d ? rows(kD3m) : rows(kR3m);
    if (group == "6mm") return d ? rows(kD6mm) : rows(kR6mm);
    if (group == "-43m") return d ? rows(kD43m) : rows(kR43m);
    if (group == "m-3m" || group == "∞∞m") return d ? rows(kDZero) : rows(kRZero);
    return std::nullopt;
}

std::vector<std::vector<Cell>> cells(std::uint8_t kind, std::string_view group, std::span<const Given> values) {
    const auto p = pattern(kind, group);
    TAV_ASSERT(p.has_value(), "a point group the catalogue knows");
    for (const auto& v : values) {
        // The bounds are tested first because && stops there, before the one-based indices are
        // used to look into the pattern. For d in -43m, element 14 passes, while 25 is refused
        // because it is a reference to 14.
        const bool ok = v.row >= 1 && v.col >= 1 && v.row <= p->size() && v.col <= (*p)[0].size() &&
                        (*p)[v.row - 1][v.col - 1].as<Pattern::Independent>();
        if (!ok)
            error::invariant_failed(text::fmt("{}: element {}{} isn't independent", group, v.row, v.col), __FILE__,
                                    __LINE__);
    }
    std::vector<std::vector<Cell>> out(p->size());
    for (std::size_t r = 0; r < p->size(); ++r) {
        for (std::size_t c = 0; c < (*p)[r].size(); ++c) {
            const Pattern& e = (*p)[r][c];
            if (e.as<Pattern::Zero>()) {
                out[r].push_back(Cell::Zero{});
            } else if (const auto* s = e.as<Pattern::Same>()) {
                // A dependent cell carries the reference and its sign, not a copied number, so the
                // value stays in one place.
                out[r].push_back(Cell::Same{s->row, s->col, s->sign});
            } else {
                // The first match wins, so a second value for the same element would be ignored.
                // An independent element without a value becomes Unknown, which stays distinct
                // from a zero by symmetry.
                const Given* given = nullptr;
                for (const auto& v : values)
                    if (v.row == r + 1 && v.col == c + 1) {
                        given = &v;
                        break;
                    }
                out[r].push_back(given ? given->cell : Cell(Cell::Unknown{}));
            }
        }
    }
    return out;
}

}  // namespace material::catalogue::symmetry
