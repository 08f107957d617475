// src/fdtd/media.hpp — dispersive media: per-pole polarization currents
// advanced by a second-order auxiliary-differential-equation recursion, and
// the correction of E at each dispersive entry once per step.
//
// With E_upd the ordinary update of an entry,
//   E^(n+1) = E_upd + w·(κ·E^(n−1) − ½·Σ_p ((1 + α_p)·J_p^n + ξ_p·J_p^(n−1)))
//   J_p^(n+1) = α_p·J_p^n + ξ_p·J_p^(n−1) + γ_p·(E^(n+1) − E^(n−1))/(2·dt)
#pragma once

#include <cstddef>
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

// E components at cells that share one list of poles. Per-entry arrays share
// the entry index; the current arrays are entry-major (entry i owns
// i·P … i·P + P − 1).
struct Group {
    std::vector<Entry> cells;
    std::vector<double> weights;
    std::vector<Pole> poles;
    std::vector<double> previous;           // E one step back
    std::vector<double> snapshot;           // E at the start of the current E update
    std::vector<double> currents;           // J at step n, N·P
    std::vector<double> previous_currents;  // J at step n − 1, N·P
    double coupling = 0;                    // κ

    // The number of entries the update processes: the smallest of the
    // per-entry lengths and the number of whole pole blocks of the current
    // arrays.
    std::size_t entries() const;
    // Takes E at every entry into the snapshot (the start of an E update).
    void take_snapshot(const Vec3& e);
};

struct Media {
    std::vector<Group> groups;

    // Corrects E at every entry of every group, groups in order.
    void update(Vec3& e, double dt);
    // Every group's snapshot.
    void take_snapshots(const Vec3& e);
};

}  // namespace fdtd::media
