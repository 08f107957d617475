// src/job/guided.cpp — the words of the guided-mode test.
#include "job/guided.hpp"

#include "text/text.hpp"

namespace job::guided {

// Words the reasons why a port's window or mode fails the guided-mode test, and makes the last two
// comparisons of that test. `nothing_above` and `not_guided` return no text on a pass; `unguided`
// puts a reason into the full sentence.
std::string unguided(bool te, std::string_view where, std::string_view why) {
    return text::fmt("no {} mode is guided {}: {}", te ? "TE" : "TM", where, why);
}

std::string too_few_cells(std::string_view axis, std::string_view absorber) {
    return text::fmt("its window keeps fewer than 3 cells along {} clear of the {}", axis, absorber);
}

std::string clipped_note(std::string_view measure, double share) {
    return text::fmt("{} (share {})", measure, text::sci(share, 2));
}

std::optional<std::string> nothing_above(double edge_eps, double inside_eps) {
    // Strict, so a uniform window fails: 2.25 at the edge and inside gives a reason that quotes
    // the index 1.5, the root of 2.25.
    if (inside_eps > edge_eps) return std::nullopt;
    return text::fmt("nothing in its window has an index above the {:.4} at the window's edge", std::sqrt(edge_eps));
}

std::optional<std::string> not_guided(double wavelength_um, double index, double edge_eps, double share,
                                      std::string_view absorber) {
    // Both tests are negated so that a NaN fails them. The sign is checked apart because squaring
    // loses it: an index of -1.6 would give 2.56 and pass an edge of 2.25.
    if (!(index > 0 && index * index > edge_eps))
        return text::fmt("at {:.4} um its best mode has the index {:.4}, not above the {:.4} at the window's edge",
                         wavelength_um, index, std::sqrt(edge_eps));
    if (!(share < most_edge_share))
        return text::fmt("at {:.4} um its best mode (index {:.4}) keeps {:.2}% of its field next to the {} or the "
                         "window's edge: widen the window",
                         wavelength_um, index, 100 * share, absorber);
    return std::nullopt;
}

}  // namespace job::guided
