// src/fdtd/bloch.hpp — Bloch-periodic fields through a twin simulation.
//
// A periodic axis with a nonzero wavenumber k asks for F(x + L) = e^(i·k·L)·F(x).
// The main simulation carries the real parts, an owned twin the imaginary
// parts; both are advanced by the same real update, in which periodic axes
// wrap plainly, and after each half step `wrap` adds to the first or last
// layer the part of the wrapped neighbour's contribution that the phase
// changes, in complex arithmetic across the two simulations.
#pragma once

#include <array>
#include <optional>

#include "fdtd/simulation.hpp"

namespace fdtd::bloch {

// The bound on the discrete curl-curl operator that sets the time step:
// Σ_a 1/d_a², where a one-cell periodic axis contributes sin²(k·d/2)/d²
// (0 for k = 0).
double curl_bound(const fdfd::three::Grid3d& grid, const Boundaries& boundaries);

class Bloch {
public:
    Simulation twin;                        // the imaginary parts; its own `bloch` is empty
    std::array<Complex, 3> phases;          // e^(i·k_a·n_a·d_a), (1, 0) where k_a = 0
    std::array<bool, 3> active;             // k_a ≠ 0

    // A twin when some periodic axis has a nonzero wavenumber, else nothing.
    static std::optional<Bloch> make(const Simulation& simulation);

    // The boundary correction after the H update (field H) or the E update
    // (field E) of `main` and the twin.
    void wrap(Field field, Simulation& main);

    // p_axis^(−periods): the phase of a source's image across a periodic end;
    // 1 for 0 periods or an inactive axis.
    Complex image(fdfd::three::Axis axis, std::int64_t periods) const;
};

}  // namespace fdtd::bloch
