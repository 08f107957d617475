// src/fdtd/kernel/blocked.hpp — the time-blocked tiled kernel: advances E and
// H by a batch of steps, tile by tile, so that each tile's rows stay in cache
// across the H and E halves of a step (and across several steps per block),
// giving exactly the fields of the row kernel.
//
// The tiled kernel sweeps tiles of whole y rows, so it takes only grids whose
// y and z neighbours are the plain steps: a periodic y or z axis of more
// than one cell (a wrap) keeps a simulation on the row kernel.
//
// Sources enter as per-step injections; probes and monitors, which cannot
// read the fields between the steps of a batch, name boxes ("taps") whose
// values the kernel copies into a capture buffer at every step.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/kernel/plan.hpp"
#include "fdtd/kernel/slab.hpp"
#include "fdtd/kernel/stencil.hpp"
#include "fdtd/media.hpp"
#include "halt/ask.hpp"

namespace fdtd::kernel::blocked {

// True when every present y offset of both stencils is the plain step along y
// (−nx for E, +nx for H) or 0 on a one-cell y axis, and likewise along z
// (∓nx·ny); absent offsets (walls) never refuse, and along x anything goes.
bool blockable(const fdfd::three::Grid3d& grid, const Stencil& e, const Stencil& h);

// One source contribution at one step: an H component loses `amount`, an E
// component loses the cell's curl factor times `amount`.
struct Injection {
    std::size_t component = 0;
    std::size_t cell = 0;
    std::size_t row = 0;   // cell / nx
    double amount = 0;
    Field field = Field::E;
};

// A box [x0, x1) × [y0, y1) × [z0, z1) of one field component, copied into
// the capture buffer after every step (x fastest, then y, then z).
struct Tap {
    std::size_t component = 0;
    std::size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
    Field field = Field::E;
    // A running transform instead of a copy: with `sums` set the box
    // captures nothing, and at step q of the call the value v of its cell i
    // (box order) adds v·phasors[q·phasor_stride + k] to sums[k·cells + i]
    // for every k < frequencies, one step after the other.
    Complex* sums = nullptr;
    const Complex* phasors = nullptr;
    std::size_t frequencies = 0;
    std::size_t phasor_stride = 0;
    bool planar = false;   // the sums in a series' planar layout (monitors::Series)

    // (x1 − x0)(y1 − y0)(z1 − z0), 0 when a range is empty; nothing when the
    // count overflows.
    std::optional<std::size_t> cells() const;
};

// The arrays a call advances, borrowed for the call.
struct FieldSet {
    Vec3& e;
    Vec3& h;
    const Vec3& decay;   // factor of the old E
    const Vec3& curl;    // factor of the curl of H (and of E injections)
    std::vector<Slab>& slabs;
    const std::array<Stencil, 2>& stencils;   // [0] E (backward), [1] H (forward)
    const fdfd::three::Grid3d& grid;
    double dt = 0;
    Polarization polarization = Polarization::Both;   // the components stepped (the row kernel's rule)
    const SharedRows* shared = nullptr;                // the shared rows of decay and curl, if any
    // Dispersive media corrected row by row inside each step's E half, if
    // any (see `media::RowSteps`): a row's snapshot before its E update, its
    // correction after the update's slabs and injections, before its
    // captures.
    const media::RowSteps* media = nullptr;
};

// What enters and leaves a call besides the fields: per step of the call one
// slice of injections sorted by row (none for steps past the list); the taps;
// and a zero-filled buffer of steps × (Σ cells of the taps without sums) values.
// `until`, when set, is asked from the tasks (from several threads at once)
// before every wave of planes and every `kRowsPerQuestion` row halves of a
// plane's waves, and before every phase.
struct Feeds {
    std::span<const std::span<const Injection>> injections;
    std::span<const Tap> taps;
    std::span<double> capture;
    halt::Ask until = {};
};
inline constexpr std::size_t kRowsPerQuestion = 64;

// Advances E and H by `steps` steps (H then E in each), updating the ψ arrays
// of the slabs, applying the injections and filling the capture buffer.
// Nothing happens for 0 steps. The caller guarantees `blockable`, arrays of
// the grid's sizes, taps inside the grid and a capture buffer of the right
// size (violations are fatal). Answers false when `feeds.until` answered true:
// the call was abandoned, and the fields, ψ arrays, sums and captures hold a
// mix of steps that no caller may read.
bool step_blocked(const FieldSet& fields, const Blocking& blocking, std::size_t steps, const Feeds& feeds);

}  // namespace fdtd::kernel::blocked
