// src/fdtd/media.hpp — dispersive media: per-pole polarization currents
// advanced by a second-order auxiliary-differential-equation recursion, and
// the correction of E at each dispersive entry once per step.
//
// With E_upd the ordinary update of an entry,
//   E^(n+1) = E_upd + w·(κ·E^(n−1) − ½·Σ_p ((1 + α_p)·J_p^n + ξ_p·J_p^(n−1)))
//   J_p^(n+1) = α_p·J_p^n + ξ_p·J_p^(n−1) + γ_p·(E^(n+1) − E^(n−1))/(2·dt)
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "fdtd/kernel/stencil.hpp"

namespace fdtd::media {

struct Pole {
    double alpha = 0;   // weight of the current at step n
    double xi = 0;      // weight of the current at step n − 1
    double gamma = 0;   // weight of the centred time derivative of E
};

// An entry: an E component and the cell's array index.
struct Entry {
    unsigned component = 0;
    std::size_t cell = 0;
};

// Entries start … start + count − 1 of a group: E component `component` at
// the consecutive cells cell … cell + count − 1.
struct Run {
    std::size_t cell = 0;
    std::size_t start = 0;
    std::uint32_t count = 0;
    std::uint32_t component = 0;
};

// E components at cells that share one list of poles, held as runs of
// consecutive cells (the entries in order, run after run, each run's start
// the sum of the counts before it). Per-entry arrays share the entry index;
// the current arrays are entry-major (entry i owns i·P … i·P + P − 1).
struct Group {
    std::vector<Run> runs;
    std::vector<double> weights;
    std::vector<Pole> poles;
    std::vector<double> previous;           // E one step back
    std::vector<double> snapshot;           // E at the start of the current E update
    std::vector<double> currents;           // J at step n, N·P
    std::vector<double> previous_currents;  // J at step n − 1, N·P
    double coupling = 0;                    // κ

    // Appends the entry (component c, cell m): to the last run when it
    // continues it.
    void add(unsigned c, std::size_t m);
    // The number of entries the runs place.
    std::size_t positioned() const { return runs.empty() ? 0 : runs.back().start + runs.back().count; }
    // The number of entries the update processes: the smallest of the
    // positioned entries, the per-entry lengths and the number of whole
    // pole blocks of the current arrays.
    std::size_t entries() const;
    // Takes E at every entry into the snapshot (the start of an E update).
    void take_snapshot(const Vec3& e);
    // Calls f(i, component, cell) for the entries i of [first, end) in order.
    template <class F>
    void for_entries(std::size_t first, std::size_t end, F&& f) const;
};

struct Media {
    std::vector<Group> groups;

    // Corrects E at every entry of every group, groups in order.
    void update(Vec3& e, double dt);
    // Every group's snapshot.
    void take_snapshots(const Vec3& e);
};

// Dispersive media stepped inside the tiled kernel, one grid row (y, z) at
// a time: the row's entries take their snapshot just before the row's E
// update and their correction right after it (after its slabs and
// injections), so that a batch of several steps finds the media of a tile
// in cache with its fields. Each entry gets the inputs that
// `Media::update` gives it between steps, by the same arithmetic: the same
// bits. Step q of a batch (counted from its first) finds the arrays in the
// roles that q rotations give them; `finish` puts them in their places.
class RowSteps {
public:
    // None when the media cannot be stepped by rows: a group whose per-entry
    // arrays are not those of its positioned entries (its currents P per
    // entry), or two entries (of one group or of two) that share a value.
    // Rows are (y + ny·z), nx cells each.
    static std::optional<RowSteps> make(Media& media, const Vec3& e, std::size_t nx, std::size_t rows);
    // Whether row r holds entries.
    bool holds(std::size_t r) const { return from_[r] < from_[r + 1]; }
    // Before row r's E update at step q of the batch: its entries' E values
    // into the snapshot.
    void before(std::size_t r, std::size_t q, const Vec3& e) const;
    // After it: the correction of its entries' E values and their currents.
    void after(std::size_t r, std::size_t q, Vec3& e, double dt) const;
    // After a whole batch of k steps: the arrays in their places.
    void finish(std::size_t k) const;

private:
    // Entries start … start + count − 1 of group `group`: E component
    // `component` at cells cell … cell + count − 1 of one row.
    struct Piece {
        std::size_t start = 0;
        std::size_t cell = 0;
        std::uint32_t count = 0;
        std::uint32_t component = 0;
        std::uint32_t group = 0;
    };
    Media* media_ = nullptr;
    std::vector<std::size_t> from_;   // row r's pieces: pieces_[from_[r] … from_[r + 1])
    std::vector<Piece> pieces_;
};

template <class F>
void Group::for_entries(std::size_t first, std::size_t end, F&& f) const {
    if (first >= end) return;
    // The run holding `first`: the last whose start is not after it.
    auto r = std::upper_bound(runs.begin(), runs.end(), first, [](std::size_t i, const Run& x) { return i < x.start; });
    if (r == runs.begin()) return;
    for (--r; r != runs.end() && r->start < end; ++r) {
        const std::size_t a = std::max(first, r->start), b = std::min<std::size_t>(end, r->start + r->count);
        for (std::size_t i = a; i < b; ++i) f(i, static_cast<unsigned>(r->component), r->cell + (i - r->start));
    }
}

// ---- lossless Lorentz media
//
// A medium ε(ω) = ε∞ + Σ_p Δε_p·ω_p²/(ω_p² − ω²) (ω in rad/µm, c = 1) steps
// as one group whose poles carry its strengths: α_p = 2 − ω_p²dt², ξ_p = −1,
// γ_p = Δε_p·ω_p²dt², κ = Σγ_p/(4dt). An entry of the group stands for
// ε∞ = a and the medium's dispersive part scaled by s: it takes the E
// factors masks = 2a/D and e_coefficients = 2dt/D and the weight w = 2dt·s/D,
// D = 2a + s·Σγ_p/2 (the centred update of a·∂E/∂t = ∇×H − s·ΣJ_p with
// J_p'' + ω_p²J_p = Δε_p·ω_p²·∂E/∂t; the currents scale with s, so the
// weight carries it).
//
// The recursion is exact for the permittivity
//   a + s·Σ_p Δε_p·ω_p²·cos²(ωdt/2)/(ω_p² − Ω²),   Ω = (2/dt)·sin(ωdt/2),
// which the fits below match: the stepped medium then has the fitted index
// at every sample, time discretisation included. It is lossless, and stable
// at any time step the vacuum grid takes when a ≥ 1, s·Δε_p ≥ 0 and
// ω_p·dt < 2.

// The stepped response of a pole of unit strength at resonance ω₀:
// ω₀²·cos²(ωdt/2)/(ω₀² − Ω²).
double stepped_response(double resonance, double omega, double dt);

// A medium's poles and their fit.
struct LorentzFit {
    double eps_inf = 1;
    std::vector<std::pair<double, double>> poles;  // (ω_p rad/µm, Δε_p)
    double index_error = 0;                        // the worst |√ε_fit − √ε| over the samples

    // Σ_p Δε_p·(stepped response of pole p) at ω.
    double dispersive(double omega, double dt) const;
};

// The fit of one or two lossless poles to a medium's samples (ε at the
// angular frequencies ω, at least three, strictly increasing): a pole above
// the band (ω_p ≥ 1.5·ω_max, a dispersion that bends upward, as a
// material's below its gap), one below it (ω_p ≤ ω_min/1.5, one whose index
// saturates, as a guided mode's does), or one of each; never so close that
// the band rings them, and ω_p·dt ≤ 1. The candidate of the smallest worst
// index error with ε∞ ≥ 1 and every Δε_p ≥ 0; none when no candidate is
// passive and stable.
std::optional<LorentzFit> fit_lorentz(std::span<const double> omegas, std::span<const double> eps, double dt);

// The group of a fitted medium, with no entries yet.
Group lorentz_group(const LorentzFit& fit, double dt);
// Adds the E value (component c, cell m) to `g` with ε∞ = a and its
// dispersive part scaled by s (a ≥ 1, s ≥ 0), writing its E factors into
// masks and e_coefficients.
void add_entry(Group& g, Vec3& masks, Vec3& e_coefficients, unsigned c, std::size_t m, double a, double s, double dt);
// Bytes the media hold per entry with P poles (its position, weight,
// previous and snapshot, two currents per pole): a position counts as an
// entry, more than a run takes per entry but for runs shorter than two.
constexpr std::size_t bytes_per_entry(std::size_t poles) {
    return sizeof(Entry) + 3 * sizeof(double) + 2 * poles * sizeof(double);
}

}  // namespace fdtd::media
