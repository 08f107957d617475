// src/fdfd/boundary.hpp — what lies at the two ends of one axis of a
// frequency-domain problem, shared by the two- and three-dimensional solvers:
// PMLs backed by perfectly conducting walls, or Bloch-periodic ends.
#pragma once

#include <complex>
#include <cstddef>
#include <optional>
#include <variant>

#include "error/error.hpp"

namespace fdfd {

// A PML of `low` and `high` cells at the two ends, each backed by a perfectly
// conducting wall: the field is zero beyond that end. 0 and 0 cells give bare
// walls.
struct Pml {
    std::size_t low = 0;
    std::size_t high = 0;
};
// Bloch-periodic ends: the field at the high end continues the field at the
// low end with the phase exp(i·k·L), L the axis length, k in rad/µm.
struct Bloch {
    double k = 0.0;
};
// Tag 0 is `Pml`, tag 1 `Bloch`.
using AxisBoundary = std::variant<Pml, Bloch>;
using AxisBoundary2d = AxisBoundary;

// Whether the ends continue the field across the axis with a phase (the
// operator is then not symmetric). Every kind of ends answers, so that a new
// kind does not build until it says.
inline bool wraps(const AxisBoundary& axis) {
    struct Wraps {
        bool operator()(const Pml&) const { return false; }
        bool operator()(const Bloch&) const { return true; }
    };
    return std::visit(Wraps{}, axis);
}

// The ends' PMLs, or null for ends without them (Bloch ends). Every kind of
// ends answers.
inline const Pml* pml_of(const AxisBoundary& axis) {
    struct Layers {
        const Pml* operator()(const Pml& p) const { return &p; }
        const Pml* operator()(const Bloch&) const { return nullptr; }
    };
    return std::visit(Layers{}, axis);
}

// The ends' Bloch phase, or null for ends that do not wrap (PMLs). Every
// kind of ends answers.
inline const Bloch* bloch_of(const AxisBoundary& axis) {
    struct Phase {
        const Bloch* operator()(const Pml&) const { return nullptr; }
        const Bloch* operator()(const Bloch& b) const { return &b; }
    };
    return std::visit(Phase{}, axis);
}

// Succeeds when the ends suit an axis of `cells` cells: a `Pml` leaves at
// least one cell between its layers, a `Bloch` wavenumber is finite. Errors
// are `InvalidValue` "fdfd boundaries".
error::Result<void> check_axis(const AxisBoundary& axis, std::size_t cells);

// How every PML of a problem is graded: the target reflection R at normal
// incidence, the order m and, for the three-dimensional lattice only, the
// real stretch kr.
struct Grading {
    double reflection = 1e-8;
    double order = 3.0;
    std::optional<double> real_stretch;
};

// Succeeds when 0 < R < 1, m is finite and ≥ 0 and kr, when given, is finite
// and ≥ 0. Errors are `InvalidValue` "fdfd boundaries"; the reason names kr
// only for a grading that has one.
error::Result<void> check_grading(const Grading& grading);

// The stretch factor at x on an axis from x_lo to x_hi whose PMLs are l_lo
// and l_hi µm thick (0: none): 1 outside the PMLs, else s = 1 + kr·σ + iσ with
// σ = σmax·t^m, t the depth into the layer over its thickness and
// σmax = −(m + 1)·ln R / (2·k0·L). Without kr the real part is exactly 1.
std::complex<double> pml_stretch(double x, double x_lo, double x_hi, double l_lo, double l_hi,
                                 const Grading& grading, double k0);

}  // namespace fdfd
