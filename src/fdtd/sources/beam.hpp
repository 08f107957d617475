// src/fdtd/sources/beam.hpp — Gaussian beams: the paraxial beam, its
// decomposition into plane waves of the grid's own dispersion, and the
// incident field synthesized from them on the node rows beside the plane.
//
// u = (g + 1) mod 3 and v = (g + 2) mod 3 are the axes across the plane of
// normal g. Plane waves and synthesized values are numbered u fastest.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "fdfd/ports.hpp"
#include "fdfd/three/grid.hpp"
#include "fdtd/field.hpp"
#include "fdtd/sources/surface.hpp"

namespace fdtd::sources {

// E across the plane of incidence (spanned by the normal and the tilt axis),
// or in it.
enum class BeamPolarization : std::uint8_t { Perpendicular = 0, Parallel = 1 };

// "Perpendicular" or "Parallel".
std::string debug(BeamPolarization p);

struct GaussianBeam {
    Axis axis = Axis::X;                      // g, the plane's normal
    std::size_t plane = 0;                    // p, the node of the plane along g
    fdfd::ports::Direction direction = fdfd::ports::Direction::Forward;
    std::array<double, 2> centre{};           // µm, along u and v
    double waist = 1;                         // w0, µm
    double focus = 0;                         // signed distance from the plane to the focus along the beam, µm
    Axis tilt = Axis::Y;                      // the axis across the plane the beam leans towards
    double angle = 0;                         // radians, |angle| < π/2
    BeamPolarization polarization = BeamPolarization::Perpendicular;
    double eps = 1;                           // permittivity where the beam enters

    // GaussianBeam { axis: X, plane: 10, direction: Forward, centre: (0.0,
    // 1.5), waist: 1.0, focus: 0.0, tilt: Y, angle: 0.0, polarization:
    // Perpendicular, eps: 1.0 }
    std::string debug() const;
};

// The beam reduced to what its field needs.
struct BeamProfile {
    std::array<double, 3> focus_point{};
    std::array<double, 3> direction{};
    double rayleigh = 0;
    unsigned transverse = 0;
    double kn = 0;
    std::array<double, 3> polarization{};
    std::array<bool, 3> varies{};
};

// The profile of a beam on the grid for the vacuum leapfrog wavenumber k.
BeamProfile beam_profile(const GaussianBeam& beam, const fdfd::three::Grid3d& grid, std::array<bool, 3> varies,
                         double k);

// The paraxial beam's E component c at position r (e^(−iωt) convention,
// amplitude 1 at the focus on the axis; a beam that varies across one axis
// only has the square-root amplitude and Gouy phase of a line focus).
Complex beam_field(const BeamProfile& profile, unsigned c, const std::array<double, 3>& r);

// [lo_u, hi_u) and [lo_v, hi_v): the cell ranges of a window on a plane.
using Window = std::array<std::size_t, 4>;

// The Yee coordinates of component c of field f across the window: along u,
// then along v.
std::array<std::vector<double>, 2> transverse_positions(const fdfd::three::Grid3d& grid, Axis normal,
                                                        const Window& window, Field f, unsigned c);

// The separable sum Σ values·exp(i·s·k·x) over positions (s = −1) or over
// wavenumbers (s = +1), first along u, then along v; no scaling.
std::vector<Complex> transform(const std::vector<Complex>& values, std::array<std::size_t, 2> sizes,
                               const std::array<std::vector<double>, 2>& wavenumbers,
                               const std::array<std::vector<double>, 2>& positions, int sign);

// The beam field of the sampled plane as plane waves of the grid.
struct Planes;
struct PlaneSpectrum {
    std::vector<double> ku;                       // transverse wavenumbers along u
    std::vector<double> kv;                       // along v
    std::vector<Complex> kn;                      // true normal wavenumber per plane wave
    std::vector<std::array<Complex, 3>> fields;   // E amplitude (x, y, z) per plane wave
    std::vector<std::array<Complex, 3>> wavevectors;  // lattice wavevector (x, y, z) per plane wave
    std::size_t plane = 0;
    Window window{};
    double k = 0;
    Axis normal = Axis::X;

    using Field3 = std::function<Complex(unsigned, const std::array<double, 3>&)>;

    // Samples E_u and E_v of `field` on the plane's window, decomposes them
    // and gives every plane wave the grid's normal wavenumber at k in ε.
    static PlaneSpectrum make(const fdfd::three::Grid3d& grid, Axis normal, std::size_t plane, const Window& window,
                              bool forward, double k, double eps, const Field3& field);

    // Per plane wave: component c of E (or of (K × E)/k for H) at distance
    // delta (µm) along g from the plane.
    std::vector<Complex> synthesize(Field f, unsigned c, double delta) const;

    // The time-averaged power the plane waves carry through the window along
    // the propagation direction, ½·Re ∫ (E × H*)·n dA, summed plane wave by
    // plane wave (their transverse wavenumbers are the window's discrete
    // Fourier ones, so the cross terms vanish), with H = (K × E)/k.
    double power(const fdfd::three::Grid3d& grid) const;

    // The incident field on every (field, component, row) that a link's
    // neighbour needs.
    Planes planes(const fdfd::three::Grid3d& grid, const std::vector<Link>& links) const;
};

// Synthesized rows of the incident field.
struct Planes {
    Window window{};
    Axis normal = Axis::X;
    std::map<std::tuple<Field, unsigned, std::size_t>, std::vector<Complex>> rows;

    // The value at a cell, 0 outside the window or on a row not synthesized.
    Complex value(Field f, unsigned c, const Cell& cell) const;
};

}  // namespace fdtd::sources
