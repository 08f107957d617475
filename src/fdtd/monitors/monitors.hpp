// src/fdtd/monitors/monitors.hpp — running discrete Fourier transforms of the
// fields: plain transforms on a box, flux planes and mode monitors, their
// per-step recording (from the field arrays, or from the tiled kernel's
// capture buffer) and the read-out of one phasor.
//
// Every series accumulates Σ_n (F + i·G)(t_n)·e^(+i·2π·f·t_n)·dt over the
// completed steps n, with E sampled at n·dt and H at n·dt − dt/2; F is the
// field, G the Bloch twin's field (0 without a twin).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "fdfd/three/grid.hpp"
#include "fdfd/three/ports.hpp"
#include "fdtd/field.hpp"
#include "fdtd/kernel/blocked.hpp"
#include "fdtd/kernel/stencil.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "units/units.hpp"

namespace fdtd::monitors {

using fdfd::three::Axis;
using Cell = std::array<std::size_t, 3>;

// The length of the half-open range [lo, hi): max(0, hi − lo).
inline std::size_t extent(std::size_t lo, std::size_t hi) { return hi > lo ? hi - lo : 0; }

// Steps whose samples a transform of `frequencies` frequencies holds before
// it adds them to its sums: the sums are then streamed once per this many
// steps, each still adding its terms one step after the other (the same bits
// as adding them at once). From 64 frequencies on, the samples of
// `most_held_steps` steps take at most a quarter of the sums' memory, and
// streaming the sums is what costs.
inline constexpr std::size_t most_held_steps = 32;
constexpr std::size_t held_steps(std::size_t frequencies) { return frequencies >= 64 ? most_held_steps : 8; }

// The distance in samples between two held steps of a box of `volume`
// cells: the volume rounded up to an odd number of 64-byte lines. At a
// multiple of 4 KiB (a 96 × 96 plane is 18 of them) a cell's samples of
// every step would share a few sets of the first-level cache, and the fold,
// which reads them again for every block of frequencies, would miss there.
constexpr std::size_t held_pitch(std::size_t volume) { return ((volume + 7) / 8 | 1) * 8; }

// The accumulator of one field component on a half-open box of cells;
// values x fastest, then y, then z, with the frequency slowest. `held` keeps
// the box's samples of the steps not yet added (step b's at b·pitch()),
// `held_twin` the twin's (empty without a twin). With `planar` each row of
// the box at each frequency keeps its real parts and then its imaginary
// parts in the place of its values, so that a step's terms add to them
// without rearranging a vector; the sums are the same. `planar` changes
// only through `Dft::set_planar_until` and `Dft::planar_from_zero`.
struct Series {
    std::vector<Complex> values;
    std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
    Field field = Field::E;
    Axis component = Axis::X;
    std::vector<double> held;
    std::vector<double> held_twin;
    bool planar = false;

    // The box's cell count (0 for an empty or inverted box).
    std::size_t volume() const { return extent(x0, x1) * extent(y0, y1) * extent(z0, z1); }
    std::size_t pitch() const { return held_pitch(volume()); }
    bool holds(const Cell& c) const {
        return x0 <= c[0] && c[0] < x1 && y0 <= c[1] && c[1] < y1 && z0 <= c[2] && c[2] < z1;
    }
};

// One running transform: its frequencies (c/µm) and its series, with the
// phasors dt·e^(+i·2π·f·t) of the held steps (per step: E's frequencies,
// then H's).
struct Dft {
    std::vector<double> frequencies;
    std::vector<Series> series;
    std::size_t held = 0;
    std::vector<Complex> phasors;

    // The steps it holds at most: held_steps(frequencies.size()).
    std::size_t depth() const { return held_steps(frequencies.size()); }

    // The phasor of the first series of this field and component whose box
    // holds the cell, at frequency number k, held steps included; nothing
    // when none does. A k of the number of frequencies or more is an
    // assertion ("no frequency {}").
    std::optional<Complex> value(Field field, Axis component, const Cell& cell, std::size_t k) const;
    // Its parts: the first series of this field and component whose box
    // holds the cell (null when none does), and the phasor of a cell of
    // that series.
    const Series* find(Field field, Axis component, const Cell& cell) const;
    Complex value_at(const Series& series, const Cell& cell, std::size_t k) const;
    // Adds |value(field, component, (x0 + i, y, z), k)|² to out[i] for
    // every cell of the row x0 ≤ x < x1 that has a value, the same bits as
    // cell by cell; cells without one are left as they are. Reads the
    // row's sums in place (a field map reads millions of them).
    void add_norms(Field field, Axis component, std::size_t y, std::size_t z, std::size_t x0, std::size_t x1,
                   std::size_t k, double* out) const;
    // Whether every cell of that row part that has a value has a zero
    // phasor at k (so that `add_norms` adds +0 to each): the sums compared
    // in place, no norm taken (most of a map early in a run is zero).
    bool zero_row(Field field, Axis component, std::size_t y, std::size_t z, std::size_t x0, std::size_t x1,
                  std::size_t k) const;
    // Adds the held steps to the sums.
    void fold();
    // Folds, then puts every series' sums in the planar layout (true) or in
    // the plain one (false); the same sums either way. Readers of `values`
    // itself want the plain layout; `value` and the row readers take both.
    // Asks `until` (when set) before each batch of rows it moves
    // (`relayout_chunks_per_thread` chunks a thread); stopped once it answered true, the
    // transform then half moved and not to be read again.
    halt::Outcome<void> set_planar_until(bool planar, const halt::Ask& until);
    // Marks the series planar without moving a value: for a transform that
    // no step was added to yet, whose sums are all zero in either layout
    // (a large map is then not read through at set-up).
    void planar_from_zero();
    // The same, asking `until` (when set) between parts of about `terms`
    // terms (cells times frequencies times held steps), never after the
    // last part: the same sums, the same bits. Stopped once it has answered
    // true: the sums are then part folded, not to be read again.
    halt::Outcome<void> fold_until(const halt::Ask& until, std::uint64_t terms);

private:
    // The cells of that row part that have a value, by the first series
    // holding them: in_place(values, x, end) for a run [x, end) read in
    // place (values[c] the phasor of cell x + c), else cell(x, value).
    // Either returns false to end the walk, which then returns false.
    template <class InPlace, class OneCell>
    bool walk_row(Field field, Axis component, std::size_t y, std::size_t z, std::size_t x0, std::size_t x1,
                  std::size_t k, InPlace&& in_place, OneCell&& cell) const;
};

// Transforms of at most this many frequencies have the tiled kernel add a
// batch's steps to their sums as it steps (a capture and a copy would cost
// more than their sums); more frequencies hold the steps first, so that
// their sums stream once per held_steps(f) steps rather than every step.
inline constexpr std::size_t direct_frequencies = 2;

// The bytes a transform of `series` boxes of `volume` cells at `frequencies`
// frequencies holds (sums and held samples at their pitch, `twin` doubling
// the samples); nothing when the count overflows.
std::optional<std::uint64_t> transform_bytes(std::size_t series, std::size_t volume, std::size_t frequencies,
                                             bool twin);

// The box of one field component that the tiled kernel copies into its
// capture buffer at every step.
using Tap = kernel::blocked::Tap;

// A window (start, end) of node indices along a transverse axis; both ends
// included.
using Window = std::optional<std::pair<std::size_t, std::size_t>>;

// A plane normal to an axis, half a cell above `node`: H is recorded on that
// half-plane, E on the nodes `node` and `node + 1`. `first` lies along
// (normal + 1) mod 3, `second` along (normal + 2) mod 3; an open window is the
// whole axis.
struct FluxPlane {
    Window first;
    Window second;
    std::size_t node = 0;
    Axis normal = Axis::X;

    // Refuses a plane whose next node or windows leave the grid.
    error::Result<void> check(const std::array<std::size_t, 3>& counts) const;
    // The four series: E along t1 and t2 on [node, node + 2), H along t1 and
    // t2 on [node, node + 1), each with F zero values per cell.
    std::vector<Series> series(const std::array<std::size_t, 3>& counts, std::size_t frequencies) const;
    // ½·Re(E × H*)·n̂ integrated over the window at frequency number k, in the
    // units of the transform's sums.
    double flux(const fdfd::three::Grid3d& grid, const Dft& dft, std::size_t k) const;
};

// One plane of a flux monitor with its weight and transform.
struct FluxEntry {
    FluxPlane plane;
    double weight = 1.0;
    Dft dft;
};

struct Flux {
    std::vector<FluxEntry> entries;
};

// A mode projected at its plane: a copy of the mode, and where its group
// keeps the transform it reads (transform `dft` of the group, frequency `k`).
struct ModeMonitor {
    fdfd::three::ports::PortMode3d mode;
    std::size_t dft = 0;
    std::size_t k = 0;
};

// A group of mode monitors with one transform per plane their modes lie on,
// at all of those modes' frequencies (each frequency once), of what their
// projections read: E across the plane and the next (Ex, Ey, Ez on the
// plane, the two transverse components on the next) over the cells where a
// mode of that plane is nonzero, widened by one cell (the projection's
// reach). Cells outside read as zero: every term they enter is a product
// with a zero of the mode.
struct ModeGroup {
    std::vector<ModeMonitor> modes;
    std::vector<Dft> dfts;

    // The phasor of E along `component` at the cell for mode number m, zero
    // outside its transform's box.
    Complex value(std::size_t m, Axis component, const Cell& cell) const;
};

// The inclusive cell range along the plane's axes u, v (u = normal + 1,
// v = normal + 2) that a mode's projection reads: its nonzero cells widened
// by one, or the whole axis when they reach an end (a periodic axis wraps
// there) or the mode's lists do not fill its plane.
std::array<std::size_t, 4> projection_range(const fdfd::three::ports::PortMode3d& mode);

// The simulation's transforms, recorded in this order: `dfts`, the planes of
// every flux monitor, the transforms of every mode group.
struct Monitors {
    std::vector<Dft> dfts;
    std::vector<Flux> fluxes;
    std::vector<ModeGroup> modes;

    // Adds one step's terms to every series from the field arrays (E, H of
    // the simulation and, when given, of its Bloch twin).
    void record(const std::array<std::size_t, 3>& counts, const Vec3& e, const Vec3& h, const Vec3* twin_e,
                const Vec3* twin_h, double t_e, double t_h, double dt);
    // The taps of all series, in the recording order.
    std::vector<Tap> all() const;
    // Adds one step's terms from that step's capture slice (each series
    // consumes its box's values from the front of `slice`).
    void record_captured(std::span<const double>& slice, double t_e, double t_h, double dt);
    // The taps of a tiled batch of k steps from the simulation's step count
    // `steps`, in the recording order: transforms of a few frequencies fold
    // what they hold and get taps that add each step's terms to their sums
    // in the kernel (their phasors for the batch's steps made here); the
    // others get plain taps, whose captures `record_batch` takes.
    std::vector<Tap> batch_taps(std::size_t k, std::uint64_t steps, double dt);
    // Adds the terms of k steps at once from a tiled batch's captures, the
    // same sums as `record_captured` on each step's slice in turn: step s of
    // the batch (the simulation's step count `steps` + s + 1) has its slice
    // at capture[s·per_step], the captured boxes of `batch_taps` from
    // `first` on. Transforms without a twin only.
    void record_batch(std::span<const double> capture, std::size_t per_step, std::size_t first, std::size_t k,
                      std::uint64_t steps, double dt);
    // The sums that a tiled batch's kernel adds to itself (those of the
    // transforms of a few frequencies, see `batch_taps`), counted in values.
    std::size_t kernel_values() const;
    // Whether there is any transform to record.
    bool empty() const;
    // Adds every transform's held steps to its sums.
    void fold();
    // Puts every transform's sums back in the plain layout, each transform
    // asking as `Dft::set_planar_until` does; stopped once `until` has
    // answered true.
    halt::Outcome<void> unplanar_until(const halt::Ask& until);
    // The same, each transform's fold asking as `Dft::fold_until` does;
    // stopped once `until` has answered true (the transforms then not to be
    // read again).
    halt::Outcome<void> fold_until(const halt::Ask& until, std::uint64_t terms);
    // The bytes all transforms hold.
    std::uint64_t bytes() const;

    // Calls f(dft) for every transform in the recording order.
    template <class F>
    void each(F&& f) {
        for (Dft& d : dfts) f(d);
        for (Flux& x : fluxes)
            for (FluxEntry& entry : x.entries) f(entry.dft);
        for (ModeGroup& group : modes)
            for (Dft& d : group.dfts) f(d);
    }
    template <class F>
    void each(F&& f) const {
        for (const Dft& d : dfts) f(d);
        for (const Flux& x : fluxes)
            for (const FluxEntry& entry : x.entries) f(entry.dft);
        for (const ModeGroup& group : modes)
            for (const Dft& d : group.dfts) f(d);
    }
};

}  // namespace fdtd::monitors
