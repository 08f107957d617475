// src/job/fdtd/results.cpp — sources and monitors into the engine, and
// their records into events.
#include "job/fdtd/results.hpp"

#include <cmath>

#include "fdtd/bloch.hpp"
#include "job/rules.hpp"
#include "text/text.hpp"

namespace job::fdtd {

namespace {

std::size_t ix(Axis a) { return ::fdfd::three::index(a); }

error::Error unbuilt(std::string_view label, std::string_view what) {
    return error::Error::invalid(
        "job kind", text::fmt("{}: {} aren't available in this build yet", label, what));
}

// The Yee node of a component nearest to a point: along the component's
// own axis (E) or the two others (H) the node lies half a cell on.
Cell node_of(const Grid& g, Field field, Axis component, const std::array<double, 3>& p) {
    Cell c{};
    for (std::size_t a = 0; a < 3; ++a) {
        const Axis axis = ::fdfd::three::axis_of(a);
        const bool half = field == Field::E ? axis == component : axis != component;
        const double n = static_cast<double>(g.count(axis));
        double u = (p[a] - g.corner(axis)) / g.step(axis) - (half ? 0.5 : 0.0);
        double t = std::round(u);
        if (!(t >= 0)) t = 0;
        if (t > n - 1) t = n - 1;
        c[a] = static_cast<std::size_t>(t);
    }
    return c;
}

}  // namespace

error::Result<void> check_unbuilt(const Setup& setup) {
    for (std::size_t i = 0; i < setup.sources.size(); ++i) {
        const std::string label = text::fmt("source {} ({})", i + 1, setup.task.source[i].type);
        if (std::holds_alternative<ModeSource>(setup.sources[i])) return error::fail(unbuilt(label, "mode sources"));
        if (std::holds_alternative<PlaneWaveSource>(setup.sources[i])) return error::fail(unbuilt(label, "plane waves"));
        if (std::holds_alternative<BeamSource>(setup.sources[i])) return error::fail(unbuilt(label, "Gaussian beams"));
    }
    for (std::size_t j = 0; j < setup.monitors.size(); ++j) {
        const std::string label = text::fmt("monitor {} ({})", j + 1, setup.task.monitor[j].type);
        if (std::holds_alternative<ResonanceMonitor>(setup.monitors[j])) continue;
        return error::fail(unbuilt(label, "mode, flux and field monitors"));
    }
    for (std::size_t j = 0; j < setup.monitors.size(); ++j)
        if (std::holds_alternative<ResonanceMonitor>(setup.monitors[j]))
            return error::fail(unbuilt(text::fmt("monitor {} ({})", j + 1, setup.task.monitor[j].type),
                                       "resonance monitors (harmonic inversion)"));
    return {};
}

const ::fdtd::Simulation* bloch_twin(const ::fdtd::Simulation& sim) { return sim.bloch ? &sim.bloch->twin : nullptr; }

error::Result<Monitors> add_items(::fdtd::Simulation& sim, Setup& setup, const ::fdfd::three::Permittivity&,
                                  const ::fdtd::Gaussian& pulse) {
    Monitors m;
    for (double w : setup.wavelengths) m.frequencies.push_back(1 / w);
    for (const SourcePlan& plan : setup.sources) {
        if (const auto* d = std::get_if<DipoleSource>(&plan)) {
            ::fdtd::Source s{::fdtd::Waveform(pulse), node_of(sim.grid, d->field, d->component, d->position), d->field,
                             d->component};
            sim.sources.push_back(s);
        }
    }
    for (const MonitorPlan& plan : setup.monitors) {
        if (const auto* r = std::get_if<ResonanceMonitor>(&plan)) {
            const Grid& g = sim.grid;
            ::fdtd::Probe p;
            p.cell = r->cell[0] + g.nx * (r->cell[1] + g.ny * r->cell[2]);
            p.field = r->field;
            p.component = r->component;
            sim.probes.push_back(std::move(p));
            m.added.push_back(AddedResonance{r->name, component_name(r->field, r->component), r->position,
                                             sim.probes.size() - 1});
        }
    }
    return m;
}

std::vector<Event> spectra(const ::fdtd::Simulation&, const Setup&, const Monitors&, bool) { return {}; }

error::Result<void> record_monitor_results(::run::Run&, const ::fdtd::Simulation&, const Setup&, const Monitors&) {
    return {};
}

}  // namespace job::fdtd
