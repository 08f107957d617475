// src/fdtd/sources/plane_wave.hpp — a plane wave launched into a box through
// its total-field/scattered-field surface, the incident field carried by a
// one-dimensional auxiliary line laid along a rational direction.
//
// A Yee point at half-step coordinates p projects to P = p·d (d the reduced
// integer direction); a half step along axis a moves P by d_a, so the line of
// all integer projections holds every value of a plane wave along d, and its
// update is the grid's own Yee update restricted to such a wave: the incident
// field has exactly the grid's dispersion and cancels outside the box to
// round-off.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "error/error.hpp"
#include "fdtd/field.hpp"
#include "fdtd/kernel/stencil.hpp"
#include "fdtd/waveform.hpp"

namespace fdtd {
class Simulation;
}

namespace fdtd::sources {

// A plane-wave request.
struct PlaneWave {
    Waveform waveform = Gaussian{};
    std::array<std::size_t, 3> lo{};        // the box's low face, node index per axis
    std::array<std::size_t, 3> hi{};        // the box's high face
    std::array<std::int64_t, 3> direction{};  // propagation direction in cells along x, y, z
    std::array<double, 3> polarization{};   // the wanted direction of E
    double eps = 1;                         // permittivity on the box's surface and along the line
};

// The longest auxiliary line a plane wave may ask for, in nodes; a direction
// whose reduced components make the line longer is refused.
inline constexpr std::int64_t max_line_nodes = std::int64_t{1} << 22;

// One correction of the main grid by a value of the line.
struct LineCorrection {
    unsigned component = 0;   // target component
    std::size_t cell = 0;     // target cell index
    double coefficient = 0;   // link coefficient
    unsigned source = 0;      // the line's component
    std::size_t node = 0;     // the line's node
};

// One feed entry of the line: E_component[node] is driven with `amount`.
struct Feed {
    unsigned component = 0;
    std::size_t node = 0;
    double amount = 0;
};

class PlaneWaveRun {
public:
    Waveform waveform = Gaussian{};
    std::array<std::vector<double>, 3> e;   // the line's E_x, E_y, E_z
    std::array<std::vector<double>, 3> h;   // the line's H_x, H_y, H_z
    std::vector<double> ca, cb, da, db;     // E and H update factors per node
    std::vector<Feed> feed;
    std::vector<LineCorrection> e_corrections;
    std::vector<LineCorrection> h_corrections;
    std::array<std::int64_t, 3> direction{};  // reduced
    std::array<double, 3> steps{};
    std::int64_t origin = 0;                  // the projection of node 0
    std::int64_t reach = 0;                   // A = max |d_a|

    // Validates the request against the simulation and builds the line and
    // its corrections. Errors: `InvalidValue` "fdtd".
    static error::Result<PlaneWaveRun> make(const Simulation& sim, const PlaneWave& wave);

    // The number of nodes of the line.
    std::size_t length() const { return ca.size(); }

    // Applies the corrections of one kind to the main grid's fields of that
    // kind: H with dt, E with the E-update curl factors.
    void correct(Field kind, Vec3& fields, const Vec3& e_coefficients, double dt) const;
    // Advances the line's H by one step.
    void step_h();
    // Advances the line's E by one step and drives the feed with w(t).
    void step_e(double t);
};

}  // namespace fdtd::sources
