// src/fdtd/boundaries.hpp — the ends of the three axes of an FDTD simulation
// and the grading settings shared by all its absorbing layers, and their
// frequency-domain form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include "fdfd/three/grid.hpp"

namespace fdtd {

// Absorbing ends: CPML thicknesses in cells at the low and the high end,
// backed by a perfectly conducting wall; 0 and 0 gives bare walls. The same
// record as the frequency-domain lattice's PML ends, so that the mode
// sources' lattice sees exactly these walls.
using Absorbing = fdfd::Pml;
// Periodic ends; a nonzero wavenumber (rad/µm) makes the fields
// Bloch-periodic, F(x + n·d) = e^(i·k·n·d)·F(x).
struct Periodic {
    double wavenumber = 0;
};
using Ends = std::variant<Absorbing, Periodic>;

// Whether the ends wrap around. Every kind of ends answers, so that a new
// kind does not build until it says.
inline bool periodic(const Ends& e) {
    struct Wraps {
        bool operator()(const Absorbing&) const { return false; }
        bool operator()(const Periodic&) const { return true; }
    };
    return std::visit(Wraps{}, e);
}

// The ends' CPMLs, or null for ends without them (periodic ends). Every
// kind of ends answers, so that a new kind does not build until it says.
inline const Absorbing* absorbing(const Ends& e) {
    struct Layers {
        const Absorbing* operator()(const Absorbing& a) const { return &a; }
        const Absorbing* operator()(const Periodic&) const { return nullptr; }
    };
    return std::visit(Layers{}, e);
}

// The Bloch wavenumber the ends impose: a periodic end's, 0 for the others
// (real fields). Every kind of ends answers.
inline double bloch_wavenumber(const Ends& e) {
    struct Wavenumber {
        double operator()(const Absorbing&) const { return 0.0; }
        double operator()(const Periodic& p) const { return p.wavenumber; }
    };
    return std::visit(Wavenumber{}, e);
}

// The grading of every CPML.
struct Cpml {
    double reflection = 1e-8;         // target reflection R at normal incidence, 0 < R < 1
    std::optional<double> sigma;      // peak conductivity; absent: from R, the order and the thickness
    double order = 3;                 // grading exponent m ≥ 0
    double kappa = 1;                 // peak real stretch κ_max ≥ 1
    double alpha = 0;                 // complex frequency shift α ≥ 0, uniform

    // Cpml { reflection: 1e-8, sigma: None, order: 3.0, kappa: 1.0, alpha: 0.0 }
    std::string debug() const;
    // Whether every setting is in its range.
    bool valid() const;
};

struct Boundaries {
    Ends x = Absorbing{};
    Ends y = Absorbing{};
    Ends z = Absorbing{};
    Cpml cpml;

    const Ends& along(std::size_t axis) const { return axis == 0 ? x : axis == 1 ? y : z; }
};

// The same ends as a frequency-domain lattice sees them: `Absorbing` ends
// are its `Pml` ends, `Periodic` ends become `Bloch` ends of the same
// wavenumber; the PMLs take the CPML's reflection and order, with no real
// stretch.
fdfd::three::Boundaries3d lattice_boundaries(const Boundaries& boundaries);

}  // namespace fdtd
