// src/job/fdtd/results.cpp — the monitors' records into events: the
// spectra, the field maps (recorded in pieces) and the resonances.
#include "job/fdtd/results.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <limits>
#include <optional>
#include <string_view>

#include "fdtd/bloch.hpp"
#include "fdtd/harminv.hpp"
#include "fdtd/monitors/monitors.hpp"
#include "halt/meter.hpp"
#include "job/fdtd/run.hpp"
#include "job/visit.hpp"
#include "json/write.hpp"
#include "pool/pool.hpp"
#include "stack/stack.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace job::fdtd {

namespace {

constexpr double smallest_normal = 2.2250738585072014e-308;
constexpr double pi = 3.141592653589793;

}  // namespace

namespace {

// The pieces a field map has in flight at once, per pool thread: each holds
// its values and their text (at most 16 characters a value).
constexpr std::size_t map_pieces_per_thread = 4;
constexpr std::size_t map_piece_bytes = map_piece * (sizeof(double) + 16);

std::size_t map_pieces_in_flight(std::size_t values) {
    return std::min((values + map_piece - 1) / map_piece,
                    map_pieces_per_thread * std::max<std::size_t>(pool::threads(), 1));
}

}  // namespace

std::uint64_t map_recording_bytes(std::size_t values) {
    return static_cast<std::uint64_t>(map_pieces_in_flight(values)) * map_piece_bytes;
}

namespace {

// The sums a transform holds (its values over every frequency).
std::size_t sums_of(const ::fdtd::monitors::Dft& dft) {
    std::size_t n = 0;
    for (const auto& s : dft.series) n += s.values.size();
    return n;
}

// The sums of mode monitor `index`'s group, and of flux plane `index`.
std::size_t group_sums(const ::fdtd::Simulation& sim, std::size_t index) {
    std::size_t n = 0;
    for (const auto& d : sim.monitors.modes[index].dfts) n += sums_of(d);
    return n;
}
std::size_t flux_sums(const ::fdtd::Simulation& sim, std::size_t index) {
    std::size_t n = 0;
    for (const auto& entry : sim.monitors.fluxes[index].entries) n += sums_of(entry.dft);
    return n;
}

using AmplitudePairs = std::vector<std::pair<std::complex<double>, std::complex<double>>>;

// The powers at each mode source's own monitor, m in the order of the mode
// sources: the one it launches (along its direction) and the one coming
// back, at frequency j; not-a-number past the amplitudes it has.
struct Launched {
    const Monitors& monitors;
    std::vector<AmplitudePairs> pairs;

    double launched(std::size_t m, std::size_t j) const {
        if (j >= pairs[m].size()) return std::nan("");
        return forward(m) ? std::norm(pairs[m][j].first) : std::norm(pairs[m][j].second);
    }
    double back(std::size_t m, std::size_t j) const {
        if (j >= pairs[m].size()) return std::nan("");
        return forward(m) ? std::norm(pairs[m][j].second) : std::norm(pairs[m][j].first);
    }
    bool forward(std::size_t m) const { return monitors.sources[m].second == Direction::Forward; }
};

// The amplitudes of every mode source's own monitor, `poll` counting each
// group's sums before it is read: stopped once it answers true.
halt::Outcome<Launched> launched_amplitudes(const ::fdtd::Simulation& sim, const Monitors& monitors,
                                            const ::fdfd::three::Boundaries3d& lb, halt::LocalMeter& poll) {
    Launched out{monitors, {}};
    for (const auto& [index, dir] : monitors.sources) {
        if (poll.add(group_sums(sim, index))) return halt::stopped;
        auto a = sim.mode_amplitudes(index, lb);
        out.pairs.push_back(a ? std::move(*a) : AmplitudePairs{});
    }
    return out;
}

// What the spectra are divided by at each frequency: the power the sources
// send in (the mode sources' launched power, the plane waves' and beams'
// power through their planes), or with a dipole the source spectrum itself.
struct Incident {
    std::vector<double> power;
    bool dipole = false;
};

Incident incident_power(const Setup& setup, const Grid& g, const std::vector<double>& S, const Launched& launched) {
    const std::size_t F = S.size();
    Incident in{std::vector<double>(F, 0.0), false};
    std::vector<double>& I = in.power;
    std::size_t mode_number = 0;
    const Each add{
        [&](const DipoleSource&) { in.dipole = true; },
        [&](const ModeSource&) {
            for (std::size_t j = 0; j < F; ++j) I[j] += launched.launched(mode_number, j);
            ++mode_number;
        },
        [&](const PlaneWaveSource& p) {
            const double ex = static_cast<double>(p.high[0] - p.low[0]) * g.dx;
            const double ey = static_cast<double>(p.high[1] - p.low[1]) * g.dy;
            const double ez = static_cast<double>(p.high[2] - p.low[2]) * g.dz;
            const double A = p.direction[0] != 0 ? ey * ez : p.direction[1] != 0 ? ex * ez
                                                         : p.direction[2] != 0 ? ex * ey : ey * ez;
            for (std::size_t j = 0; j < F; ++j) I[j] += 0.5 * std::sqrt(p.eps) * S[j] * A;
        },
        [&](const BeamSource& b) {
            // The power its plane waves carry, not the paraxial ½·√ε·(area):
            // a profile of Gaussian transverse E carries ⟨1/cos θ⟩ more in
            // p and ⟨cos θ⟩ less in s over its angular spectrum (±1.5% at
            // a waist of 1 µm in oxide), so the paraxial term set TM apart.
            for (std::size_t j = 0; j < F; ++j) I[j] += S[j] * b.power;
        },
    };
    for (const SourcePlan& plan : setup.sources) std::visit(add, plan);
    if (in.dipole) I = S;
    return in;
}

// The "fdtd_spectrum" events, in the order they are added, each over the
// spectrum's wavelengths at the time of the simulation's last step.
struct SpectrumEvents {
    std::vector<double> wavelengths;
    double time = 0;
    bool last = false;
    std::vector<Event> out;

    void add(std::string monitor, std::string kind, std::string q, std::vector<SpectrumSeries> series) {
        FdtdSpectrum e;
        e.monitor = std::move(monitor);
        e.kind = std::move(kind);
        e.quantity = std::move(q);
        e.wavelengths_um = wavelengths;
        e.series = std::move(series);
        e.time_um = time;
        e.last = last;
        out.emplace_back(std::move(e));
    }
};

// Each mode source's reflection: the power back into its mode over the
// power it launches into it.
void add_reflections(SpectrumEvents& events, const Setup& setup, const Launched& launched, std::size_t F) {
    std::size_t mode_number = 0;
    for (std::size_t i = 0; i < setup.sources.size(); ++i) {
        const auto* ms = std::get_if<ModeSource>(&setup.sources[i]);
        if (!ms) continue;
        std::vector<double> values;
        for (std::size_t j = 0; j < std::min(F, launched.pairs[mode_number].size()); ++j)
            values.push_back(launched.back(mode_number, j) / launched.launched(mode_number, j));
        events.add(text::fmt("source {}", i + 1), "reflection",
                   "power back into the source's mode / power the source launches into it",
                   {SpectrumSeries{text::fmt("back along {}", axis_letter(ms->normal)), std::move(values)}});
        ++mode_number;
    }
}

// The spectra of the mode, flux and flux-box monitors over the incident
// power, `poll` counting the sums of each before it is read: stopped once
// it answers true.
halt::Outcome<void> add_monitor_spectra(SpectrumEvents& events, const ::fdtd::Simulation& sim,
                                        const Monitors& monitors, const ::fdfd::three::Boundaries3d& lb,
                                        const Incident& incident, halt::LocalMeter& poll) {
    const std::vector<double>& I = incident.power;
    const std::size_t F = I.size();
    const auto quantity = [&](std::string_view base) {
        return incident.dipole ? text::fmt("{} per unit source spectrum, |field|^2 um^2", base)
                               : text::fmt("{} / incident power", base);
    };
    const Each add{
        [&](const AddedMode& m) -> halt::Outcome<void> {
            if (poll.add(group_sums(sim, m.monitor))) return halt::stopped;
            auto amps = sim.mode_amplitudes(m.monitor, lb);
            std::vector<double> fwd, bwd;
            if (amps)
                for (std::size_t j = 0; j < std::min(F, amps->size()); ++j) {
                    fwd.push_back(std::norm((*amps)[j].first) / I[j]);
                    bwd.push_back(std::norm((*amps)[j].second) / I[j]);
                }
            const auto axis = axis_letter(m.normal);
            events.add(m.name, "mode", quantity("power in the guide's mode"),
                       {SpectrumSeries{text::fmt("towards +{}", axis), std::move(fwd)},
                        SpectrumSeries{text::fmt("towards -{}", axis), std::move(bwd)}});
            return {};
        },
        [&](const AddedFlux& f) -> halt::Outcome<void> {
            if (poll.add(flux_sums(sim, f.flux))) return halt::stopped;
            const std::vector<double> flux = sim.flux(f.flux);
            std::vector<double> values;
            for (std::size_t j = 0; j < std::min(F, flux.size()); ++j) values.push_back(flux[j] / I[j]);
            events.add(f.name, "flux", quantity("flux"),
                       {SpectrumSeries{text::fmt("towards +{}", axis_letter(f.normal)), std::move(values)}});
            return {};
        },
        [&](const AddedFluxBox& b) -> halt::Outcome<void> {
            std::vector<double> total(F, 0.0);
            for (const auto& [index, sign] : b.planes) {
                if (poll.add(flux_sums(sim, index))) return halt::stopped;
                const std::vector<double> flux = sim.flux(index);
                for (std::size_t j = 0; j < std::min(F, flux.size()); ++j) total[j] += sign * flux[j];
            }
            for (std::size_t j = 0; j < F; ++j) total[j] /= I[j];
            events.add(b.name, "flux_box", quantity("flux"), {SpectrumSeries{"out of the box", std::move(total)}});
            return {};
        },
        // Their events are no spectra over the incident power: field maps
        // and resonances are recorded on their own.
        [](const AddedField&) -> halt::Outcome<void> { return {}; },
        [](const AddedResonance&) -> halt::Outcome<void> { return {}; },
    };
    for (const Added& a : monitors.added) TAV_TRY_VOID(std::visit(add, a));
    return {};
}

}  // namespace

std::vector<Event> spectra(const ::fdtd::Simulation& sim, const Setup& setup, const Monitors& monitors, bool last) {
    PulseSpectrum pulse;
    return *halt::unstopped(spectra_until(sim, setup, monitors, pulse, last, {}, 1));
}

halt::Outcome<std::vector<Event>> spectra_until(const ::fdtd::Simulation& sim, const Setup& setup,
                                                const Monitors& monitors, PulseSpectrum& pulse, bool last,
                                                const halt::Ask& until, std::size_t every) {
    const auto& fs = monitors.frequencies;
    // The pulse's terms count on a meter of their own: the questions of the
    // sums read fall where they would without them.
    halt::LocalMeter terms(until, static_cast<double>(every));
    TAV_TRY(source, pulse.values_until(setup.waveform(), sim.dt, sim.steps, fs, terms));
    const std::vector<double>& S = **source;
    halt::LocalMeter poll(until, static_cast<double>(every));
    const auto lb = ::fdtd::lattice_boundaries(setup.boundaries);
    TAV_TRY(launched, launched_amplitudes(sim, monitors, lb, poll));
    const Incident incident = incident_power(setup, sim.grid, S, *launched);
    SpectrumEvents events;
    for (double f : fs) events.wavelengths.push_back(1 / f);
    events.time = static_cast<double>(sim.steps) * sim.dt;
    events.last = last;
    add_reflections(events, setup, *launched, fs.size());
    TAV_TRY_VOID(add_monitor_spectra(events, sim, monitors, lb, incident, poll));
    return std::move(events.out);
}

namespace {

// The map values of the cells first, first + 1, ... (x fastest over the
// u-cell rows of the interior) into out[0, count): the sum over x, y, z of
// |E|² at wavelength w, a component without a value counting 0.
void map_values(const ::fdtd::monitors::Dft& dft, const Setup& setup, std::size_t u, std::size_t w,
                std::size_t first, std::size_t count, double* out) {
    std::fill(out, out + count, 0.0);
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    for (std::size_t i = first; i < first + count;) {
        const std::size_t r = i / u, c = i % u;
        const std::size_t n = std::min(first + count - i, u - c);  // to the row's end
        for (Axis axis : ::fdfd::three::axes)
            dft.add_norms(Field::E, axis, my + r, setup.view_plane, mx + c, mx + c + n, w, out + (i - first));
        i += n;
    }
}

// Whether the map values of those cells are all zero (+0, as `map_values`
// gives them where every phasor is ±0), found without a norm.
bool map_zero(const ::fdtd::monitors::Dft& dft, const Setup& setup, std::size_t u, std::size_t w,
              std::size_t first, std::size_t count) {
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    for (std::size_t i = first; i < first + count;) {
        const std::size_t r = i / u, c = i % u;
        const std::size_t n = std::min(first + count - i, u - c);  // to the row's end
        for (Axis axis : ::fdfd::three::axes)
            if (!dft.zero_row(Field::E, axis, my + r, setup.view_plane, mx + c, mx + c + n, w)) return false;
        i += n;
    }
    return true;
}

// The values of map piece p, of a map of n values: what a piece counts on
// the meter that asks the stop as it is taken.
std::size_t piece_values(std::size_t n, std::size_t p) { return std::min(map_piece, n - p * map_piece); }

// The largest map value (not-a-number ignored), at least the smallest
// normal double, and which pieces hold only zeros (most of a map early in
// a run, where no field has reached yet): pieces in parallel, each its own
// cells, a block at a time (a block of zero phasors adds nothing to the
// peak). The leading run of zero pieces needs no peak: `zeros(p)` takes
// each of them in order as soon as it and those before are scanned (and
// writes it while the rest is scanned); `leading` counts them. Each piece,
// once scanned, counts its values on `poll` as it is taken, in order: once
// that has answered true no piece is begun, nothing more is taken, and the
// scan is stopped.
struct MapScan {
    double peak = smallest_normal;
    std::vector<char> zero;  // per piece
    std::size_t leading = 0;
};
template <class Zeros>
halt::Outcome<MapScan> map_scan(const ::fdtd::monitors::Dft& dft, const Setup& setup, std::size_t u, std::size_t n, std::size_t w,
                 Zeros&& zeros, halt::LocalMeter& poll) {
    constexpr std::size_t block = 2048;
    const std::size_t pieces = (n + map_piece - 1) / map_piece;
    std::vector<double> peaks(pieces, smallest_normal);
    MapScan out;
    out.zero.assign(pieces, 0);
    // A piece holds nothing while it waits to be taken: all may be in
    // flight, so that the scan does not wait for the writing.
    const halt::Outcome<void> scanned = pool::ordered_until(
        pieces, pieces, poll, [&](std::size_t p) { return piece_values(n, p); },
        [&](std::size_t p) {
            std::array<double, block> values;
            double peak = smallest_normal;
            bool zero = true;
            for (std::size_t first = p * map_piece; first < std::min(n, (p + 1) * map_piece); first += block) {
                const std::size_t count = std::min(block, n - first);
                if (map_zero(dft, setup, u, w, first, count)) continue;
                map_values(dft, setup, u, w, first, count, values.data());
                for (std::size_t i = 0; i < count; ++i) {
                    if (!std::isnan(values[i])) peak = std::max(peak, values[i]);
                    zero = zero && std::bit_cast<std::uint64_t>(values[i]) == 0;
                }
            }
            peaks[p] = peak;
            out.zero[p] = zero;
        },
        [&](std::size_t p) -> error::Result<void> {
            // A failed write is the caller's to answer, after the scan.
            if (out.leading < p || !out.zero[p]) return {};
            zeros(p);
            out.leading = p + 1;
            return {};
        });
    if (scanned.stopped()) return halt::stopped;
    if (pieces > 0) out.peak = *std::max_element(peaks.begin(), peaks.end());
    return out;
}

// Appends the values of a map, divided by its peak, as 32-bit floats
// separated by commas (the first value of the map without one). Runs of
// zeros, most of a map early in a run, are copied from a text of zeros.
// The text of a piece of zeros: each value's comma and zero, a piece's worth.
const std::string& zero_values() {
    static const std::string zeros = [] {
        std::string one = ",";
        json::write_number(one, 0.0f);
        std::string out;
        out.reserve(map_piece * one.size());
        for (std::size_t i = 0; i < map_piece; ++i) out += one;
        return out;
    }();
    return zeros;
}

void map_text(std::string& text, const double* values, std::size_t count, bool first, double peak) {
    const std::string& zeros = zero_values();
    const std::size_t zero = zeros.size() / map_piece;
    std::size_t i = 0;
    if (first && count > 0) {
        json::write_number(text, static_cast<float>(values[0] / peak));
        i = 1;
    }
    while (i < count) {
        const float x = static_cast<float>(values[i] / peak);
        if (std::bit_cast<std::uint32_t>(x) != 0) {
            text += ',';
            json::write_number(text, x);
            ++i;
            continue;
        }
        std::size_t run = 1;
        while (i + run < count && run < 256 && std::bit_cast<std::uint32_t>(static_cast<float>(values[i + run] / peak)) == 0)
            ++run;
        text.append(zeros, 0, run * zero);
        i += run;
    }
}

// Records the "field" event of wavelength w of a field monitor. Its values
// are formatted on the pool in pieces while the pieces before are written:
// the line is never held whole (hundreds of MB for a map of tens of
// millions of cells), and its bytes are those of the event rendered at once.
// `poll` counts the map's values as each piece is taken, in order, in both
// passes (the scan for the peak, then the writing): once it has answered
// true, no piece is begun, the line is taken back out of the log and the
// answer is stopped.
halt::Outcome<void> record_map(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                               const AddedField& f, std::size_t w, halt::LocalMeter& poll) {
    const Grid& g = sim.grid;
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    const std::size_t u = g.nx > 2 * mx ? g.nx - 2 * mx : 0, v = g.ny > 2 * my ? g.ny - 2 * my : 0;
    const std::size_t n = u * v;
    const auto& dft = sim.monitors.dfts[f.dft];
    // The event without its values gives the text around them.
    ::job::Field e;
    e.label = setup.three_d ? text::fmt("|E|^2 by FDTD's transform, on z = {} um", setup.view_z)
                            : std::string("|E|^2 by FDTD's transform, 2D by the effective index method");
    e.wavelength_um = f.wavelengths[w];
    e.z_um = setup.view_z;
    const Pair xi = setup.inner(0), yi = setup.inner(1);
    e.intensity.nx = u;
    e.intensity.ny = v;
    e.intensity.x0 = xi[0];
    e.intensity.x1 = xi[1];
    e.intensity.y0 = yi[0];
    e.intensity.y1 = yi[1];
    std::string around;
    Event(std::move(e)).write_json(around);
    constexpr std::string_view close = "]}}";
    TAV_ASSERT(around.ends_with("[]}}"), "a field event ending with its values");
    TAV_TRY(line, out.line());
    TAV_TRY_VOID(line->add(std::string_view(around).substr(0, around.size() - close.size())));
    const std::size_t pieces = (n + map_piece - 1) / map_piece;
    // The text of piece p if its values are all zero: they are +0 (so +0
    // after the division by any peak), and map_text would give this text.
    const auto zero_text = [&](std::size_t p) {
        const std::string& zeros = zero_values();
        const std::size_t one = zeros.size() / map_piece, size = piece_values(n, p);
        return std::string_view(zeros).substr(p == 0 ? 1 : 0, size * one - (p == 0 ? 1 : 0));
    };
    error::Result<void> written;
    halt::Outcome<MapScan> scan = map_scan(
        dft, setup, u, n, w,
        [&](std::size_t p) {
            if (written) written = line->add(zero_text(p));
        },
        poll);
    TAV_TRY_VOID(written);
    if (scan.stopped()) return halt::stopped;   // the line is taken back out
    const double peak = scan->peak;
    // Pieces formatted on the pool and written in order, a few per thread
    // at a time, each slot reused by the piece that many places on.
    struct Piece {
        std::vector<double> values;
        std::string text;
        std::string_view written;   // the text, or that of zeros for a piece of zeros
    };
    const std::size_t in_flight = map_pieces_in_flight(n);
    std::vector<Piece> slots(in_flight);
    // The pieces after the leading zeros; a stop takes the line back out.
    TAV_TRY_VOID(pool::ordered_until(
        pieces - scan->leading, in_flight, poll, [&](std::size_t i) { return piece_values(n, scan->leading + i); },
        [&](std::size_t i) {
            const std::size_t p = scan->leading + i;
            Piece& piece = slots[i % in_flight];
            const std::size_t first = p * map_piece, size = piece_values(n, p);
            if (scan->zero[p]) {
                piece.written = zero_text(p);   // its values not read again
                return;
            }
            piece.values.resize(size);
            map_values(dft, setup, u, w, first, size, piece.values.data());
            piece.text.clear();
            piece.text.reserve(16 * size);
            map_text(piece.text, piece.values.data(), size, first == 0, peak);
            piece.written = piece.text;
        },
        [&](std::size_t i) { return line->add(slots[i % in_flight].written); }));
    TAV_TRY_VOID(line->add(close));
    TAV_TRY_VOID(line->end());
    return {};
}

}  // namespace

std::optional<SolveError> unfinite_spectrum(const FdtdSpectrum& spectrum, double wavelength_um) {
    const std::size_t F = spectrum.wavelengths_um.size();
    std::size_t all = 0, finite = 0;
    for (const SpectrumSeries& s : spectrum.series) {
        all += F;
        for (std::size_t j = 0; j < std::min(F, s.values.size()); ++j) finite += std::isfinite(s.values[j]) ? 1 : 0;
    }
    if (finite == all) return std::nullopt;
    return SolveError{std::nullopt, wavelength_um,
                      text::fmt("share of values not finite (null) in the final spectrum of {:?}", spectrum.monitor),
                      static_cast<double>(all - finite) / static_cast<double>(all)};
}

halt::Outcome<void> record_results_until(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                         const Monitors& monitors, PulseSpectrum& pulse, const halt::Ask& until,
                                         std::size_t every) {
    TAV_TRY(last, spectra_until(sim, setup, monitors, pulse, true, until, every));
    for (const Event& e : *last) TAV_TRY_VOID(out.record(e));
    // A spectrum that is not a number somewhere says so: its nulls are no
    // result.
    for (const Event& e : *last)
        if (const auto hole = unfinite_spectrum(*e.as<FdtdSpectrum>(), setup.task.wavelength_um))
            TAV_TRY_VOID(out.record(Event(*hole)));
    // So does a port window whose walls clip its mode: the spectra are off
    // by what the walls cut.
    for (const SolveError& c : monitors.clipped) TAV_TRY_VOID(out.record(Event(c)));
    return record_monitor_results_until(out, sim, setup, monitors, until, every);
}

namespace {

// The "fdtd_resonances" event of a resonance monitor: the series of its
// probe from the pulse's end on, decimated, by harmonic inversion over the
// band, each candidate judged on its own error, energy and stand above the
// noise (`harmonic::genuine`), so that a spurious strongly damped pair
// cannot hide the real modes, whatever their quality factor.
// A resonance monitor's event, and a "solve_error" for each resonance whose
// decay the series does not pin down (`unresolved_q`).
struct Rung {
    FdtdResonances event;
    std::vector<SolveError> bounds;
};

// The "solve_error" of a resonance whose Q the series does not pin down:
// the series and its two halves give it decays apart by d
// (`harmonic::half_disagreement`) above `harmonic::stable_share` of its
// decay γ, or (a mode that the halves miss or cannot judge) its decay lies
// within `harmonic::resolved_spreads` times the spread σ that the series'
// noise gives it. `value` the job's wavelength, `error` d/γ (σ/γ); the Q
// it resolves is π·f/d (π·f/σ). A "lower bound" when d (σ) reaches the
// decay, else "uncertain". None when pinned down or undamped.
std::optional<SolveError> unresolved_q(const FdtdResonances& ev, const FoundResonance& found,
                                       const ::fdtd::harmonic::Resonance& x, double apart, double noise,
                                       std::size_t samples, double step, double wavelength_um) {
    if (!(x.decay > 0)) return std::nullopt;
    double blur = apart;
    if (!std::isfinite(apart)) {
        const double spread = ::fdtd::harmonic::decay_spread(noise, x, samples, step);
        if (x.decay >= ::fdtd::harmonic::resolved_spreads * spread) return std::nullopt;
        blur = ::fdtd::harmonic::resolved_spreads * spread;
    } else if (!(apart > ::fdtd::harmonic::stable_share * x.decay)) {
        return std::nullopt;
    }
    const double resolved = pi * x.frequency / blur;
    if (blur >= x.decay)
        return SolveError{std::nullopt, wavelength_um,
                          text::fmt("Q of the resonance at {:.5} um of {:?}, a lower bound: its decay is within the "
                                    "series' noise (spread of the decay over the decay; Q resolved up to about {:.0})",
                                    found.wavelength_um, ev.monitor, resolved),
                          blur / x.decay};
    return SolveError{std::nullopt, wavelength_um,
                      text::fmt("Q of the resonance at {:.5} um of {:?}, uncertain: the series and its two halves give "
                                "it decays apart by that share of its decay (Q resolved up to about {:.0})",
                                found.wavelength_um, ev.monitor, resolved),
                      blur / x.decay};
}

error::Result<Rung> resonances(const ::fdtd::Simulation& sim, const Setup& setup, const Monitors& monitors,
                               const AddedResonance& r) {
    // The probe's values are read in place, only those kept (a long run holds
    // millions).
    const std::vector<double>& re = sim.probes[r.probe].values;
    const ::fdtd::Simulation* twin = bloch_twin(sim);
    const std::vector<double>* im = twin ? &twin->probes[r.probe].values : nullptr;
    const std::size_t held = im ? std::min(re.size(), im->size()) : re.size();
    const ::fdtd::Gaussian pulse = setup.waveform();
    const double t_pulse = pulse.delay + 6 * pulse.width;
    const double skip_d = std::ceil(t_pulse / sim.dt);
    const std::size_t skip = std::min<std::size_t>(
        held, std::isnan(skip_d) ? 0
              : skip_d >= 1.8e19 ? std::numeric_limits<std::size_t>::max()
                                 : static_cast<std::size_t>(skip_d));
    double f_lo = INFINITY, f_hi = -INFINITY;
    for (double f : monitors.frequencies)
        if (!std::isnan(f)) f_lo = std::min(f_lo, f), f_hi = std::max(f_hi, f);
    if (!(f_hi > f_lo)) {
        f_lo = setup.frequency - setup.bandwidth / 2;
        f_hi = setup.frequency + setup.bandwidth / 2;
    }
    const double sd = std::floor(0.25 / (sim.dt * f_hi));
    const std::size_t s = sd >= 1 && sd < 1e15 ? static_cast<std::size_t>(sd) : 1;
    std::vector<std::complex<double>> kept;
    for (std::size_t i = skip; i < held && kept.size() < 4000; i += s) kept.emplace_back(re[i], im ? (*im)[i] : 0.0);
    Rung out;
    FdtdResonances& ev = out.event;
    ev.monitor = r.name;
    ev.position_um = r.position;
    ev.component = r.component;
    if (kept.size() >= 8) {
        TAV_TRY_VOID(units::Frequency::natural(f_lo));
        TAV_TRY_VOID(units::Frequency::natural(f_hi));
        const double step = static_cast<double>(s) * sim.dt;
        // The record's largest value, the pulse's passage included: the
        // scale of its round-off.
        double peak = 0;
        for (std::size_t i = 0; i < held; ++i) peak = std::max(peak, std::hypot(re[i], im ? (*im)[i] : 0.0));
        TAV_TRY(judged, ::fdtd::harmonic::modes_of(kept, step, f_lo, f_hi, peak));
        TAV_TRY(apart, ::fdtd::harmonic::half_disagreement(kept, step, f_lo, f_hi, judged->modes));
        for (std::size_t k = 0; k < judged->modes.size(); ++k) {
            const auto& x = judged->modes[k];
            ev.resonances.push_back(FoundResonance{1 / x.frequency, x.frequency, pi * x.frequency / x.decay, x.decay,
                                                   std::abs(x.amplitude), x.error});
            if (auto bound = unresolved_q(ev, ev.resonances.back(), x, (*apart)[k], judged->noise, kept.size(), step,
                                          setup.task.wavelength_um))
                out.bounds.push_back(std::move(*bound));
        }
    }
    return out;
}

}  // namespace

halt::Outcome<void> record_monitor_results_until(::run::Run& out, const ::fdtd::Simulation& sim, const Setup& setup,
                                                 const Monitors& monitors, const halt::Ask& until, std::size_t every) {
    halt::LocalMeter poll(until, static_cast<double>(every));
    // Every resonance monitor's event, made at once when the first is due,
    // on the pool's threads (each its own), and recorded in monitor order:
    // one failure is returned where its monitor stands.
    std::vector<std::optional<error::Result<Rung>>> found;
    for (std::size_t k = 0; k < monitors.added.size(); ++k) {
        const Each record{
            [&](const AddedField& f) -> halt::Outcome<void> {
                for (std::size_t w = 0; w < f.wavelengths.size(); ++w) {
                    TAV_TRY_VOID(record_map(out, sim, setup, f, w, poll));
                }
                return {};
            },
            [&](const AddedResonance&) -> halt::Outcome<void> {
                if (found.empty()) {
                    // At most 4000 samples per inversion, asked before.
                    if (until()) return halt::stopped;
                    found.resize(monitors.added.size());
                    pool::for_each_index(monitors.added.size() - k, [&](std::size_t i) {
                        if (const auto* r = std::get_if<AddedResonance>(&monitors.added[k + i]))
                            found[k + i].emplace(resonances(sim, setup, monitors, *r));
                    });
                }
                TAV_TRY(rung, std::move(*found[k]));
                TAV_TRY_VOID(out.record(Event(std::move(rung->event))));
                for (SolveError& bound : rung->bounds) TAV_TRY_VOID(out.record(Event(std::move(bound))));
                return {};
            },
            // Their spectra are `spectra_until`'s events.
            [](const AddedMode&) -> halt::Outcome<void> { return {}; },
            [](const AddedFlux&) -> halt::Outcome<void> { return {}; },
            [](const AddedFluxBox&) -> halt::Outcome<void> { return {}; },
        };
        TAV_TRY_VOID(std::visit(record, monitors.added[k]));
    }
    return {};
}

}  // namespace job::fdtd
