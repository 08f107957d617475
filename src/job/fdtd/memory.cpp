// src/job/fdtd/memory.cpp — the bytes an fdtd run will hold, counted from
// its set-up before anything is allocated, and the check against the
// memory the process can have (the machine's, or less under an
// address-space limit).
#include "job/fdtd/memory.hpp"

#include <algorithm>
#include <array>
#include <complex>
#include <optional>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "fdtd/monitors/monitors.hpp"
#include "job/fdtd/dispersion.hpp"
#include "job/fdtd/items.hpp"
#include "job/fdtd/results.hpp"
#include "job/fdtd/run.hpp"
#include "job/visit.hpp"
#include "text/text.hpp"

namespace job::fdtd {

namespace {

std::size_t ix(Axis a) { return ::fdfd::three::index(a); }

}  // namespace

std::optional<std::uint64_t> memory_estimate(const Setup& setup) {
    const Grid& g = setup.grid;
    const std::array<std::size_t, 3> counts{g.nx, g.ny, g.nz};
    bool twin = false;
    for (std::size_t a = 0; a < 3; ++a)
        twin = twin || ::fdtd::bloch_wavenumber(setup.boundaries.along(a)) != 0;
    std::optional<std::uint64_t> total = ::fdtd::Simulation::estimate_bytes(g, setup.boundaries);
    const auto add = [&](std::optional<std::uint64_t> bytes) {
        total = total && bytes ? checked::add<std::uint64_t>(*total, *bytes) : std::nullopt;
    };
    const std::size_t frequencies = setup.wavelengths.size();
    // The sums the tiled kernel adds to (transforms of a few frequencies),
    // which a batch that asks the stop copies aside first: at most a quarter
    // of the cells, as the run's batching asks only then.
    std::optional<std::uint64_t> kernel_values = 0;
    std::optional<std::uint64_t> captured = 0;   // values per step
    const auto transform = [&](std::size_t series, std::size_t volume, std::size_t count) {
        add(::fdtd::monitors::transform_bytes(series, volume, count, twin));
        // Its phasors: two per frequency for each held step.
        add(checked::product<std::uint64_t>(::fdtd::monitors::held_steps(count), 2 * count,
                                            sizeof(std::complex<double>)));
        if (count <= ::fdtd::monitors::direct_frequencies) {
            if (kernel_values) {
                const auto values = checked::product<std::uint64_t>(series, volume, count);
                kernel_values = values ? checked::add<std::uint64_t>(*kernel_values, *values) : std::nullopt;
            }
        } else if (captured) {
            // The tiled batches capture its boxes at each of their steps
            // (the twin's batches too) before they are held: counted below,
            // with the batches' depth.
            const auto values = checked::product<std::uint64_t>(series, volume, std::size_t{twin ? 2u : 1u});
            captured = values ? checked::add<std::uint64_t>(*captured, *values) : std::nullopt;
        }
    };
    // A mode monitor of one mode per frequency: one transform of E on the
    // plane and the next at every frequency (at most the whole plane), and
    // the modes' copies (four complex values per cell of the plane).
    const auto modes = [&](Axis normal) {
        const std::size_t a = ix(normal);
        const std::size_t plane = counts[(a + 1) % 3] * counts[(a + 2) % 3];
        transform(3, 2 * plane, frequencies);
        add(checked::product<std::uint64_t>(frequencies, plane, 4 * sizeof(std::complex<double>)));
    };
    // A flux plane as `add_flux` counts it: four series of twice the window.
    const auto flux = [&](const FluxPlane& p) {
        const std::size_t a = ix(p.normal);
        std::size_t across = 1;
        for (std::size_t w = 0; w < 2; ++w)
            across *= p.range[w] ? (*p.range[w])[1] - (*p.range[w])[0] + 1 : counts[(a + 1 + w) % 3];
        transform(4, 2 * across, frequencies);
    };
    std::size_t maps = 0;  // the values of the largest field map
    // A mode source keeps a mode monitor of its own; the other sources
    // keep nothing beside the fields.
    const Each source{
        [&](const ModeSource& ms) { modes(ms.normal); },
        [](const DipoleSource&) {},
        [](const PlaneWaveSource&) {},
        [](const BeamSource&) {},
    };
    for (const SourcePlan& plan : setup.sources) std::visit(source, plan);
    const Each monitor{
        [&](const ModeMonitor& mm) { modes(mm.normal); },
        [&](const FluxMonitor& f) { flux(f.plane); },
        [&](const FluxBoxMonitor& b) {
            for (const auto& [p, sign] : b.planes) flux(p);
        },
        [&](const FieldMonitor& fm) {
            const std::size_t mx = setup.margins[0], my = setup.margins[1];
            const std::size_t area = g.nx > 2 * mx && g.ny > 2 * my ? (g.nx - 2 * mx) * (g.ny - 2 * my) : 1;
            transform(e_components(setup).size(), area, fm.wavelengths.size());
            maps = std::max(maps, area);
        },
        // A probe holds one value a step, not a copy of the grid: left out.
        [](const ResonanceMonitor&) {},
    };
    for (const MonitorPlan& plan : setup.monitors) std::visit(monitor, plan);
    // The pieces in flight while the largest map is recorded, beside all
    // the above.
    add(map_recording_bytes(maps));
    const auto cells = checked::product<std::uint64_t>(g.nx, g.ny, g.nz);
    if (!cells) return std::nullopt;
    // Batches whose sums run whole run deeper (`batching`).
    const std::size_t depth =
        !kernel_values || sums_run_whole(*cells, *kernel_values) ? (g.nz == 1 ? planar_summing_depth : summing_depth)
                                                                 : Batching{}.depth;
    add(captured ? checked::product<std::uint64_t>(*captured, depth, sizeof(double)) : std::nullopt);
    const std::uint64_t aside = kernel_values ? std::min<std::uint64_t>(*kernel_values, *cells / 4) : *cells / 4;
    add(checked::product<std::uint64_t>(aside, sizeof(std::complex<double>)));
    add(dispersion_bytes(setup));
    return total;
}

error::Result<void> check_memory(const Setup& setup) {
    const std::optional<std::uint64_t> need = memory_estimate(setup);
    const checked::MemoryRoom room = checked::memory_room();
    if (need && checked::room_for(*need, room.bytes)) return {};
    return error::invalid("fdtd", text::fmt("the run needs {} for its fields and monitors, more than {}: "
                                            "take a larger step_nm, a smaller window or fewer monitors",
                                            need ? text::bytes(*need) : std::string("more memory than can be counted"),
                                            checked::room_words(room, text::bytes(room.bytes), "the machine's")));
}

}  // namespace job::fdtd
