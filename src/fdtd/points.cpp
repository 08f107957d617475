// src/fdtd/points.cpp — the point sources and applied currents as one row-sorted list.
#include "fdtd/points.hpp"

#include <algorithm>

#include "checked/checked.hpp"
#include "fdtd/simulation.hpp"
#include "text/text.hpp"

namespace fdtd {

namespace {

// Flattens the simulation's point sources and current terms into one list ordered by grid row,
// then evaluates it for a run of steps into injections for the time-blocked kernel. The list is
// cached between calls and rebuilt when the number of sources or of applied currents differs from
// the counts stored with it. Each step first evaluates the waveforms, then walks the points, so
// the records come out grouped by step and ascending by row within it.
void rebuild(Points& p, const Simulation& s) {
    const std::size_t nx = s.grid.nx;
    const std::size_t n = s.cells();
    p.points.clear();
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
        const Source& src = s.sources[i];
        TAV_ASSERT(src.cell[0] < s.grid.nx && src.cell[1] < s.grid.ny && src.cell[2] < s.grid.nz,
                   "a point source inside the grid");
        const std::size_t cell = src.cell[0] + nx * (src.cell[1] + s.grid.ny * src.cell[2]);
        p.points.push_back(Point{i, 0, Complex{0, 0}, fdfd::three::index(src.component), cell, cell / nx, src.field});
    }
    for (std::size_t i = 0; i < s.applied.size(); ++i) {
        const sources::Applied& a = s.applied[i];
        for (const sources::Term& t : a.terms) {
            TAV_ASSERT(t.component < 3 && t.cell < n, "a current term inside the grid");
            p.points.push_back(Point{i, 1, t.amplitude, t.component, t.cell, t.cell / nx, a.field});
        }
    }
    std::stable_sort(p.points.begin(), p.points.end(), [](const Point& a, const Point& b) { return a.row < b.row; });
    p.sources = s.sources.size();
    p.applied = s.applied.size();
}

}  // namespace

error::Result<void> Points::amounts(const Simulation& s, std::uint64_t first, std::size_t count) {
    if (s.sources.size() != sources || s.applied.size() != applied) rebuild(*this, s);
    // Cleared before the size check, so a refused request leaves an empty list rather than the
    // amounts of the last one.
    injections.clear();
    const auto total = checked::mul<std::size_t>(count, points.size());
    if (!total || *total > injections.max_size())
        return error::fail(invalid(text::fmt("{} steps of {} source points cannot be counted", count, points.size())));
    injections.reserve(*total);
    // One value per source or current, shared by its points: a current of 500 terms evaluates its
    // waveform once per step, not 500 times.
    std::vector<double> real(s.sources.size());
    std::vector<Complex> complex(s.applied.size());
    const double dt = s.dt;
    for (std::size_t k = 0; k < count; ++k) {
        const double step = static_cast<double>(first + k);
        const double t_h = step * dt;
        const double t_e = dt * 0.5 + t_h;
        for (std::size_t i = 0; i < s.sources.size(); ++i)
            real[i] = s.sources[i].waveform.at(s.sources[i].field == Field::E ? t_e : t_h);
        for (std::size_t i = 0; i < s.applied.size(); ++i)
            complex[i] = s.applied[i].waveform.complex_at(s.applied[i].field == Field::E ? t_e : t_h);
        for (const Point& p : points) {
            double v;
            if (p.kind == 0) {
                v = real[p.index];
            } else {
                // The real part of amplitude times waveform: (1 + 2i)(3 + 4i) gives 3 − 8 = −5.
                const Complex w = complex[p.index];
                v = p.amplitude.real() * w.real() - p.amplitude.imag() * w.imag();
            }
            if (p.field == Field::H) v = v * dt;
            injections.push_back(kernel::blocked::Injection{p.component, p.cell, p.row, v, p.field});
        }
    }
    return {};
}

}  // namespace fdtd
