// src/job/fdtd/run.cpp — the fdtd job's run: permittivity, simulation,
// sources and monitors, the stepping loop with its progress events and
// frames, and the results after the last step.
#include "job/fdtd/run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "fdtd/bloch.hpp"
#include "halt/ask.hpp"
#include "job/slab_index.hpp"
#include "job/fdtd/dispersion.hpp"
#include "job/fdtd/place.hpp"
#include "job/fdtd/items.hpp"
#include "job/fdtd/memory.hpp"
#include "job/fdtd/results.hpp"
#include "job/guided.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "job/visit.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace job::fdtd {

double steady_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

namespace {

constexpr double smallest_normal = 2.2250738585072014e-308;

std::size_t ix(Axis a) { return ::fdfd::three::index(a); }

error::Error lossy(const material::Material& m, double w, std::complex<double> eps) {
    return task_error(text::fmt("{} is lossy at {} um (eps = {}): an fdtd job's materials must be lossless", m.name(),
                                w, text::complex(eps)));
}

// The real ε of a material at λ, refusing one outside its range or lossy.
error::Result<double> lossless(const material::Material& m, double w) {
    TAV_TRY(eps, m.permittivity(w));
    if (std::abs(eps->imag()) > 1e-9 * std::abs(eps->real())) return error::fail(lossy(m, w, *eps));
    return eps->real();
}

struct Layered3d {
    std::vector<double> tops;
    std::vector<std::array<double, 2>> eps;  // core, background per layer
    double substrate = 1, cover = 1;
};

}  // namespace

error::Result<void> check_stack(const Setup& setup, double w) {
    const stack::LayerStack& st = setup.structure.stack();
    if (st.layers().size() > max_layers)
        return error::fail(task_error("an fdtd job's stack may have at most 16 layers"));
    if (!setup.three_d) return {};
    for (const stack::Layer& l : st.layers()) {
        TAV_TRY_VOID(lossless(l.core, w));
        TAV_TRY_VOID(lossless(l.background, w));
    }
    TAV_TRY_VOID(lossless(st.substrate(), w));
    TAV_TRY_VOID(lossless(st.cover(), w));
    return {};
}

error::Result<::fdfd::three::Permittivity> permittivity(const Setup& setup, double w) {
    TAV_TRY(m, halt::unstopped(medium_until(setup, w, {})));
    return std::move(m->at);
}

halt::Outcome<Medium> medium_until(const Setup& setup, double w, const halt::Ask& until) {
    TAV_TRY_VOID(check_stack(setup, w));
    auto structure = std::make_shared<const stack::Structure>(setup.structure);
    // Built once here, asking the stop (half a second for half a million
    // shapes); the callbacks only read them.
    if (!structure->index_until(until)) return halt::stopped;
    const stack::LayerStack& st = structure->stack();
    const std::size_t layers = st.layers().size();
    using Corner = std::array<double, 3>;
    if (setup.three_d) {
        auto l = std::make_shared<Layered3d>();
        double top = 0;
        for (const stack::Layer& layer : st.layers()) {
            top += layer.thickness;
            l->tops.push_back(top);
            TAV_TRY(core, lossless(layer.core, w));
            TAV_TRY(background, lossless(layer.background, w));
            l->eps.push_back({*core, *background});
        }
        TAV_TRY(sub, lossless(st.substrate(), w));
        TAV_TRY(cov, lossless(st.cover(), w));
        l->substrate = *sub;
        l->cover = *cov;
        Medium m;
        m.at = [structure, l](double x, double y, double z) {
            if (z < 0) return l->substrate;
            for (std::size_t i = 0; i < l->tops.size(); ++i)
                if (z < l->tops[i]) return l->eps[i][structure->core_at(i, x, y) ? 0 : 1];
            return l->cover;
        };
        // Every region the box's heights reach (substrate below 0, layer i
        // from the previous top up to its own, the cover from the last top)
        // must give one value over the box.
        m.uniform = [structure, l](const Corner& low, const Corner& high) -> std::optional<double> {
            const geometry::Bounds box{low[0], low[1], high[0], high[1]};
            std::optional<double> value;
            const auto meet = [&](double v) {
                if (value && *value != v) return false;
                value = v;
                return true;
            };
            if (!(low[2] <= high[2])) return std::nullopt;
            if (low[2] < 0 && !meet(l->substrate)) return std::nullopt;
            double bottom = 0;
            for (std::size_t i = 0; i < l->tops.size(); ++i) {
                if (low[2] < l->tops[i] && high[2] >= bottom) {
                    const std::optional<bool> core = structure->core_over(i, box);
                    if (!core || !meet(l->eps[i][*core ? 0 : 1])) return std::nullopt;
                }
                bottom = std::max(bottom, l->tops[i]);
            }
            if (high[2] >= bottom && !meet(l->cover)) return std::nullopt;
            return value;
        };
        return m;
    }
    auto table = std::make_shared<std::vector<double>>();
    const std::size_t entries = std::size_t{1} << layers;
    table->reserve(entries);
    const auto pol = setup.te ? mode::Polarization::Te : mode::Polarization::Tm;
    for (std::size_t b = 0; b < entries; ++b) {
        const auto column = [&](double z) -> const material::Material& {
            if (z < 0) return st.substrate();
            double top = 0;
            for (std::size_t i = 0; i < layers; ++i) {
                top += st.layers()[i].thickness;
                if (z < top) return (b >> i) & 1 ? st.layers()[i].core : st.layers()[i].background;
            }
            return st.cover();
        };
        TAV_TRY(n, job::fdfd::slab_index(column, pol, setup.layer_z, w));
        table->push_back(*n * *n);
    }
    Medium m;
    m.at = [structure, table, layers](double x, double y, double) {
        std::size_t b = 0;
        for (std::size_t i = 0; i < layers; ++i)
            if (structure->core_at(i, x, y)) b |= std::size_t{1} << i;
        return (*table)[b];
    };
    m.uniform = [structure, table, layers](const Corner& low, const Corner& high) -> std::optional<double> {
        const geometry::Bounds box{low[0], low[1], high[0], high[1]};
        std::size_t b = 0;
        for (std::size_t i = 0; i < layers; ++i) {
            const std::optional<bool> core = structure->core_over(i, box);
            if (!core) return std::nullopt;
            if (*core) b |= std::size_t{1} << i;
        }
        return (*table)[b];
    };
    m.planar = true;  // the value of (x, y) at every z
    return m;
}

std::string base64(const std::vector<std::int8_t>& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = at(i) << 16;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
        out += alphabet[v >> 18 & 63];
        out += alphabet[v >> 12 & 63];
        out += alphabet[v >> 6 & 63];
        out += '=';
    }
    return out;
}

FdtdFrame frame(const ::fdtd::Simulation& sim, const Setup& setup, std::uint64_t n, double t) {
    const Grid& g = sim.grid;
    const std::size_t nx = g.nx, ny = g.ny;
    const std::size_t offset = nx * ny * setup.view_plane;
    const ::fdtd::Vec3& f = setup.shown.field == Field::E ? sim.e : sim.h;
    const auto value = [&](std::size_t i, std::size_t j) {
        const std::size_t c = offset + i + nx * j;
        if (setup.shown.component) return f[ix(*setup.shown.component)][c];
        return f[0][c] * f[0][c] + f[1][c] * f[1][c] + f[2][c] * f[2][c];
    };
    const std::size_t mx = setup.margins[0], my = setup.margins[1];
    const std::size_t u = nx > 2 * mx ? nx - 2 * mx : 0, v = ny > 2 * my ? ny - 2 * my : 0;
    const std::size_t b = std::max<std::size_t>(1, (std::max(u, v) + 239) / 240);
    const std::size_t w = (u + b - 1) / b, h = (v + b - 1) / b;
    std::vector<double> pixels(w * h, 0.0);
    for (std::size_t r = 0; r < h; ++r)
        for (std::size_t c = 0; c < w; ++c) {
            double sum = 0;
            std::size_t count = 0;
            for (std::size_t j = b * r; j < std::min(v, b * (r + 1)); ++j)
                for (std::size_t i = b * c; i < std::min(u, b * (c + 1)); ++i) {
                    sum += value(mx + i, my + j);
                    ++count;
                }
            pixels[c + w * r] = count ? sum / static_cast<double>(count) : 0.0;
        }
    double peak = 0;
    for (double p : pixels)
        if (!std::isnan(p)) peak = std::max(peak, std::abs(p));
    const double s = peak > 0 ? 127 / peak : 0;
    std::vector<std::int8_t> bytes(pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        double q = std::round(pixels[i] * s);
        if (std::isnan(q)) q = 0;
        bytes[i] = static_cast<std::int8_t>(std::clamp(q, -127.0, 127.0));
    }
    const Pair ix_ = setup.inner(0), iy = setup.inner(1);
    FdtdFrame out;
    out.step = n;
    out.time_um = t;
    out.field = setup.shown.name();
    out.z_um = setup.view_z;
    out.nx = w;
    out.ny = h;
    out.x_um = {ix_[0], ix_[0] + g.dx * static_cast<double>(b * w)};
    out.y_um = {iy[0], iy[0] + g.dy * static_cast<double>(b * h)};
    out.peak = peak;
    out.data = base64(bytes);
    return out;
}

namespace {

std::string boundary_text(const ::fdtd::Ends& e) {
    return std::visit(Each{[](const ::fdtd::Periodic& p) -> std::string {
                               if (p.wavenumber == 0) return "periodic";
                               return text::fmt("Bloch-periodic, k = {} rad/um", p.wavenumber);
                           },
                           [](const ::fdtd::Absorbing& a) -> std::string {
                               if (a.low == 0) return "walls";
                               return text::fmt("CPMLs of {} cells", a.low);
                           }},
                      e);
}

}  // namespace

Solver solver_event(const Setup& setup, const ::fdtd::Simulation& sim, double interval, double pulse_end) {
    const Grid& g = setup.grid;
    Solver s;
    s.module = "fdtd";
    s.cells = {g.nx, g.ny};
    s.step_um = setup.task.step_nm / 1000;
    s.unknowns = 6 * g.nx * g.ny * g.nz;
    auto& d = s.details;
    if (setup.three_d)
        d.emplace_back("dimensions", text::fmt("3D: {} x {} x {} cells", g.nx, g.ny, g.nz));
    else
        d.emplace_back("dimensions", text::fmt("2D by the effective index method ({}): {} x {} cells",
                                               setup.te ? "TE: H along z, E in the plane" : "TM: E along z", g.nx, g.ny));
    d.emplace_back("time step", text::fmt("{:.6} um/c, Courant number {}", sim.dt, setup.courant));
    d.emplace_back("x", boundary_text(setup.boundaries.x));
    d.emplace_back("y", boundary_text(setup.boundaries.y));
    if (setup.three_d) d.emplace_back("z", boundary_text(setup.boundaries.z));
    d.emplace_back("pulse", text::fmt("Gaussian on a carrier at {} um, {:.4} c/um wide at half power, over by {:.2} um/c",
                                      setup.task.wavelength_um, setup.bandwidth, pulse_end));
    d.emplace_back("permittivity",
                   setup.three_d ? text::fmt("the stack's materials at {} um (non-dispersive)", setup.task.wavelength_um)
                                 : text::fmt("each point's slab mode index squared at {} um (non-dispersive)",
                                             setup.task.wavelength_um));
    const auto& ws = setup.wavelengths;
    d.emplace_back("spectrum", text::fmt("{} wavelength{} from {} to {} um", ws.size(), ws.size() == 1 ? "" : "s",
                                         ws.empty() ? 0.0 : ws.front(), ws.empty() ? 0.0 : ws.back()));
    d.emplace_back("stops", std::visit(Each{[](const StopTime& t) { return text::fmt("at {} um/c", t.time_um); },
                                            [&](const StopDecay& dc) {
                                                return text::fmt("when |field|^2 at the monitors stays below {} of "
                                                                 "its peak for {:.1} um/c, or at {} um/c",
                                                                 text::exponent(dc.fraction), 10 / setup.frequency,
                                                                 dc.limit_um);
                                            }},
                                       setup.stop));
    d.emplace_back("frames", text::fmt("{} every {:.3} um/c at first, fewer as the run goes on (at most {})",
                                       setup.shown.name(), interval, max_frames));
    d.emplace_back("sources", text::fmt("{}", setup.sources.size()));
    d.emplace_back("monitors", text::fmt("{}", setup.monitors.size()));
    return s;
}

namespace {

// The cell-steps `threads` pool threads (0 counts as 1) make within the work
// bound per thread.
std::uint64_t work_budget(std::size_t threads, std::uint64_t work_per_thread) {
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t t = std::max<std::uint64_t>(threads, 1);
    return work_per_thread > most / t ? most : work_per_thread * t;
}

}  // namespace

Batching batching(std::size_t cells, std::size_t threads, std::size_t kernel_values, std::uint64_t work_per_thread,
                  bool planar) {
    constexpr std::size_t depth = Batching{}.depth;
    const std::uint64_t budget = work_budget(threads, work_per_thread);
    const std::uint64_t n = std::max<std::uint64_t>(cells, 1);
    if (sums_run_whole(cells, kernel_values)) {
        // (work_budget multiplies without overflow.)
        const std::uint64_t planar_budget =
            planar ? std::min(work_budget(threads, work_budget(summing_per_thread, work_per_thread)),
                              work_budget(summing_total, work_per_thread))
                   : 0;
        if (planar_budget > budget)
            return {static_cast<std::size_t>(std::clamp<std::uint64_t>(planar_budget / n, 1, planar_summing_depth)),
                    false};
        return {static_cast<std::size_t>(std::clamp<std::uint64_t>(budget / n, 1, summing_depth)), false};
    }
    return {depth, n > budget / depth};
}

error::Result<void> run(const ::run::Job& job, ::run::Run& out, const ::run::Stop& stop) {
    return run(job, out, stop, steady_seconds);
}

namespace {

// The window's scene, recorded first: the structure across the grid's inner
// part, at the window's z (around the layer in 2-D).
error::Result<void> record_scene(::run::Run& out, const Setup& setup) {
    const Grid& g = setup.grid;
    const Pair zw = setup.three_d ? Pair{g.z0, g.z0 + static_cast<double>(g.nz) * g.dz}
                                  : Pair{setup.layer_z[0] - 1, setup.layer_z[1] + 1};
    TAV_TRY(sc, scene(setup.structure, setup.inner(0), setup.inner(1), zw, setup.task.wavelength_um));
    return out.record(Event(std::move(*sc)));
}

// Gives the simulation's gigabytes back when the run ends, in batches of
// pieces, each batch asked; once the caller of a stopped run waits only
// for its end, the rest is given back after it has its answer.
struct GiveBackLater {
    ::fdtd::Simulation& sim;
    const halt::Ask& until;
    ~GiveBackLater() {
        // Not while an exception (out of memory) unwinds the run: the
        // pool's threads are not asked then.
        if (std::uncaught_exceptions() == 0) {
            try {
                (void)sim.give_back_until(until);
            } catch (...) {
                // What it left goes with the rest, as below.
            }
        }
        reclaim::release_later([this] { return std::move(sim); });
    }
};

// The decay probes: one engine probe per point and component, recorded by
// either kernel (the tiled one through its captures) and emptied after
// every turn of the loop. Per point, |field|^2's peak, its largest since
// the last report (`recent`) and since the last decay test, after the
// pulse (`tail`); the decay test every ten periods from ten periods after
// the pulse.
struct DecayProbes {
    std::vector<std::vector<std::size_t>> handles;
    std::vector<double> peak, recent, tail;
    double period = 0;
    double next_test = 0;
    bool tested = false;
    double last_level = 0;

    // The steps of the turn just made, the last at step `n`, read from the
    // probes (and the Bloch twin's), which are then emptied. Part of every
    // turn of the loop, so kept in its body.
    [[gnu::always_inline]] void take(::fdtd::Simulation& sim, ::fdtd::Simulation* twin, std::uint64_t n, std::size_t k, double t_pulse) {
        for (std::size_t s = 0; s < k; ++s) {
            const double ts = static_cast<double>(n - k + 1 + s) * sim.dt;
            for (std::size_t p = 0; p < handles.size(); ++p) {
                double v = 0;
                for (const std::size_t h : handles[p]) {
                    const auto& series = sim.probes[h].values;
                    TAV_ASSERT(series.size() == k, "a decay probe holding the turn's steps");
                    const double a = series[s];
                    v += a * a;
                    if (twin) {
                        const double b = twin->probes[h].values[s];
                        v += b * b;
                    }
                }
                if (std::isnan(v)) continue;
                peak[p] = std::max(peak[p], v);
                recent[p] = std::max(recent[p], v);
                if (ts > t_pulse) tail[p] = std::max(tail[p], v);
            }
        }
        for (const auto& point : handles)
            for (const std::size_t h : point) {
                sim.probes[h].values.clear();
                if (twin) twin->probes[h].values.clear();
            }
    }

    // The decay test: whether every probed point's field since the last
    // test is at most `fraction` of its peak (some point having one).
    bool test(double fraction) {
        double d = 0;
        bool any = false;
        for (std::size_t p = 0; p < peak.size(); ++p)
            if (peak[p] > 0) {
                any = true;
                d = std::max(d, tail[p] / peak[p]);
            }
        std::fill(tail.begin(), tail.end(), 0.0);
        next_test += 10 * period;
        last_level = d;
        tested = true;
        return any && d <= fraction;
    }

    // The largest field since the last report over its peak, starting the
    // next report's.
    double level() {
        double level = 0;
        for (std::size_t p = 0; p < peak.size(); ++p)
            if (peak[p] > 0) level = std::max(level, recent[p] / peak[p]);
        std::fill(recent.begin(), recent.end(), 0.0);
        return level;
    }
};

error::Result<DecayProbes> add_decay_probes(::fdtd::Simulation& sim, const Setup& setup, double t_pulse) {
    const std::vector<Cell> cells = setup.probe_points();
    const auto components = Setup::probe_components(setup.three_d, setup.te);
    DecayProbes probes;
    probes.handles.resize(cells.size());
    for (std::size_t p = 0; p < cells.size(); ++p)
        for (const auto& [field, axis] : components) {
            TAV_TRY(handle, sim.add_probe(field, axis, cells[p]));
            probes.handles[p].push_back(*handle);
        }
    probes.peak.assign(cells.size(), 0.0);
    probes.recent.assign(cells.size(), 0.0);
    probes.tail.assign(cells.size(), 0.0);
    probes.period = 1 / setup.frequency;
    probes.next_test = t_pulse + 10 * probes.period;
    return probes;
}

// The time between frames at first: the job's own, or the time light
// takes across the window at the largest index of a few sampled cells plus
// the pulse's, over 80; never shorter than a step.
double first_frame_interval(const Setup& setup, const ::fdtd::Simulation& sim,
                            const ::fdfd::three::Permittivity& eps, double t_pulse) {
    const Grid& g = setup.grid;
    double interval;
    if (setup.view_every_um) {
        interval = *setup.view_every_um;
    } else {
        const double L = std::max({static_cast<double>(g.nx) * g.dx, static_cast<double>(g.ny) * g.dy,
                                   static_cast<double>(g.nz) * g.dz, 0.0});
        const std::size_t N = g.nx * g.ny * g.nz;
        double n_max = 1;
        for (std::size_t c : {std::size_t{0}, N / 3, N / 2, 2 * N / 3}) {
            const std::size_t i = c % g.nx, j = c / g.nx % g.ny, k = c / (g.nx * g.ny);
            const double r = std::sqrt(eps(g.x0 + (static_cast<double>(i) + 0.5) * g.dx,
                                           g.y0 + static_cast<double>(j) * g.dy, g.z0 + static_cast<double>(k) * g.dz));
            if (!std::isnan(r)) n_max = std::max(n_max, r);
        }
        interval = (L * n_max + t_pulse) / 80;
    }
    return std::isnan(interval) ? sim.dt : std::max(interval, sim.dt);
}

// The stop rule as the loop reads it: the time it ends at, and the decay
// test's fraction unless the run is timed.
struct Ending {
    bool timed;
    double limit;
    std::optional<double> fraction;
};

Ending ending_of(const StopRule& stop) {
    return std::visit(Each{[](const StopTime& t) { return Ending{true, t.time_um, std::nullopt}; },
                           [](const StopDecay& d) { return Ending{false, d.limit_um, d.fraction}; }},
                      stop);
}

// Steps the simulation, in tiled batches between the steps whose fields are
// read (frames, decay tests, the last step). A long batch asks the stop
// from inside: once stopped, it leaves the results of the steps before it,
// which the run then records as after any stop. A single plain step past
// the work bound asks the stop from inside too, before every quarter
// bound's worth of cell updates (the plain kernel updates a cell about
// three times slower than a tiled batch); stopped, it leaves the results of
// the steps before it, as a stopped batch does.
struct Stepper {
    ::fdtd::Simulation& sim;
    const std::optional<::fdtd::Blocking>& plan;
    bool batches;
    const Batching batch;
    const halt::Ask& until;
    const halt::Ask step_ask;
    const std::uint64_t step_work;

    // One turn: the steps made (0 when a stop ended it part way). Kept in
    // the loop's body, as `take` is.
    [[gnu::always_inline]] error::Result<std::size_t> advance(double next_frame, const Ending& ending, double next_test) {
        std::size_t k = 1;
        if (batches) {
            // The first step of the batch that reaches a time the loop reads
            // the fields at ends it.
            for (k = 1; k < batch.depth; ++k) {
                const double tk = static_cast<double>(sim.steps + k) * sim.dt;
                if (tk >= next_frame || tk >= ending.limit || (!ending.timed && tk >= next_test)) break;
            }
        }
        if (batches) {
            ::fdtd::Blocking b = *plan;
            b.depth = k;
            auto whole = sim.step_tiled_until(b, k, batch.asked ? until : halt::Ask{});
            if (!whole.failed()) return made(std::move(whole), k);
            batches = false;  // a batch the kernel refuses: single steps from here on
            k = 1;
        }
        return made(sim.step_until(step_ask, step_work), k);
    }

    // The k steps of a turn, or 0 when a stop ended it part way: the steps
    // before it stand.
    static error::Result<std::size_t> made(halt::Outcome<void>&& stepped, std::size_t k) {
        if (stepped.failed()) return halt::failure_of(std::move(stepped));
        return stepped.stopped() ? 0 : k;
    }
};

// The loop's reports: frames on their schedule (the interval doubling as
// frames grow many or slow), the spectra so far now and then, and a
// progress event, with the seconds spent stepping and reporting.
struct Reports {
    const Clock& clock;
    double interval;
    double next_frame;
    double last_progress, report_end, spectra_end;
    double spectra_cost = 0;
    double steps_seconds = 0, frames_seconds = 0, stepping_since_frame = 0;
    std::uint64_t frames = 0;

    error::Result<void> report(::run::Run& out, ::fdtd::Simulation& sim, const Setup& setup, const Monitors& added,
                               PulseSpectrum& pulse, const halt::Ask& until, std::size_t every,
                               const Ending& ending, double cells_per_step, std::uint64_t n, double t, bool done,
                               double level) {
        const double report_start = clock();
        steps_seconds += report_start - report_end;
        stepping_since_frame += report_start - report_end;
        if (t >= next_frame && frames < max_frames) {
            TAV_TRY_VOID(out.record(Event(frame(sim, setup, n, t))));
            ++frames;
            if (frames % 100 == 0 || clock() - report_start > 0.1 * stepping_since_frame) interval *= 2;
            stepping_since_frame = 0;
        }
        if (!done) {
            const double now = clock();
            if (now - spectra_end >= std::max(10 * spectra_cost, 2.0)) {
                const double begin = now;
                sim.monitors.fold();   // the held steps added once, not at every read (the same sums)
                // A stop while they are read drops them: the loop ends at its
                // next question, and the final spectra follow.
                const auto now_spectra = spectra_until(sim, setup, added, pulse, false, until, every);
                if (now_spectra)
                    for (const Event& e : *now_spectra) TAV_TRY_VOID(out.record(e));
                spectra_end = clock();
                spectra_cost = spectra_end - begin;
            }
        }
        frames_seconds += clock() - report_start;
        FdtdProgress pr;
        pr.step = n;
        pr.time_um = t;
        pr.until_um = ending.limit;
        pr.decay = level;
        pr.fraction = ending.fraction;
        pr.steps_seconds = steps_seconds;
        pr.frames_seconds = frames_seconds;
        pr.cell_updates_per_second = static_cast<double>(n) * cells_per_step / std::max(steps_seconds, 1e-9);
        last_progress = clock();
        TAV_TRY_VOID(out.record(Event(pr)));
        report_end = clock();
        if (next_frame <= t) next_frame = t + interval;
        return {};
    }
};

// The results after the last step, made whatever ended the loop: a stopped
// run ends with the results of the steps it made. A stop first seen after
// the loop (made while they are recorded) ends them where it is asked, by
// the work read: the events before stand whole, a map being written is
// taken back out, and nothing more is recorded: the answer is then
// stopped.
halt::Outcome<void> record_last_results(::run::Run& out, ::fdtd::Simulation& sim, const Setup& setup,
                                        const Monitors& added, PulseSpectrum& pulse, const halt::Ask& until,
                                        std::uint64_t work_per_thread, std::size_t every) {
    const bool stopped_in_loop = until();
    const halt::Ask results_stopped = [&] { return !stopped_in_loop && until(); };
    // The held steps (up to 7 of a map's, a tenth of a second and more on
    // a large plane) first.
    const std::uint64_t fold_per_thread = std::max<std::uint64_t>(work_per_thread / fold_work, 1);
    const std::uint64_t fold_terms =
        checked::mul<std::uint64_t>(fold_per_thread, pool::threads()).value_or(std::numeric_limits<std::uint64_t>::max());
    TAV_TRY_VOID(sim.monitors.fold_until(results_stopped, fold_terms));
    // The maps' sums are read in place, in the plain layout.
    TAV_TRY_VOID(sim.monitors.unplanar_until(results_stopped));
    return record_results_until(out, sim, setup, added, pulse, results_stopped, every);
}

// The field the last decay test left at the monitors, as the run's error.
SolveError decay_left(const Setup& setup, double level) {
    SolveError se;
    se.point = std::nullopt;
    se.value = setup.task.wavelength_um;
    se.measure = "field left at the monitors (|field|^2 over its peak, last check)";
    se.error = level;
    return se;
}

// A run or a check ended by a stop answers as one that finished: what it
// recorded stands.
error::Result<void> stop_ends(halt::Outcome<void>&& outcome) {
    if (outcome.failed()) return halt::failure_of(std::move(outcome));
    return {};
}

// The set-up and the medium of a job, past every check of its dry run:
// the memory estimate, the stack, the media its sources and monitors meet
// and the port modes they solve (kept for the run). A stop seen while they
// are made leaves `modes` stopped.
struct Checked {
    Setup setup;
    Medium medium;
    halt::Outcome<ItemModes> modes;
    std::vector<MediumFit> fits;  // the dispersive media's fits; none for a frozen run
};

// The dry run's checks, asking `until`: stopped only when the set-up could
// not be made; a stop seen later leaves `modes` stopped. `media`: whether
// the medium is wanted when no item needs it.
halt::Outcome<Checked> checked_until(const ::run::Job& job, const halt::Ask& until, bool media) {
    TAV_TRY(setup, Setup::make_until(job, until));
    TAV_TRY_VOID(check_memory(*setup));
    TAV_TRY_VOID(check_stack(*setup, setup->task.wavelength_um));
    TAV_TRY(dispersive, fits_dispersion(setup->task));
    std::vector<MediumFit> fits;
    if (*dispersive) {
        TAV_TRY(f, fit_media(*setup));
        fits = std::move(*f);
    }
    // Port modes that are not guided (solved as the run solves them, after the
    // same memory check), and beams and plane waves entering a change of
    // medium, as the run would refuse them.
    const bool items =
        std::ranges::any_of(setup->sources, [](const SourcePlan& p) { return enters_through_medium(p); }) ||
        std::ranges::any_of(setup->monitors, [](const MonitorPlan& p) { return needs_modes(p); });
    if (!items && !media) return Checked{std::move(*setup), {}, ItemModes{}, std::move(fits)};
    auto m = medium_until(*setup, setup->task.wavelength_um, until);
    if (m.failed()) return halt::failure_of(std::move(m));
    if (m.stopped()) return Checked{std::move(*setup), {}, halt::stopped, std::move(fits)};
    auto modes = items ? checked_items(*setup, m->at, ::fdtd::Sampling{m->uniform, until, m->planar})
                       : halt::Outcome<ItemModes>(ItemModes{});
    if (modes.failed()) return halt::failure_of(std::move(modes));
    return Checked{std::move(*setup), std::move(*m), std::move(modes), std::move(fits)};
}

// The run, its checks first: they ask `checking` (a request), so that a
// job its dry run refuses is refused whatever its deadline, and the
// set-up after them asks `until` (a request or a deadline).
halt::Outcome<void> run_until(const ::run::Job& job, ::run::Run& out, const halt::Ask& until,
                              const halt::Ask& checking, const Clock& clock, const ::fdtd::KernelChoice& kernel,
                              std::uint64_t work_per_thread, const std::function<void(std::uint64_t)>& asked) {
    TAV_TRY(checked, checked_until(job, checking, true));
    Setup& setup = checked->setup;
    const Grid& g = setup.grid;
    TAV_TRY_VOID(record_scene(out, setup));
    // A request (Ctrl-C) or a deadline ends the set-up where it is asked
    // (the checks, the sampling): the run records nothing more, as no step
    // was made, and "finished" names the stop.
    if (checked->modes.stopped() || checking()) return halt::stopped;
    ItemModes& modes = *checked->modes;
    const ::fdfd::three::Permittivity* eps = &checked->medium.at;
    const ::fdtd::Sampling sampling{checked->medium.uniform, until, checked->medium.planar};
    TAV_TRY(sim_, ::fdtd::Simulation::new_parallel_until(g, *eps, setup.boundaries, setup.courant, sampling));
    ::fdtd::Simulation& sim = *sim_;
    GiveBackLater later{sim, until};
    sim.kernel = kernel;
    // Its transforms were counted with it in the memory estimate above.
    sim.room_counted = true;
    const ::fdtd::Gaussian pulse = setup.waveform();
    const double t_pulse = pulse.delay + 6 * pulse.width;
    TAV_TRY(items, add_items(sim, setup, *eps, sampling, pulse, &modes));
    const Monitors& added = *items;
    if (!checked->fits.empty()) {
        auto made = make_dispersive(sim, setup, checked->fits, until);
        if (made.failed()) return halt::failure_of(std::move(made));
        if (made.stopped()) return halt::stopped;
    }
    TAV_TRY(probes_, add_decay_probes(sim, setup, t_pulse));
    DecayProbes& probes = *probes_;
    const double interval = first_frame_interval(setup, sim, *eps, t_pulse);
    Solver solved = solver_event(setup, sim, interval, t_pulse);
    if (!checked->fits.empty()) {
        for (auto& [name, value] : solved.details)
            if (name == "permittivity") value = fit_permittivity_text(setup);
        for (auto& row : fit_rows(setup, checked->fits)) solved.details.push_back(std::move(row));
    }
    TAV_TRY_VOID(out.record(Event(std::move(solved))));

    const Ending ending = ending_of(setup.stop);
    const double loop_start = clock();
    Reports reports{clock, interval, interval, loop_start, loop_start, loop_start};
    const double cells_per_step = static_cast<double>(g.nx) * static_cast<double>(g.ny) * static_cast<double>(g.nz);
    ::fdtd::Simulation* twin = sim.bloch ? &sim.bloch->twin : nullptr;
    const std::optional<::fdtd::Blocking> plan = sim.tile_plan();
    const Batching batch =
        batching(sim.cells(), pool::threads(), sim.monitors.kernel_values(), work_per_thread, g.nz == 1);
    const halt::Ask stepping = [&until, &asked, &sim] {
        if (asked) asked(sim.steps);
        return until();
    };
    const std::uint64_t step_budget = work_budget(pool::threads(), work_per_thread);
    // Dispersive media step inside the tiled batches, row by row.
    Stepper stepper{sim,
                    plan,
                    plan.has_value(),
                    batch,
                    stepping,
                    sim.cells() > step_budget ? stepping : halt::Ask{},
                    std::max<std::uint64_t>(step_budget / 4, 1)};
    // The shared rows of the E factors, found again once sources and media
    // wrote into them, are looked for here, where a stop can end the
    // search. The loop then ends before its first step, and the run records
    // its results as after any stop.
    const bool searched = sim.shared_rows_until(until).done();
    const std::size_t every = static_cast<std::size_t>(std::max<std::uint64_t>(work_per_thread / results_work, 1));
    // Summed for the spectra while the pulse is launched, held after.
    PulseSpectrum pulse_spectrum;
    for (;;) {
        if (!searched || stepping()) break;
        TAV_TRY(k, stepper.advance(reports.next_frame, ending, probes.next_test));
        if (*k == 0) break;
        const std::uint64_t n = sim.steps;
        const double t = static_cast<double>(n) * sim.dt;
        probes.take(sim, twin, n, *k, t_pulse);
        const bool decayed = !ending.timed && t >= probes.next_test && probes.test(*ending.fraction);
        const bool done = t >= ending.limit || decayed;
        if (t < reports.next_frame && !done && clock() - reports.last_progress < 1.0) continue;
        TAV_TRY_VOID(reports.report(out, sim, setup, added, pulse_spectrum, until, every, ending,
                                    cells_per_step, n, t, done, probes.level()));
        if (done) break;
    }
    TAV_TRY_VOID(
        record_last_results(out, sim, setup, added, pulse_spectrum, until, work_per_thread, every));
    if (probes.tested) TAV_TRY_VOID(out.record(Event(decay_left(setup, probes.last_level))));
    return {};
}

}  // namespace

error::Result<void> run(const ::run::Job& job, ::run::Run& out, const ::run::Stop& stop, const Clock& clock,
                        const ::fdtd::KernelChoice& kernel, std::uint64_t work_per_thread,
                        const std::function<void(std::uint64_t)>& asked, const halt::Ask& until) {
    // Every question of the run, from the set-up's first on: a request, or
    // a deadline past (the token's, or the one a test counts).
    const halt::Ask stopping = [&stop, &until] { return stop.reason().has_value() || until(); };
    const halt::Ask checking = [&stop] { return stop.requested(); };
    return stop_ends(run_until(job, out, stopping, checking, clock, kernel, work_per_thread, asked));
}

}  // namespace job::fdtd

namespace job::fdtd {

namespace {

halt::Outcome<void> check_until(const ::run::Job& job, const halt::Ask& until, std::vector<std::string>* notes) {
    TAV_TRY(checked, checked_until(job, until, false));
    if (checked->modes.stopped()) return halt::stopped;
    if (notes)
        for (const SolveError& c : clipped_items(checked->setup, *checked->modes))
            notes->push_back(guided::clipped_note(c.measure, c.error));
    return {};
}

}  // namespace

error::Result<void> check(const ::run::Job& job, const halt::Ask& until, std::vector<std::string>* notes) {
    return stop_ends(check_until(job, until, notes));
}

}  // namespace job::fdtd
