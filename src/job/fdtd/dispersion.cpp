// src/job/fdtd/dispersion.cpp — the fits of an fdtd job's media over the
// pulse's band and the dispersive groups built from them.
#include "job/fdtd/dispersion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "checked/checked.hpp"
#include "fdtd/bloch.hpp"
#include "job/fdtd/run.hpp"
#include "job/rules.hpp"
#include "job/slab_index.hpp"
#include "text/text.hpp"

namespace job::fdtd {

namespace {

// Lorentz poles are fitted here to each medium's permittivity over the pulse's band, and the
// engine's dispersive groups are built from the fits. The task's key decides whether this applies.
// The media are then sampled and fitted, and those fits, in the same order, drive a second pass
// that gives each E value a scaled copy of one medium's pole. Both passes sample the band from
// fit_band, so they cover the same wavelengths. The second pass reads the simulation's masks and
// passes on its E coefficients, so both must be set up before it runs.
constexpr double two_pi = 2 * std::numbers::pi;

// `count` wavelengths evenly spaced in frequency across the band, longest
// first (angular frequency rising).
std::vector<double> band_wavelengths(const Setup& setup, std::size_t count) {
    const Pair band = fit_band(setup);
    // The band is shortest wavelength first, so its second entry gives the lower frequency: 1.5 to
    // 1.6 um becomes 0.625 to 0.667, and k = 0 yields 1.6 um.
    const double f_lo = 1 / band[1], f_hi = 1 / band[0];
    std::vector<double> out;
    // The divisor is count − 1, so count must be at least 2; the callers pass 9 and 5.
    for (std::size_t k = 0; k < count; ++k)
        out.push_back(1 / (f_lo + (f_hi - f_lo) * static_cast<double>(k) / static_cast<double>(count - 1)));
    return out;
}

// Units have c = 1, so ω = 2π/w in rad/um. The order is kept: wavelengths given longest first come
// out as rising ω.
std::vector<double> angular(const std::vector<double>& wavelengths) {
    std::vector<double> out;
    for (double w : wavelengths) out.push_back(two_pi / w);
    return out;
}

std::string band_text(const Pair& band) { return text::fmt("{:.4} to {:.4} um", band[0], band[1]); }

// A medium's ε over the band: its fit, or the refusal naming it.
error::Result<MediumFit> fit_one(const Setup& setup, std::string name, const std::vector<double>& wavelengths,
                                 const std::vector<double>& eps) {
    const Pair band = fit_band(setup);
    // The fit is made for the set-up's time step; make_dispersive evaluates it with sim.dt, so the
    // two must agree.
    const auto fit = ::fdtd::media::fit_lorentz(angular(wavelengths), eps, setup.dt());
    if (!fit)
        return error::fail(task_error(text::fmt(
            "dispersion = \"fit\": {} has no passive, stable fit over the pulse's band {}", name, band_text(band))));
    // Written as a negated <= so that a NaN error is refused too.
    if (!(fit->index_error <= max_fit_error))
        return error::fail(task_error(text::fmt(
            "dispersion = \"fit\": {} fits the pulse's band {} to {} in index, more than {}: take a narrower "
            "spectrum",
            name, band_text(band), text::exponent(fit->index_error), text::exponent(max_fit_error))));
    return MediumFit{std::move(name), *fit};
}

// The distinct materials of the stack, in stack order: substrate, each
// layer's core and background, cover.
std::vector<const material::Material*> materials_of(const stack::LayerStack& st) {
    // The pointers refer into the stack, so the result must not outlive it.
    std::vector<const material::Material*> all{&st.substrate()};
    for (const stack::Layer& l : st.layers()) {
        all.push_back(&l.core);
        all.push_back(&l.background);
    }
    all.push_back(&st.cover());
    std::vector<const material::Material*> out;
    // Materials count as the same when their names match, and the first one met is kept. A Si core
    // with SiO2 as substrate, background and cover gives four entries here and two in the result:
    // SiO2, then Si.
    for (const material::Material* m : all)
        if (std::ranges::none_of(out, [&](const material::Material* o) { return o->name() == m->name(); }))
            out.push_back(m);
    return out;
}

}  // namespace

error::Result<bool> fits_dispersion(const FdtdTask& task) {
    if (!task.dispersion || *task.dispersion == "frozen") return false;
    if (*task.dispersion == "fit") return true;
    return error::fail(task_error(text::fmt("dispersion must be \"frozen\" or \"fit\", not {}",
                                            text::quoted(*task.dispersion))));
}

Pair fit_band(const Setup& setup) {
    // The floor at a quarter of the centre frequency keeps the lower edge positive for very wide
    // pulses; it takes over once the bandwidth exceeds 1.5 times the centre. With centre 0.645 and
    // bandwidth 0.1 it is idle: the edges are 0.595 and 0.695, so the band is about 1.439 to 1.681
    // um.
    const double f_lo = std::max(setup.frequency - setup.bandwidth / 2, setup.frequency / 4);
    const double f_hi = setup.frequency + setup.bandwidth / 2;
    return {1 / f_hi, 1 / f_lo};
}

error::Result<std::vector<MediumFit>> fit_media(const Setup& setup) {
    const std::vector<double> ws = band_wavelengths(setup, medium_samples);
    const Pair band = fit_band(setup);
    const stack::LayerStack& st = setup.structure.stack();
    std::vector<MediumFit> out;
    if (setup.three_d) {
        for (const material::Material* m : materials_of(st)) {
            // Both ends of the band must lie in the material's range before any sample is taken.
            // The first medium that fails ends the whole call.
            if (!(m->shortest_um() <= band[0] && band[1] <= m->longest_um()))
                return error::fail(task_error(
                    text::fmt("dispersion = \"fit\": {} holds from {} to {} um, not over the pulse's band {}",
                              m->name(), m->shortest_um(), m->longest_um(), band_text(band))));
            std::vector<double> eps;
            for (double w : ws) {
                TAV_TRY(e, m->permittivity(w));
                // The tolerance is relative, so a round-off imaginary part passes: at ε = 12 up to
                // 1.2e-8 is accepted. Either sign beyond that is refused, because only the real
                // part is fitted.
                if (std::abs(e->imag()) > 1e-9 * std::abs(e->real()))
                    return error::fail(task_error(text::fmt(
                        "dispersion = \"fit\": {} is lossy at {} um (eps = {}): an fdtd job's materials must be "
                        "lossless",
                        m->name(), w, text::complex(*e))));
                eps.push_back(e->real());
            }
            TAV_TRY(f, fit_one(setup, m->name(), ws, eps));
            out.push_back(std::move(*f));
        }
        return out;
    }
    // 2-D: each column of the effective-index table, named by the slab it
    // stands for.
    const std::size_t layers = st.layers().size();
    const auto pol = setup.te ? mode::Polarization::Te : mode::Polarization::Tm;
    // The bits of b choose a column: bit i set means layer i has its core, clear its background.
    // With two layers, b = 2 is background below core. All 2^layers combinations are tried,
    // whatever shapes the task draws.
    for (std::size_t b = 0; b < (std::size_t{1} << layers); ++b) {
        // Heights start at the substrate's top, z = 0, and a point on an interface belongs to the
        // material above. With layers 0.22 and 0.1 um thick, z = 0.22 is in the second layer and z
        // = 0.32 in the cover.
        const auto column = [&](double z) -> const material::Material& {
            if (z < 0) return st.substrate();
            double top = 0;
            for (std::size_t i = 0; i < layers; ++i) {
                top += st.layers()[i].thickness;
                if (z < top) return (b >> i) & 1 ? st.layers()[i].core : st.layers()[i].background;
            }
            return st.cover();
        };
        const double z0 = setup.layer_z[0], z1 = setup.layer_z[1];
        const std::string name =
            text::fmt("the slab of {} between {} and {}", column((z0 + z1) / 2).name(),
                      column(z0 - job::fdfd::probe_offset_um).name(), column(z1 + job::fdfd::probe_offset_um).name());
        // Skipping here, before the mode solves, saves work for columns with the same three names;
        // the lowest b stands for them.
        if (std::ranges::any_of(out, [&](const MediumFit& f) { return f.name == name; })) continue;
        std::vector<double> eps;
        for (double w : ws) {
            auto n = job::fdfd::slab_index(column, pol, setup.layer_z, w);
            if (!n)
                return error::fail(task_error(text::fmt("dispersion = \"fit\": {} over the pulse's band {}: {}", name,
                                                        band_text(band), n.error().to_text())));
            eps.push_back(*n * *n);
        }
        TAV_TRY(f, fit_one(setup, name, ws, eps));
        out.push_back(std::move(*f));
    }
    return out;
}

std::optional<std::uint64_t> dispersion_bytes(const Setup& setup) {
    auto fit = fits_dispersion(setup.task);
    // An unknown dispersion text also counts as 0 bytes here; fits_dispersion is what reports it
    // as an error.
    if (!fit || !*fit) return 0;
    const Grid& g = setup.grid;
    bool twin = false;
    // A nonzero Bloch wavenumber along any axis means a second set of fields, which doubles the
    // entries below.
    for (std::size_t a = 0; a < 3; ++a) twin = twin || ::fdtd::bloch_wavenumber(setup.boundaries.along(a)) != 0;
    const std::uint64_t components = setup.three_d ? 3 : setup.te ? 2 : 1;
    const auto cells = checked::product<std::uint64_t>(g.nx, g.ny, g.nz);
    if (!cells) return std::nullopt;
    // The entries (the twin's as well), the update's list of new values,
    // and one component's samples while the groups are built.
    const auto entries = checked::product<std::uint64_t>(*cells, components * (twin ? 2 : 1),
                                                         ::fdtd::media::bytes_per_entry(1));
    const auto results = checked::product<std::uint64_t>(*cells, components, sizeof(double));
    // One component's samples suffice because make_dispersive reuses the same buffers for each
    // component. For 10,000 cells that is 10,000 · 5 · 8 = 400,000 bytes.
    const auto samples = checked::product<std::uint64_t>(*cells, cell_samples, sizeof(double));
    if (!entries || !results || !samples) return std::nullopt;
    const auto sum = checked::add<std::uint64_t>(*entries, *results);
    return sum ? checked::add<std::uint64_t>(*sum, *samples) : std::nullopt;
}

// For each E value, every medium's pole shape is scaled and offset to match the value's own
// samples, and the medium with the smallest index error wins. The new groups move into the
// simulation only at the end, so a stop leaves its list of groups as it was.
halt::Outcome<void> make_dispersive(::fdtd::Simulation& sim, const Setup& setup, const std::vector<MediumFit>& fits,
                                    const halt::Ask& until) {
    const double dt = sim.dt;
    const std::vector<double> ws = band_wavelengths(setup, cell_samples);
    const std::vector<double> omegas = angular(ws);
    const std::size_t groups = fits.size(), k = ws.size();
    // Each medium's dispersive part at the samples and its sums, for the
    // per-value least squares of ε ≈ a + s·d.
    std::vector<std::vector<double>> r(groups, std::vector<double>(k));
    std::vector<double> sr(groups, 0), srr(groups, 0);
    for (std::size_t g = 0; g < groups; ++g)
        for (std::size_t i = 0; i < k; ++i) {
            // These sums depend only on the medium, so they are taken once, outside the loop over
            // the cells.
            r[g][i] = fits[g].fit.dispersive(omegas[i], dt);
            sr[g] += r[g][i];
            srr[g] += r[g][i] * r[g][i];
        }
    std::vector<Medium> media;
    for (double w : ws) {
        auto m = medium_until(setup, w, until);
        if (m.failed()) return halt::failure_of(std::move(m));
        if (m.stopped()) return halt::stopped;
        media.push_back(std::move(*m));
    }
    std::vector<::fdtd::media::Group> built;
    // built[g] must stay aligned with fits[g], since the winning index below selects the group.
    for (const MediumFit& f : fits) built.push_back(::fdtd::media::lorentz_group(f.fit, dt));
    const Grid& grid = sim.grid;
    const std::size_t n = grid.nx * grid.ny * grid.nz;
    std::vector<std::vector<double>> samples(k);
    const double kn = static_cast<double>(k);
    for (std::size_t c = 0; c < 3; ++c) {
        // In 2-D only the components of the polarization carry a field.
        if (!setup.three_d && (setup.te ? c == 2 : c != 2)) continue;
        for (std::size_t i = 0; i < k; ++i)
            if (!::fdtd::Simulation::component_permittivity(
                    grid, media[i].at, ::fdtd::Sampling{media[i].uniform, until, media[i].planar}, c, samples[i]))
                return halt::stopped;
        for (std::size_t m = 0; m < n; ++m) {
            if (sim.masks[c][m] == 0) continue;  // held at zero
            double se = 0;
            for (std::size_t i = 0; i < k; ++i) se += samples[i][m];
            std::size_t best = groups;
            double best_error = 0, best_a = 0, best_s = 0;
            for (std::size_t g = 0; g < groups; ++g) {
                double sre = 0;
                for (std::size_t i = 0; i < k; ++i) sre += r[g][i] * samples[i][m];
                // Normal equations of the line ε = a + s·r. For r = 1 to 5 and ε = 2 + 3r, the
                // sums are 15, 55, 55 and 195, so det = 50, s = (975 − 825)/50 = 3 and a = (55 −
                // 45)/5 = 2. A shape that is flat over the band gives det = 0.
                const double det = kn * srr[g] - sr[g] * sr[g];
                const double s = (kn * sre - sr[g] * se) / det;
                const double a = (se - s * sr[g]) / kn;
                // Only a ≥ 1 and s ≥ 0 are accepted. The negated form also drops the NaN or
                // infinity left by a zero det.
                if (!(a >= 1 && s >= 0 && std::isfinite(a) && std::isfinite(s))) continue;
                double worst = 0;
                // The error is the largest deviation in index, not in ε, the same quantity
                // max_fit_error bounds for the media.
                for (std::size_t i = 0; i < k; ++i)
                    worst = std::max(worst, std::abs(std::sqrt(a + s * r[g][i]) - std::sqrt(samples[i][m])));
                // best == groups means no candidate yet. The comparison is strict, so on a tie the
                // earlier medium stays.
                if (best == groups || worst < best_error) best = g, best_error = worst, best_a = a, best_s = s;
            }
            // A value no medium's dispersion fits passively keeps its
            // permittivity at the job's wavelength.
            if (best == groups) continue;
            ::fdtd::media::add_entry(built[best], sim.masks, sim.e_coefficients, static_cast<unsigned>(c), m, best_a,
                                     best_s, dt);
        }
        if (until()) return halt::stopped;
    }
    // Media that won no E value are left out, so from here on group positions need not match those
    // of the fits.
    for (::fdtd::media::Group& g : built)
        if (!g.runs.empty()) sim.media.groups.push_back(std::move(g));
    sim.recheck();
    // The twin copies the masks, coefficients and groups last, once the main simulation's are
    // final; copied earlier, it would miss the groups just added.
    if (sim.bloch) {
        ::fdtd::Simulation& twin = sim.bloch->twin;
        twin.masks = sim.masks;
        twin.e_coefficients = sim.e_coefficients;
        twin.media = sim.media;
        twin.recheck();
    }
    return {};
}

std::string fit_permittivity_text(const Setup& setup) {
    const Pair band = fit_band(setup);
    return setup.three_d
               ? text::fmt("the stack's materials fitted over the pulse's band {} (dispersive)", band_text(band))
               : text::fmt("each point's slab mode index squared fitted over the pulse's band {} (dispersive)",
                           band_text(band));
}

std::vector<std::pair<std::string, std::string>> fit_rows(const Setup& setup, const std::vector<MediumFit>& fits) {
    (void)setup;
    std::vector<std::pair<std::string, std::string>> out;
    for (const MediumFit& f : fits) {
        std::string poles;
        // Each pole holds an angular frequency and a strength; 2π/w0 turns the former into a
        // wavelength, so 5.236 prints as about 1.2 um.
        for (const auto& [w0, strength] : f.fit.poles)
            poles += text::fmt("{}{:.6} at {:.4} um", poles.empty() ? "" : ", ", strength, two_pi / w0);
        out.emplace_back(text::fmt("fit: {}", f.name),
                         text::fmt("eps_inf {:.6}, poles {}; worst index error {}", f.fit.eps_inf, poles,
                                   text::exponent(f.fit.index_error)));
    }
    return out;
}

}  // namespace job::fdtd
