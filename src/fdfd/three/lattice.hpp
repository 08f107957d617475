// src/fdfd/three/lattice.hpp — the Yee lattice of a three-dimensional
// frequency-domain problem: complex coordinate stretching in the PMLs, Bloch
// phases across periodic ends, perfectly conducting walls at closed ends and
// the sparse operator rows built from them.
//
// Time dependence is exp(−iωt), c = 1 and k0 = 2π/λ (λ in µm). Field vectors
// use the three-component flat index of `Grid3d`; scalar nodes (cell low
// corners, where divergences live) are numbered like cells.
//
// Walls. On an axis with `Pml` ends (any cell counts, 0 and 0 included) both
// ends are perfectly conducting. The low wall carries the nodes at coordinate
// 0 along that axis: an E node of component c is a wall node when its cell
// coordinate is 0 along some `Pml` axis other than c; a scalar node when its
// coordinate is 0 along some `Pml` axis. The high wall is the grid's high
// face: nodes beyond the grid do not exist and count as zero.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "eigen/pair.hpp"
#include "error/error.hpp"
#include "fdfd/three/grid.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace fdfd::three {

namespace ports {
struct PortMode3d;
}

// One coefficient of an operator row: a flat index and its value.
struct Entry {
    std::size_t index = 0;
    Complex value;
};

// An operator row held inline (no allocation): entries in order, duplicate
// indices mean addition. It holds the longest row any operator builds (the
// curl-curl of 16 entries plus the diagonal and the grad-div terms).
class Row {
public:
    static constexpr std::size_t capacity = 32;

    void push_back(Entry e) {
        TAV_ASSERT(size_ < capacity, "an operator row longer than its capacity");
        entries_[size_++] = e;
    }
    void push_back(std::size_t index, Complex value) { push_back(Entry{index, value}); }
    void clear() { size_ = 0; }
    // Keeps the first n entries.
    void truncate(std::size_t n) {
        if (n < size_) size_ = n;
    }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const Entry& operator[](std::size_t i) const { return entries_[i]; }
    Entry& operator[](std::size_t i) { return entries_[i]; }
    const Entry* begin() const { return entries_.data(); }
    const Entry* end() const { return entries_.data() + size_; }
    Entry* begin() { return entries_.data(); }
    Entry* end() { return entries_.data() + size_; }

private:
    std::array<Entry, capacity> entries_{};
    std::size_t size_ = 0;
};

// A neighbour found by `Lattice::neighbour`: its flat index and the Bloch
// phase picked up on the way (1 inside the grid).
struct Neighbour {
    std::size_t index = 0;
    Complex phase{1, 0};
};

// Sorts the row's entries by index and sums equal indices in place (the
// merged row, ascending indices; zero sums stay).
void merged(Row& row);

// One coefficient of a row over nodes given by component and cell.
struct NodeEntry {
    Axis component = Axis::X;
    Cell cell{};
    Complex value;
};

// A short row of node entries held inline: up to N of them.
template <std::size_t N>
struct NodeRowOf {
    std::array<NodeEntry, N> entries{};
    std::size_t size = 0;
    void push_back(Axis c, const Cell& cell, Complex v) { entries[size++] = NodeEntry{c, cell, v}; }
    const NodeEntry* begin() const { return entries.data(); }
    const NodeEntry* end() const { return entries.data() + size; }
};
// A row of one curl: four nodes at most.
using NodeRow = NodeRowOf<4>;
// A row of a curl of a curl: four of four.
using CurlCurlRow = NodeRowOf<16>;

class Lattice {
public:
    Boundaries3d boundaries;
    std::array<std::vector<Complex>, 3> whole;  // stretch factors at whole positions, per axis X, Y, Z
    std::array<std::vector<Complex>, 3> half;   // stretch factors at half positions
    Grid3d grid;
    double k0 = 0;  // vacuum wavenumber, rad/µm
    // 1/(d·whole) and 1/(d·half) per axis: the difference weights.
    std::array<std::vector<Complex>, 3> whole_weight;
    std::array<std::vector<Complex>, 3> half_weight;

    // The lattice of a checked grid and checked boundaries (the caller checks
    // both first) at the vacuum wavenumber k0.
    static Lattice make(const Grid3d& grid, const Boundaries3d& boundaries, double k0);

    // The neighbour of component c's node at `cell`, one step (+1 or −1)
    // along `a`: inside the grid with phase 1; wrapped with exp(±i·k·L) across
    // a `Bloch` end; nothing past a `Pml` end (the cell is then unchanged).
    // On success `cell` holds the neighbour's (wrapped) coordinates.
    std::optional<Neighbour> neighbour(Axis c, Cell& cell, Axis a, int step) const;

    // Whether the E node of a flat index is a wall node.
    bool e_wall(std::size_t flat) const;
    bool e_wall(Axis c, const Cell& cell) const;
    // Whether a scalar node (cell index) is a wall node.
    bool scalar_wall(const Cell& cell) const;

    // (∇×E) at an H node: forward differences over E indices.
    Row curl_e(std::size_t h) const;
    // (∇×H) at an E node: backward differences over H indices.
    Row curl_h(std::size_t e) const;
    // The same two rows over nodes given by component and cell.
    NodeRow curl_e(Axis component, const Cell& cell) const;
    NodeRow curl_h(Axis component, const Cell& cell) const;
    // The phase picked up by one step (+1 or −1) along `a` from `cell`
    // (moved in place), or nothing past a `Pml` end (cell unchanged).
    std::optional<Complex> step(Cell& cell, Axis a, int step) const;
    // Appends −∇×∇× of an E node (nothing for a wall node; wall columns dropped).
    void curl_curl_into(std::size_t e, Row& row) const;
    // The same row by node, in the same order and with the same values, for
    // callers that read a field by component and cell: they need not decode
    // flat indices.
    CurlCurlRow curl_curl(Axis component, const Cell& cell) const;
    // Calls push(component, cell, value) for each entry of that row, in
    // order: the one loop behind both forms.
    template <class Push>
    void curl_curl_each(Axis b, const Cell& c, Push&& push) const {
        if (e_wall(b, c)) return;
        for (const NodeEntry& h : curl_h(b, c))
            for (const NodeEntry& e : curl_e(h.component, h.cell))
                if (!e_wall(e.component, e.cell)) push(e.component, e.cell, -h.value * e.value);
    }
    // ∂_b of the scalar nodes at the E node of component b (wall nodes dropped).
    Row gradient(std::size_t e) const;
    // ∇· at a scalar node (cell index) over E indices; walls not filtered.
    Row divergence(std::size_t s) const;
    // Over the divergence row's non-wall E nodes: the sum of eps and the count.
    std::pair<Complex, double> node_eps(const Row& divergence, std::span<const Complex> eps) const;
    // The stretch of the volume element at the E node of `component` at `cell`.
    Complex volume(const Cell& cell, Axis component) const;

    // The operator A = k0²·ε − ∇×∇× − α·∇(m⁻¹·∇·(ε·)) with identity rows at
    // wall nodes, as merged triplets row after row (columns ascending within a
    // row). eps holds the 3N E-node permittivities. Built in parallel on the
    // pool in chunks of kAssemblyRows rows, then moved together; the result
    // does not depend on the number of threads. Throws std::bad_alloc when
    // the list doesn't fit in memory.
    static constexpr std::size_t kAssemblyRows = std::size_t{1} << 13;
    std::vector<eigen::Triplet> assemble_with(std::span<const Complex> eps, double alpha) const;

    // The guided modes crossing plane t normal to `normal` inside the window
    // [u_start, u_end) × [v_start, v_end) (u, v the other axes in cyclic
    // order), at most `count`, sorted propagating first by decreasing |Re K|.
    // eps holds the 3N E-node permittivities. Errors: `InvalidValue` "fdfd
    // port" for a bad plane or window, the eigen-solver's errors unchanged.
    error::Result<std::vector<ports::PortMode3d>> port_modes(std::span<const Complex> eps, Axis normal, std::size_t t,
                                                             std::array<std::size_t, 4> window,
                                                             std::size_t count) const;
    // The same, polling `until` at entry, after every `kPortNodesPerPoll`
    // nodes of the plane's operator as it is assembled, and wherever the
    // eigen-solver polls (its factorization's phases, each shifted solve):
    // stopped once it answers true.
    static constexpr std::size_t kPortNodesPerPoll = 4096;
    halt::Outcome<std::vector<ports::PortMode3d>> port_modes_until(std::span<const Complex> eps, Axis normal,
                                                                   std::size_t t, std::array<std::size_t, 4> window,
                                                                   std::size_t count, const halt::Ask& until) const;

    // Σ over curl_e at an H node of coefficient × the mode's forward E: the
    // mode's H at that node times i·k0.
    Complex h_with(const ports::PortMode3d& mode, std::size_t h) const;

    // Forward and backward amplitudes of the E field `field` (component, cell
    // → value) on the mode's plane and the next one. The mode must come from
    // `port_modes` of a lattice of the same grid along the mode's axes and of
    // the same k0 (`fits`); else `InvalidValue` "fdfd port" "the mode must
    // come from this problem's port_modes".
    error::Result<std::pair<Complex, Complex>> mode_amplitudes(
        const ports::PortMode3d& mode, const std::function<Complex(Axis, const Cell&)>& field) const;
    // Whether a mode can be projected on this lattice: same sizes across its
    // normal, same k0 and step along its normal, and a next plane on the grid.
    bool fits(const ports::PortMode3d& mode) const;
};

// A lattice paired with the sampled permittivity of a structure.
struct Solver3d {
    Lattice lattice;
    std::vector<Complex> eps;  // 3N relative permittivities, one per E node, flat order

    // Checks the grid, then the boundaries (the first error unchanged), builds
    // the lattice at k0 = 2π/λ and samples the callback: each E node gets the
    // subpixel average over one cell around its Yee position, 8 samples per
    // axis. The callback is evaluated from several threads at once. Fails
    // with `InvalidValue` "fdfd" when the permittivities don't fit in memory.
    static error::Result<Solver3d> setup(const Grid3d& grid, const Permittivity& permittivity,
                                         const Boundaries3d& boundaries, double wavelength_um);
    // The same, asking `until` before each round of 256 nodes: stopped once
    // it answers true (at most a round per thread follows). `uniform`, when
    // given, answers the one value of the callback over a box of space, or
    // nothing: a node whose cell it answers takes that value's average
    // unsampled, with the same bits. `planar` says that the callback does
    // not depend on z: a cut cell asks it once per column of samples, with
    // the same bits.
    using Uniform = BoxQuery;
    static halt::Outcome<Solver3d> setup_until(const Grid3d& grid, const Permittivity& permittivity,
                                               const Boundaries3d& boundaries, double wavelength_um,
                                               const halt::Ask& until, const Uniform& uniform = {},
                                               bool planar = false);
};

}  // namespace fdfd::three
