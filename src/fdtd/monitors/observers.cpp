// src/fdtd/monitors/observers.cpp — the simulation's observers: adding probes
// and transforms, and reading fluxes and mode amplitudes after the run.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "fdfd/three/lattice.hpp"
#include "fdtd/bloch.hpp"
#include "fdtd/simulation.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdtd {

namespace {

using fdfd::three::Axis;
using fdfd::three::index;

std::unexpected<error::Error> refuse(std::string reason) { return std::unexpected(invalid(std::move(reason))); }

// Names the offending cell and the grid's extents in the refusal. It does no test itself: each
// caller compares the indices first, as it alone knows which cell is the one to report.
std::unexpected<error::Error> outside_grid(const std::array<std::size_t, 3>& c, const fdfd::three::Grid3d& g) {
    return refuse(text::fmt("({}, {}, {}) is outside the {} x {} x {} grid", c[0], c[1], c[2], g.nx, g.ny, g.nz));
}

// The frequency checks of every transform.
error::Result<void> check_frequencies(const std::vector<units::Frequency>& frequencies, double dt) {
    if (frequencies.empty()) return refuse("a monitor needs at least one frequency");
    // Samples come once per dt, so a frequency is accepted only while f·dt is below 1/2, and the
    // limit itself is refused. With dt = 0.01, f = 49 gives 0.98π and passes, while f = 50 reaches
    // π and does not.
    for (const units::Frequency& f : frequencies)
        if (2 * std::numbers::pi * f.natural() * dt >= std::numbers::pi)
            return refuse(text::fmt("{} is beyond the time step's Nyquist frequency", f.to_text()));
    return {};
}

// Order and duplicates are kept, so frequency number k of a transform is the caller's k-th entry.
std::vector<double> naturals(const std::vector<units::Frequency>& frequencies) {
    std::vector<double> out;
    out.reserve(frequencies.size());
    for (const units::Frequency& f : frequencies) out.push_back(f.natural());
    return out;
}

// V·F zero values (the product was checked by `check_room`).
error::Result<std::vector<Complex>> zeros(std::size_t volume, std::size_t frequencies) {
    // The room check only estimates, so the allocation can still fail. That failure becomes an
    // ordinary refusal here instead of an exception leaving the caller.
    try {
        return std::vector<Complex>(volume * frequencies, Complex(0, 0));
    } catch (const std::bad_alloc&) {
        return refuse(text::fmt("a transform of {} cells at {} frequencies is too large", volume, frequencies));
    }
}

// Counts the elements in use, not the reserved capacity.
std::uint64_t list_bytes(const Vec3& v) {
    std::uint64_t n = 0;
    for (const auto& c : v) n += c.size() * sizeof(double);
    return n;
}

}  // namespace

// Returns the probe's position in `probes` as its handle. The cell is stored as a flat index, so
// the bounds are tested first: an index past one axis could otherwise land on a different, valid
// cell.
error::Result<std::size_t> Simulation::add_probe(Field field, Axis component, const std::array<std::size_t, 3>& cell) {
    if (cell[0] >= grid.nx || cell[1] >= grid.ny || cell[2] >= grid.nz) return outside_grid(cell, grid);
    probes.push_back(Probe{{}, grid.cell_index(cell), field, component});
    // The twin gets the same probe in the same call, which lets `probe_complex` use one handle for
    // both lists.
    if (bloch) bloch->twin.probes.push_back(Probe{{}, grid.cell_index(cell), field, component});
    return probes.size() - 1;
}

// Joins the two real recordings into one complex series: this simulation's samples are the real
// parts and the twin's the imaginary parts, or zeros when there is no twin.
std::vector<Complex> Simulation::probe_complex(std::size_t handle) const {
    TAV_ASSERT(handle < probes.size(), "a probe handle of this simulation");
    const std::vector<double>& re = probes[handle].values;
    std::vector<Complex> out;
    if (!bloch) {
        out.reserve(re.size());
        for (double v : re) out.emplace_back(v, 0.0);
        return out;
    }
    const std::vector<double>& im = bloch->twin.probes[handle].values;
    // Only samples that both lists have are paired, so a list that is longer by some steps is cut
    // to the shorter one instead of read past its end.
    const std::size_t n = std::min(re.size(), im.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(re[i], im[i]);
    return out;
}

// The twin is a simulation too, so its share comes from the same method called on it. `check_room`
// adds this total to what a new transform needs.
std::uint64_t Simulation::bytes() const {
    std::uint64_t n = list_bytes(e) + list_bytes(h) + list_bytes(masks) + list_bytes(e_coefficients);
    for (const kernel::Slab& s : slabs) n += (s.psi.size() + s.a.size() + s.b.size()) * sizeof(double);
    n += shared_rows_.bytes();
    n += monitors.bytes();
    n += kept_sums_.capacity() * sizeof(Complex);
    if (bloch) n += bloch->twin.bytes();
    return n;
}

// Run before anything is allocated, so a transform that is too large is refused while the
// simulation is still unchanged. `needed` is empty when the byte count overflows, and that case is
// always refused.
error::Result<void> Simulation::check_room(std::string_view what, std::size_t series, std::size_t volume,
                                           std::size_t frequencies) const {
    const auto needed = monitors::transform_bytes(series, volume, frequencies, static_cast<bool>(bloch));
    const std::uint64_t held = bytes();
    // With `room_counted` set, the memory query is skipped, but a size that cannot be counted
    // still falls through to the refusal.
    if (needed && room_counted) return {};
    const checked::MemoryRoom room = checked::memory_room();
    // The room an address-space limit leaves was measured with the
    // simulation already mapped: counting it again would refuse what fits.
    const auto total = !needed ? std::nullopt
                       : room.address_space ? needed
                                            : checked::add<std::uint64_t>(*needed, held);
    // Say 3 GiB are needed and 2 GiB held: `total` is 3 GiB under an address-space limit and 5 GiB
    // otherwise. It is empty when the need, or its sum with the held bytes, overflows.
    if (!total || !checked::room_for(*total, room.bytes))
        return refuse(text::fmt("{} of {} cells at {} frequencies needs {}{}, with the {} the simulation holds: more "
                                "than {}",
                                what, volume, frequencies, needed ? text::bytes(*needed) : std::string("more"),
                                needed ? "" : " than can be counted", text::bytes(held),
                                checked::room_words(room, text::bytes(room.bytes), "the machine's")));
    return {};
}

// Records all six components, E before H and each in axis order, which becomes the order of the
// transform's series.
error::Result<std::size_t> Simulation::add_dft(const std::array<std::size_t, 3>& low,
                                               const std::array<std::size_t, 3>& high,
                                               const std::vector<units::Frequency>& frequencies) {
    std::vector<std::pair<Field, Axis>> all;
    for (Field field : {Field::E, Field::H})
        for (std::size_t c = 0; c < 3; ++c) all.emplace_back(field, static_cast<Axis>(c));
    return add_dft(low, high, frequencies, all);
}

// Both corners are inclusive. The transform is built in a local and joins `monitors` only at the
// end, so a refusal at any step leaves the simulation as it was.
error::Result<std::size_t> Simulation::add_dft(const std::array<std::size_t, 3>& low,
                                               const std::array<std::size_t, 3>& high,
                                               const std::vector<units::Frequency>& frequencies,
                                               const std::vector<std::pair<Field, Axis>>& components) {
    TAV_TRY_VOID(check_frequencies(frequencies, dt));
    // Testing `high` against the grid and then `low` against `high` puts both corners inside. The
    // differences in the volume then cannot wrap below zero, nor can high + 1 overflow.
    if (high[0] >= grid.nx || high[1] >= grid.ny || high[2] >= grid.nz) return outside_grid(high, grid);
    if (low[0] > high[0] || low[1] > high[1] || low[2] > high[2])
        return refuse(text::fmt("a transform's box must run from low to high indices, got [{}, {}, {}] to [{}, {}, {}]",
                                low[0], low[1], low[2], high[0], high[1], high[2]));
    // Inside the grid, whose cell count was checked.
    const std::size_t volume = (high[0] - low[0] + 1) * (high[1] - low[1] + 1) * (high[2] - low[2] + 1);
    TAV_TRY_VOID(check_room("a transform", components.size(), volume, frequencies.size()));
    monitors::Dft dft;
    dft.frequencies = naturals(frequencies);
    for (const auto& [field, component] : components) {
        monitors::Series s;
        // Inclusive corners become a half-open box: low 2 and high 4 give [2, 5), three cells.
        s.x0 = low[0], s.x1 = high[0] + 1, s.y0 = low[1], s.y1 = high[1] + 1, s.z0 = low[2], s.z1 = high[2] + 1;
        s.field = field;
        s.component = component;
        TAV_TRY(values, zeros(s.volume(), frequencies.size()));
        s.values = std::move(*values);
        dft.series.push_back(std::move(s));
    }
    monitors.dfts.push_back(std::move(dft));
    return monitors.dfts.size() - 1;
}

error::Result<std::size_t> Simulation::add_flux(const monitors::FluxPlane& plane,
                                                const std::vector<units::Frequency>& frequencies) {
    TAV_TRY_VOID(check_frequencies(frequencies, dt));
    const std::array<std::size_t, 3> counts{grid.nx, grid.ny, grid.nz};
    // Must come before the window arithmetic below, which relies on windows that lie in the grid.
    TAV_TRY_VOID(plane.check(counts));
    // The sizes are bounded by the grid, whose cell count was checked: the
    // largest of the four series (E on two planes) counted four times.
    const std::size_t a = index(plane.normal);
    std::size_t across = 1;
    const monitors::Window* windows[2] = {&plane.first, &plane.second};
    // `first` runs along axis a + 1 and `second` along a + 2, modulo 3. For a = 1 these are axes 2
    // and 0, so a window of 3 to 7 with an open second one on 40 nodes gives 5 · 40 = 200 cells.
    for (std::size_t w = 0; w < 2; ++w)
        across *= *windows[w] ? (*windows[w])->second - (*windows[w])->first + 1 : counts[(a + 1 + w) % 3];
    // This overstates the need, because H lies on one layer and E on two. For 200 cells across, 4
    // · 400 = 1600 are counted and 2 · 400 + 2 · 200 = 1200 are used.
    TAV_TRY_VOID(check_room("a flux plane", 4, 2 * across, frequencies.size()));
    monitors::Dft dft;
    dft.frequencies = naturals(frequencies);
    try {
        dft.series = plane.series(counts, frequencies.size());
    } catch (const std::bad_alloc&) {
        return refuse(text::fmt("a flux plane of {} cells at {} frequencies is too large", 2 * across, frequencies.size()));
    }
    monitors::Flux flux;
    flux.entries.push_back(monitors::FluxEntry{plane, 1.0, std::move(dft)});
    monitors.fluxes.push_back(std::move(flux));
    return monitors.fluxes.size() - 1;
}

// Works in two passes. The first validates each mode, converts its k0 to a frequency and sorts it
// into a plane; the second, after the room check, allocates one transform per plane. The group
// stays local until the end, so a refusal adds nothing to `monitors`. `components` selects which E
// components are recorded.
error::Result<std::size_t> Simulation::add_mode_monitor(const std::vector<fdfd::three::ports::PortMode3d>& modes,
                                                        const std::vector<Axis>& components) {
    if (modes.empty()) return refuse("a mode monitor needs at least one mode");
    const std::array<std::size_t, 3> counts{grid.nx, grid.ny, grid.nz};
    // Each mode's frequency, and one transform per plane: its frequencies
    // (each once) and the box its modes' projections read.
    struct Plane {
        Axis normal;
        std::size_t plane;
        std::array<std::size_t, 4> range;  // inclusive, along u and v
        std::vector<double> frequencies;
    };
    std::vector<Plane> planes;
    monitors::ModeGroup group;
    for (const auto& mode : modes) {
        const std::size_t a = index(mode.normal);
        const std::size_t u = (a + 1) % 3;
        const std::size_t v = (a + 2) % 3;
        // `plane < counts` is tested as well as `plane + 1 < counts` because the largest index
        // would wrap to 0 when 1 is added and pass the second test alone.
        if (mode.nu != counts[u] || mode.nv != counts[v] || mode.step != grid.step(mode.normal) ||
            !(mode.plane < counts[a] && mode.plane + 1 < counts[a]))
            return refuse("a mode's plane and the next must be this grid's: solve it with FDFD on the same grid");
        const double x = mode.k0 * dt / 2;
        const auto beyond = [&] {
            return refuse(text::fmt("the mode's k0 = {} rad/µm is beyond the time step's Nyquist frequency", mode.k0));
        };
        // Written as a negated range so that a NaN is refused too. At x = 1 the frequency would be
        // exactly 1/(2·dt), the Nyquist limit.
        if (!(x >= 0 && x < 1)) return beyond();
        // Solves sin(π·f·dt) = k0·dt/2, the leapfrog relation between a true frequency and the one
        // its time differences see. With k0 = 10 and dt = 0.1, x = 0.5 and f = 1.667, whereas
        // k0/(2π) would give 1.592.
        const double f = std::asin(x) * (2 / dt) / (2 * std::numbers::pi);
        // Catches k0 = 0, which passes the range test above but yields f = 0.
        if (!(f > 0) || !std::isfinite(f)) return beyond();
        const std::array<std::size_t, 4> range = monitors::projection_range(mode);
        std::size_t p = 0;
        while (p < planes.size() && !(planes[p].normal == mode.normal && planes[p].plane == mode.plane)) ++p;
        if (p == planes.size()) planes.push_back(Plane{mode.normal, mode.plane, range, {}});
        Plane& pl = planes[p];
        // Grows the plane's box to cover every mode on it: ranges 3 to 8 and 5 to 12 become 3 to
        // 12. For a plane just added this changes nothing.
        pl.range = {std::min(pl.range[0], range[0]), std::max(pl.range[1], range[1]), std::min(pl.range[2], range[2]),
                    std::max(pl.range[3], range[3])};
        std::size_t k = 0;
        // Only bit-identical frequencies share a slot. Modes with the same k0 do, as the same dt
        // enters their conversion; a difference in the last bit makes a new one.
        while (k < pl.frequencies.size() && std::bit_cast<std::uint64_t>(pl.frequencies[k]) != std::bit_cast<std::uint64_t>(f))
            ++k;
        if (k == pl.frequencies.size()) pl.frequencies.push_back(f);
        // `p` and `k` are positions in `planes` and in that plane's frequency list, so neither
        // list may be reordered afterwards.
        group.modes.push_back(monitors::ModeMonitor{mode, p, k});
    }
    // E along u and v on the plane and the next, E along the normal on the
    // plane: up to three series per transform, the largest counted for all.
    std::size_t volume = 0, frequencies = 0;
    // The two maxima may come from different planes, which keeps the estimate an upper bound.
    // Planes of 200 values at 5 frequencies and 800 at 1 are counted as 800 at 5 for both.
    for (const Plane& pl : planes) {
        volume = std::max(volume, 2 * (pl.range[1] - pl.range[0] + 1) * (pl.range[3] - pl.range[2] + 1));
        frequencies = std::max(frequencies, pl.frequencies.size());
    }
    const auto series = checked::mul<std::size_t>(3, planes.size());
    if (!series) return refuse(text::fmt("a mode monitor of {} modes is too large", modes.size()));
    TAV_TRY_VOID(check_room("a mode monitor", *series, volume, frequencies));
    for (const Plane& pl : planes) {
        const std::size_t a = index(pl.normal);
        const std::size_t u = (a + 1) % 3;
        const std::size_t v = (a + 2) % 3;
        monitors::Dft dft;
        dft.frequencies = pl.frequencies;
        for (std::size_t c : {u, v, a}) {
            // A component left out gets no series, and `ModeGroup::value` then reads it as zero.
            if (std::find(components.begin(), components.end(), static_cast<Axis>(c)) == components.end()) continue;
            monitors::Series s;
            std::array<std::size_t, 3> lo{}, hi{};
            lo[u] = pl.range[0], hi[u] = pl.range[1] + 1;
            lo[v] = pl.range[2], hi[v] = pl.range[3] + 1;
            lo[a] = pl.plane;
            // E along the normal is needed on the plane only, one layer; the transverse components
            // take the next plane too. That plane exists, as checked for each mode above.
            hi[a] = pl.plane + (c == a ? 1 : 2);
            s.x0 = lo[0], s.x1 = hi[0], s.y0 = lo[1], s.y1 = hi[1], s.z0 = lo[2], s.z1 = hi[2];
            s.field = Field::E;
            s.component = static_cast<Axis>(c);
            TAV_TRY(values, zeros(s.volume(), dft.frequencies.size()));
            s.values = std::move(*values);
            dft.series.push_back(std::move(s));
        }
        // Pushed in the order of `planes`, so the index stored in each mode monitor finds its
        // transform.
        group.dfts.push_back(std::move(dft));
    }
    monitors.modes.push_back(std::move(group));
    return monitors.modes.size() - 1;
}

std::vector<double> Simulation::flux(std::size_t handle) const {
    TAV_ASSERT(handle < monitors.fluxes.size(), "a flux monitor handle of this simulation");
    const monitors::Flux& f = monitors.fluxes[handle];
    const std::size_t count = f.entries.empty() ? 0 : f.entries.front().dft.frequencies.size();
    // Starting from −0.0 keeps the first term's bits, since −0.0 + x is x even for x = −0.0, while
    // +0.0 would turn that into +0.0.
    std::vector<double> out(count, -0.0);
    // The frequencies in parallel: each reads the transforms only.
    pool::for_each_index(count, [&](std::size_t k) {
        // Each task writes its own out[k] and adds the entries in their stored order, so neither a
        // lock nor the scheduling affects the sums.
        for (const monitors::FluxEntry& entry : f.entries) out[k] += entry.weight * entry.plane.flux(grid, entry.dft, k);
    });
    return out;
}

error::Result<std::vector<std::pair<Complex, Complex>>> Simulation::mode_amplitudes(
    std::size_t handle, const fdfd::three::Boundaries3d& boundaries) const {
    TAV_ASSERT(handle < monitors.modes.size(), "a mode monitor handle of this simulation");
    TAV_TRY_VOID(boundaries.check(grid));
    // Each mode on its own, in parallel: they only read the transforms.
    const monitors::ModeGroup& group = monitors.modes[handle];
    using Pair = std::pair<Complex, Complex>;
    // Index i is the mode's number in the group, which `ModeGroup::value` uses to pick the
    // transform and the frequency.
    return pool::map_indexed<Pair>(group.modes.size(), [&](std::size_t i) -> error::Result<Pair> {
        const monitors::ModeMonitor& m = group.modes[i];
        // The lattice is made per mode because it depends on the mode's own k0.
        const fdfd::three::Lattice lattice = fdfd::three::Lattice::make(grid, boundaries, m.mode.k0);
        // The reader always returns a value: cells outside the recorded box give zero, not an
        // empty optional.
        const fdfd::three::ports::Reader reader = [&](Axis c, const fdfd::three::Cell& cell) {
            return std::optional<Complex>(group.value(i, c, cell));
        };
        return fdfd::three::ports::mode_amplitudes_of(lattice, m.mode, reader);
    });
}

}  // namespace fdtd
