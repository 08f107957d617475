// src/facade/modes.cpp — slab and vector modes for the programmatic surface.
#include "facade/modes.hpp"

#include <algorithm>
#include <cmath>
#include <new>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "mode/slab.hpp"
#include "mode/vector/modes.hpp"
#include "reclaim/reclaim.hpp"
#include "sparse/kernels.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace facade {

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

error::Result<void> check_wavelength(double wavelength_um) {
    TAV_TRY(w, units::Wavelength::um(wavelength_um));
    return {};
}

// The same for a complex number, as a + bi.
std::string short_complex(std::complex<double> z) {
    return text::fmt("{}{}{}i", text::brief(z.real()), std::signbit(z.imag()) ? "-" : "+",
                     text::brief(std::fabs(z.imag())));
}

// Steps between nodes, in wavelengths, that the operator can be formed at.
constexpr double kShortestStep = 1e-6, kLongestStep = 1e4;
// How far above the section's highest index a shift may look.
constexpr double kIndexReach = 100;
// The sizes of a permittivity that the operator can be formed at: it
// multiplies permittivities together, and a square beyond about 1e±154
// (the root of a double's range) overflows or falls below its normal
// numbers, which the factorization then meets as a zero pivot.
constexpr double kSmallestPermittivity = 1e-150, kLargestPermittivity = 1e150;
// The same for the PML's strength: inside a layer the stretch multiplies the
// steps by up to 1 + i·strength, and the operator divides by their products.
constexpr double kStrongestPml = 1e150;

// Refuses input the solver can only fail on, naming the value and where it
// is: a permittivity of 0, of a size whose square a double can't hold, or
// of both signs (the operator divides by it and the shifted iteration can't
// settle), steps between nodes absurdly short or
// long against the wavelength, a PML too strong to form the operator at, and
// a shift that is not positive or lies far above every index.
error::Result<void> check_solvable(const CrossSection& s, double wavelength_um, std::optional<double> near_index) {
    const std::size_t cx = s.x_um.size() - 1;
    auto cell = [&](std::size_t k) {
        const std::size_t i = k % cx, j = k / cx;
        return text::fmt("the cell at x = {} to {} um, y = {} to {} um (row {}, column {})", text::brief(s.x_um[i]),
                         text::brief(s.x_um[i + 1]), text::brief(s.y_um[j]), text::brief(s.y_um[j + 1]), j, i);
    };
    std::optional<std::size_t> positive, negative;
    double highest = 1;
    for (std::size_t k = 0; k < s.permittivity.size(); ++k) {
        const std::complex<double> e = s.permittivity[k];
        if (e == std::complex<double>(0, 0))
            return error::invalid("cross-section", text::fmt("the permittivity is 0 in {}: the operator divides by it",
                                                             cell(k)));
        if (const double size = std::abs(e); !(size >= kSmallestPermittivity && size <= kLargestPermittivity))
            return error::invalid("cross-section",
                                  text::fmt("the permittivity {} in {} is outside the {} to {} in size that the "
                                            "operator can be formed at",
                                            short_complex(e), cell(k), text::brief(kSmallestPermittivity),
                                            text::brief(kLargestPermittivity)));
        if (e.real() > 0 && !positive) positive = k;
        if (e.real() < 0 && !negative) negative = k;
        if (e.real() > 0) highest = std::max(highest, std::sqrt(e.real()));
    }
    if (positive && negative)
        return error::invalid("cross-section",
                              text::fmt("the permittivity changes sign, {} in {} and {} in {}: the solver needs one "
                                        "sign of its real part throughout",
                                        text::complex(s.permittivity[*positive]), cell(*positive),
                                        text::complex(s.permittivity[*negative]), cell(*negative)));
    for (const auto& [nodes, axis] : {std::pair{&s.x_um, "x"}, std::pair{&s.y_um, "y"}})
        for (std::size_t k = 0; k + 1 < nodes->size(); ++k) {
            const double step = ((*nodes)[k + 1] - (*nodes)[k]) / wavelength_um;
            if (!(step >= kShortestStep && step <= kLongestStep))
                return error::invalid(
                    "cross-section",
                    text::fmt("the step from {} = {} to {} um is {} wavelengths of {} um, outside the {} to {} "
                              "wavelengths that the operator can be formed at",
                              axis, text::brief((*nodes)[k]), text::brief((*nodes)[k + 1]), text::brief(step),
                              text::brief(wavelength_um), text::brief(kShortestStep), text::brief(kLongestStep)));
        }
    const bool has_pml = std::any_of(s.pml_um.begin(), s.pml_um.end(), [](double t) { return t > 0; });
    if (has_pml && s.pml_strength > kStrongestPml)
        return error::invalid("PML", text::fmt("pml_strength {} is more than the {} that the operator can be formed "
                                               "at: the stretch multiplies the steps inside the layers by it; a "
                                               "strength of order 1 to 10 absorbs",
                                               text::brief(s.pml_strength), text::brief(kStrongestPml)));
    // The search looks near the index's square: -1 would look near 1, and 0
    // at the evanescent end.
    if (near_index && std::isfinite(*near_index) && !(*near_index > 0))
        return error::invalid("mode search",
                              text::fmt("near_index must be a positive effective index, got {}", *near_index));
    if (near_index && std::isfinite(*near_index) && std::fabs(*near_index) > kIndexReach * highest)
        return error::invalid("mode search",
                              text::fmt("near_index {} is more than {} times the section's highest index, {}: no "
                                        "mode lies near it",
                                        text::brief(*near_index), text::brief(kIndexReach), text::brief(highest)));
    return {};
}

// What the caller's language makes of each mode returned, beside its two
// lists of values: a dictionary of five entries (the polarization's text,
// the order, the index) and two arrays, each with its capsule owning the
// values: under a kilobyte a mode, counted as one.
constexpr std::uint64_t returned_bytes_per_mode = 1024;

// The bytes a slab's modes need with their profiles at `positions`
// positions and what the call returns of them: the largest count past 2^64.
std::uint64_t slab_bytes(std::uint64_t count, std::size_t positions) {
    const auto per_mode = checked::add<std::uint64_t>(
        sizeof(mode::slab::SlabMode) + sizeof(SlabMode) + returned_bytes_per_mode,
        checked::mul<std::uint64_t>(positions, 16).value_or(UINT64_MAX));
    return per_mode ? checked::mul<std::uint64_t>(count, *per_mode).value_or(UINT64_MAX) : UINT64_MAX;
}

// Refuses a slab that guides more modes than one call solves, or whose
// profiles need more values or memory than it gives, from the count alone.
error::Result<void> bound_slab_modes(const mode::slab::Slab& slab, mode::Polarization p, double wavelength_um,
                                     std::size_t positions) {
    const std::uint64_t count = slab.mode_count(p, wavelength_um);
    const auto values = checked::mul<std::uint64_t>(count, positions);
    const std::uint64_t bytes = slab_bytes(count, positions);
    const std::uint64_t machine = checked::physical_memory();
    std::string limit;
    if (count > max_slab_modes)
        limit = text::fmt("the {} modes that one call solves", max_slab_modes);
    else if (!values || *values > max_slab_values)
        limit = text::fmt("the {} profile values of one call", max_slab_values);
    else if (!checked::room_for(bytes, machine))
        limit = text::fmt("this machine's {}", text::bytes(machine));
    else
        return {};
    const std::string modes = count == UINT64_MAX ? std::string("more than 2^64") : text::fmt("{}", count);
    return error::invalid(
        "slab", text::fmt("it guides {} {} modes at {} um: with their profiles at {} positions they need {}, more "
                          "than {}; take a thinner core, a longer wavelength or a smaller index step",
                          modes, p == mode::Polarization::Te ? "TE" : "TM", text::brief(wavelength_um), positions,
                          text::bytes_or_more(bytes), limit));
}

}  // namespace

error::Result<void> check_slab_positions(std::size_t count) {
    if (count > max_slab_positions)
        return error::invalid("slab", text::fmt("{} positions are more than the {} that one call evaluates profiles at",
                                                count, max_slab_positions));
    return {};
}

error::Result<std::vector<SlabMode>> slab_modes(std::string_view polarization, std::span<const double> x_um,
                                                double below, double core, double above, double thickness_um,
                                                double wavelength_um) {
    return halt::unstopped(slab_modes_until(polarization, x_um, below, core, above, thickness_um, wavelength_um, {}));
}

halt::Outcome<std::vector<SlabMode>> slab_modes_until(std::string_view polarization, std::span<const double> x_um,
                                                      double below, double core, double above, double thickness_um,
                                                      double wavelength_um, const halt::Ask& until) {
    const std::string word = lower_ascii(polarization);
    mode::Polarization p;
    if (word == "te")
        p = mode::Polarization::Te;
    else if (word == "tm")
        p = mode::Polarization::Tm;
    else
        return error::invalid("polarization", text::fmt("is \"te\" or \"tm\", not {:?}", polarization));
    TAV_TRY(slab, mode::slab::Slab::make(below, core, above, thickness_um));
    TAV_TRY_VOID(check_wavelength(wavelength_um));
    TAV_TRY_VOID(check_slab_positions(x_um.size()));
    TAV_TRY_VOID(bound_slab_modes(*slab, p, wavelength_um, x_um.size()));
    try {
        // The roots first, asking as they are sought; then the profiles.
        TAV_TRY(roots, slab->modes_until(p, wavelength_um, until));
        std::vector<SlabMode> out;
        out.reserve(roots->size());
        // Positions copied and profile values evaluated, asking every
        // `slab_poll_values` of them.
        halt::LocalMeter evaluated(until, static_cast<double>(slab_poll_values));
        // A stop answers at once: the profiles made so far (hundreds of MB,
        // a tenth of a second to hand back) are freed after the answer.
        const auto stopped = [&out](SlabMode& s) {
            reclaim::release_later([&s]() noexcept { return std::move(s); });
            reclaim::release_later([&out]() noexcept { return std::move(out); });
            return halt::stopped;
        };
        for (const mode::slab::SlabMode& m : *roots) {
            SlabMode s{std::string(word), m.order, m.effective_index, {}, {}};
            // The positions are copied in pieces, asking between them: ten
            // million of them take tens of milliseconds.
            s.x_um.reserve(x_um.size());
            for (std::size_t i = 0; i < x_um.size();) {
                // Up to the next question, so that the pieces ask where a
                // value at a time would.
                const auto counted = static_cast<std::size_t>(evaluated.total());
                const std::size_t end = std::min(x_um.size(), i + (slab_poll_values - counted % slab_poll_values));
                s.x_um.insert(s.x_um.end(), x_um.begin() + static_cast<std::ptrdiff_t>(i),
                              x_um.begin() + static_cast<std::ptrdiff_t>(end));
                const bool stop_now = evaluated.add(end - i);
                i = end;
                if (stop_now) return stopped(s);
            }
            s.field.reserve(x_um.size());
            for (double x : x_um) {
                s.field.push_back(m.profile(x));
                if (evaluated.add(1)) return stopped(s);
            }
            out.push_back(std::move(s));
        }
        return out;
    } catch (const std::bad_alloc&) {
        const std::uint64_t count = slab->mode_count(p, wavelength_um);
        return error::invalid("slab", text::fmt("the profiles at {} positions do not fit in memory: with its {} modes "
                                                "they need about {}",
                                                x_um.size(), count, text::bytes_or_more(slab_bytes(count, x_um.size()))));
    }
}

error::Result<void> check_section_nodes(std::size_t count) {
    if (count > max_section_nodes)
        return error::invalid("cross-section",
                              text::fmt("{} nodes along an axis are more than {}", count, max_section_nodes));
    return {};
}

error::Result<void> check_section_cells(std::size_t nx_nodes, std::size_t ny_nodes) {
    const checked::MemoryRoom room = checked::memory_room();
    const auto nodes = checked::mul<std::uint64_t>(nx_nodes, ny_nodes);
    const std::uint64_t bytes =
        nodes ? checked::mul<std::uint64_t>(*nodes, 36 * 32 + sizeof(std::complex<double>)).value_or(UINT64_MAX)
              : UINT64_MAX;
    if (checked::room_for(bytes, room.bytes)) return {};
    return error::invalid("cross-section",
                          text::fmt("a section of {} × {} nodes needs {} for its permittivity and operator alone, "
                                    "more than {}",
                                    nx_nodes, ny_nodes,
                                    text::bytes_or_more(bytes),
                                    checked::room_words(room, text::bytes(room.bytes))));
}

CrossSection CrossSection::make(std::vector<double> x_um, std::vector<double> y_um,
                                std::vector<std::complex<double>> permittivity) {
    CrossSection s;
    s.x_um = std::move(x_um);
    s.y_um = std::move(y_um);
    s.permittivity = std::move(permittivity);
    return s;
}

error::Result<mode::vector::CrossSection> CrossSection::build() const {
    namespace mv = mode::vector;
    const std::size_t cx = x_um.empty() ? 0 : x_um.size() - 1;
    const std::size_t cy = y_um.empty() ? 0 : y_um.size() - 1;
    std::size_t cells = 0;
    const bool fits = !__builtin_mul_overflow(cx, cy, &cells);
    if (!fits || permittivity.size() != cells)
        return error::invalid("cross-section", text::fmt("needs one permittivity per cell, ny × nx = {} × {}, got {}", cy,
                                                         cx, permittivity.size()));
    try {
        std::vector<mv::Permittivity> tensors;
        tensors.reserve(cells);
        for (std::size_t i = 0; i < cx; ++i)
            for (std::size_t j = 0; j < cy; ++j) tensors.push_back(mv::Permittivity::isotropic(permittivity[j * cx + i]));
        TAV_TRY(section, mv::CrossSection::make(x_um, y_um, std::move(tensors)));
        std::array<mv::Wall, 4> walls{};
        for (std::size_t e = 0; e < 4; ++e) {
            const std::string word = lower_ascii(boundaries[e]);
            if (word == "zero")
                walls[e] = mv::Wall::Zero;
            else if (word == "electric")
                walls[e] = mv::Wall::Electric;
            else if (word == "magnetic")
                walls[e] = mv::Wall::Magnetic;
            else
                return error::invalid("boundary", text::fmt("is \"zero\", \"electric\" or \"magnetic\", not {:?}", boundaries[e]));
        }
        TAV_TRY(walled, mv::CrossSection::with_boundaries(std::move(*section), walls));
        return mv::CrossSection::with_pml(std::move(*walled), pml_um[0], pml_um[1], pml_um[2], pml_um[3], pml_strength);
    } catch (const std::bad_alloc&) {
        return error::invalid("cross-section",
                              text::fmt("a section of {} × {} cells does not fit in memory: its permittivity tensors "
                                        "alone need {}",
                                        cy, cx,
                                        text::bytes_or_more(checked::mul<std::uint64_t>(cells, sizeof(mv::Permittivity))
                                                   .value_or(UINT64_MAX))));
    }
}

halt::Outcome<std::vector<VectorMode>> vector_modes(const CrossSection& section, double wavelength_um,
                                                    std::size_t count, std::optional<double> near_index,
                                                    const run::Stop& stop) {
    return vector_modes_until(section, wavelength_um, count, near_index, stop.ask());
}

halt::Outcome<std::vector<VectorMode>> vector_modes_until(const CrossSection& section, double wavelength_um,
                                                          std::size_t count, std::optional<double> near_index,
                                                          const halt::Ask& until) {
    TAV_TRY(built, section.build());
    TAV_TRY_VOID(check_wavelength(wavelength_um));
    TAV_TRY_VOID(check_solvable(section, wavelength_um, near_index));
    const mode::vector::CrossSection& s = *built;
    const sparse::kernels::CallingThreadBlas on_this_thread;
    TAV_TRY(found, mode::vector::modes_until(s, count, near_index, until, wavelength_um));
    try {
        const std::size_t cx = s.nx() - 1, cy = s.ny() - 1;
        std::vector<VectorMode> out;
        out.reserve(found->size());
        for (const mode::vector::VectorMode& m : *found) {
            if (until()) return halt::stopped;
            TAV_TRY(f, m.fields(s));
            VectorMode v;
            v.effective_index = m.effective_index();
            v.te_fraction = m.te_fraction();
            v.x_um = std::move(f->x);
            v.y_um = std::move(f->y);
            for (auto* list : {&v.ex, &v.ey, &v.ez, &v.hx, &v.hy, &v.hz}) list->resize(cx * cy);
            // Row by row along y: the solver's cells run x-major.
            for (std::size_t j = 0; j < cy; ++j)
                for (std::size_t i = 0; i < cx; ++i) {
                    const std::size_t from = i * cy + j, to = j * cx + i;
                    v.ex[to] = f->e[from][0];
                    v.ey[to] = f->e[from][1];
                    v.ez[to] = f->e[from][2];
                    v.hx[to] = f->h[from][0];
                    v.hy[to] = f->h[from][1];
                    v.hz[to] = f->h[from][2];
                }
            out.push_back(std::move(v));
        }
        return out;
    } catch (const std::bad_alloc&) {
        // Six components a cell and the nodes of each mode.
        const std::size_t cells = (s.nx() - 1) * (s.ny() - 1);
        const auto each = checked::add<std::uint64_t>(
            checked::product<std::uint64_t>(cells, 6, sizeof(std::complex<double>)).value_or(UINT64_MAX),
            (s.nx() + s.ny()) * sizeof(double));
        return error::invalid("cross-section",
                              text::fmt("the fields of {} modes do not fit in memory: they need {}", found->size(),
                                        text::bytes_or_more(each ? checked::mul<std::uint64_t>(found->size(), *each)
                                                          .value_or(UINT64_MAX)
                                                    : UINT64_MAX)));
    }
}

}  // namespace facade
