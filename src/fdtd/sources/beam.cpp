// src/fdtd/sources/beam.cpp — Gaussian beams through the grid's own dispersion.
#include "fdtd/sources/beam.hpp"

#include <cmath>
#include <numbers>

#include "fdtd/simulation.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdtd::sources {

std::string debug(BeamPolarization p) { return p == BeamPolarization::Parallel ? "Parallel" : "Perpendicular"; }

std::string GaussianBeam::debug() const {
    using text::debug_num;
    return text::fmt(
        "GaussianBeam {{ axis: {}, plane: {}, direction: {}, centre: ({}, {}), waist: {}, focus: {}, tilt: {}, "
        "angle: {}, polarization: {}, eps: {} }}",
        fdfd::three::name(axis), plane, fdfd::ports::debug(direction), debug_num(centre[0]), debug_num(centre[1]),
        debug_num(waist), debug_num(focus), fdfd::three::name(tilt), debug_num(angle),
        sources::debug(polarization), debug_num(eps));
}

// Turns the beam's description into the unit direction, focus point, Rayleigh length and unit
// polarization that `beam_field` reads for each sample. The tilt axis must differ from the beam
// axis, which `add_beam` checks before it gets here.
BeamProfile beam_profile(const GaussianBeam& beam, const fdfd::three::Grid3d& grid, std::array<bool, 3> varies,
                         double k) {
    const auto g = static_cast<unsigned>(fdfd::three::index(beam.axis));
    const auto t = static_cast<unsigned>(fdfd::three::index(beam.tilt));
    const unsigned u = (g + 1) % 3, v = (g + 2) % 3;
    // The axis across both the normal and the tilt: g = 2 and t = 0 give m = 1. Equal axes could
    // give an index outside 0 to 2.
    const unsigned m = 3 - g - t;
    BeamProfile p;
    const double sign = beam.direction == fdfd::ports::Direction::Backward ? -1.0 : 1.0;
    // Only the normal part takes the sign, so a backward beam still leans towards the positive
    // tilt axis for a positive angle.
    p.direction[g] = sign * std::cos(beam.angle);
    p.direction[t] = std::sin(beam.angle);
    std::array<double, 3> at{};
    at[g] = grid.corner(beam.axis) + static_cast<double>(beam.plane) * grid.step(beam.axis);
    at[u] = beam.centre[0];
    at[v] = beam.centre[1];
    // The focus is measured along the beam from the centre on the plane, so a negative value puts
    // the focus point behind the plane.
    for (unsigned a = 0; a < 3; ++a) p.focus_point[a] = at[a] + beam.focus * p.direction[a];
    p.kn = k * std::sqrt(beam.eps);
    // Half the wavenumber in the medium times the waist squared: a waist of 2 with kn = 3 gives 6.
    p.rayleigh = beam.waist * p.kn * beam.waist * 0.5;
    p.transverse = (varies[u] ? 1u : 0u) + (varies[v] ? 1u : 0u);
    std::array<double, 3> e{};
    e[m] = 1;
    if (beam.polarization == BeamPolarization::Parallel) {
        const auto& k3 = p.direction;
        // The cross product of the axis m with the direction. Both are unit vectors at right
        // angles, so the result has unit length and needs no scaling.
        std::array<double, 3> x{e[1] * k3[2] - e[2] * k3[1], e[2] * k3[0] - e[0] * k3[2], e[0] * k3[1] - e[1] * k3[0]};
        // Fixes the sign so that the field points towards the positive tilt axis for either
        // direction of travel. With g = 2, t = 0 and angle 0 a backward beam first gives (-1, 0,
        // 0), which is turned into (1, 0, 0).
        if (x[t] < 0 || (x[t] == 0 && x[g] < 0))
            for (double& c : x) c = -c;
        e = x;
    }
    p.polarization = e;
    p.varies = varies;
    return p;
}

// Evaluates one component of the scalar Gaussian beam times the fixed polarization vector. Its
// result is only sampled on the plane; `PlaneSpectrum::make` then derives the normal component and
// H from the two transverse samples.
Complex beam_field(const BeamProfile& p, unsigned c, const std::array<double, 3>& r) {
    std::array<double, 3> d{};
    // An axis along which the field does not vary contributes no distance, so the beam is uniform
    // along it.
    for (unsigned a = 0; a < 3; ++a) d[a] = p.varies[a] ? r[a] - p.focus_point[a] : 0.0;
    // `o` is the distance from the focus along the beam and `rho2` the squared distance from the
    // beam's axis.
    const double o = (d[0] * p.direction[0] + d[1] * p.direction[1]) + d[2] * p.direction[2];
    const double rho2 = ((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) - o * o;
    const double zr = p.rayleigh;
    const double den = zr * zr + o * o;
    // This equals 1 / (1 + i o / zr): it is 1 at the focus and 0.5 - 0.5i one Rayleigh length on,
    // where the amplitude has dropped to about 0.71.
    Complex b(zr * zr / den, -zr * o / den);
    // A beam that spreads along only one axis loses amplitude more slowly, as the square root:
    // about 0.84 at one Rayleigh length.
    if (p.transverse <= 1) b = std::sqrt(b);
    const double q = (2 * o) * (2 * o) + (2 * zr) * (2 * zr);
    const Complex h = rho2 * p.kn * Complex(2 * o, -2 * zr) / q;
    // The conjugate makes the exponent decay away from the axis. At the focus its real part is
    // -rho2 * kn / (2 * zr), which is -rho2 / waist², so the amplitude falls to 1/e at one waist.
    const Complex n = std::exp(Complex(0, 1) * (p.kn * o + std::conj(h)));
    return p.polarization[c] * (n * b);
}

std::array<std::vector<double>, 2> transverse_positions(const fdfd::three::Grid3d& grid, Axis normal,
                                                        const Window& window, Field f, unsigned c) {
    const auto g = static_cast<unsigned>(fdfd::three::index(normal));
    std::array<std::vector<double>, 2> out;
    for (unsigned s = 0; s < 2; ++s) {
        const unsigned a = (g + 1 + s) % 3;
        const Axis ax = fdfd::three::axis_of(a);
        // Components staggered along this axis are sampled half a step further on, so the same
        // cell index means a different position for different components.
        const double shift = half(f, c, a) ? grid.step(ax) / 2 : 0.0;
        for (std::size_t i = window[2 * s]; i < window[2 * s + 1]; ++i)
            out[s].push_back(grid.corner(ax) + grid.step(ax) * static_cast<double>(i) + shift);
    }
    return out;
}

// A direct two-axis Fourier sum, done one axis at a time. Data is laid out with the first axis
// fastest, at r + n1 * j. A negative sign goes from positions to wavenumbers, otherwise back; no
// scaling is applied, so the caller divides by n1 * n2 once per round trip.
std::vector<Complex> transform(const std::vector<Complex>& values, std::array<std::size_t, 2> sizes,
                               const std::array<std::vector<double>, 2>& wavenumbers,
                               const std::array<std::vector<double>, 2>& positions, int sign) {
    const std::size_t n1 = sizes[0], n2 = sizes[1];
    TAV_ASSERT(values.size() == n1 * n2 && wavenumbers[0].size() == n1 && positions[0].size() == n1 &&
                   wavenumbers[1].size() == n2 && positions[1].size() == n2,
               "a transform of matching sizes");
    // M[r][c], row-major.
    auto matrix = [&](unsigned a) {
        const std::size_t n = sizes[a];
        std::vector<Complex> m(n * n);
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t c = 0; c < n; ++c) {
                // The output index picks the wavenumber on the way in and the position on the way
                // back, so r and c trade places between the two cases.
                const double phase = sign < 0 ? -1.0 * wavenumbers[a][r] * positions[a][c]
                                              : wavenumbers[a][c] * positions[a][r];
                m[r * n + c] = Complex(std::cos(phase), std::sin(phase));
            }
        return m;
    };
    const auto m1 = matrix(0);
    const auto m2 = matrix(1);
    // Splitting the axes costs n1 * n2 * (n1 + n2) products instead of (n1 * n2)²: two million
    // rather than a hundred million for 100 by 100.
    std::vector<Complex> tmp(n1 * n2), out(n1 * n2);
    // Each output is its own sum in index order: parallel chunks give the
    // same values on any number of threads.
    pool::for_chunks(n2, 8, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = b; j < e; ++j)
            for (std::size_t r = 0; r < n1; ++r) {
                Complex s(0, 0);
                const Complex* row = &m1[r * n1];
                const Complex* in = &values[n1 * j];
                for (std::size_t c = 0; c < n1; ++c) s += in[c] * row[c];
                tmp[r + n1 * j] = s;
            }
    });
    // This pass reads every column of `tmp`, so the first one must have finished. Each s writes
    // its own stretch of n1 outputs, and the scratch row belongs to the chunk.
    pool::for_chunks(n2, 8, [&](std::size_t b, std::size_t e) {
        std::vector<Complex> acc(n1);
        for (std::size_t s = b; s < e; ++s) {
            std::fill(acc.begin(), acc.end(), Complex(0, 0));
            for (std::size_t j = 0; j < n2; ++j) {
                const Complex w = m2[s * n2 + j];
                const Complex* t = &tmp[n1 * j];
                for (std::size_t r = 0; r < n1; ++r) acc[r] += t[r] * w;
            }
            std::copy(acc.begin(), acc.end(), out.begin() + static_cast<std::ptrdiff_t>(n1 * s));
        }
    });
    return out;
}

// Samples the two transverse E components on the plane, splits them into plane waves that fit the
// window, and gives each wave the normal wavenumber and field the grid itself supports. Wave (a,
// b) is stored at a + nu * b in all the lists, the layout `transform` expects.
PlaneSpectrum PlaneSpectrum::make(const fdfd::three::Grid3d& grid, Axis normal, std::size_t plane,
                                  const Window& window, bool forward, double k, double eps, const Field3& field) {
    const auto g = static_cast<unsigned>(fdfd::three::index(normal));
    const unsigned u = (g + 1) % 3, v = (g + 2) % 3;
    const Axis au = fdfd::three::axis_of(u), av = fdfd::three::axis_of(v);
    PlaneSpectrum sp;
    sp.plane = plane;
    sp.window = window;
    sp.k = k;
    sp.normal = normal;
    // An empty or reversed window becomes a count of zero here rather than a wrapped unsigned
    // difference.
    const std::size_t nu = window[1] > window[0] ? window[1] - window[0] : 0;
    const std::size_t nv = window[3] > window[2] ? window[3] - window[2] : 0;
    const double two_pi = 2 * std::numbers::pi;
    auto wavenumbers = [&](std::size_t n, double d) {
        std::vector<double> out(n);
        // Centres the n wavenumbers on zero with integer division: n = 4 gives multiples -1, 0, 1,
        // 2 and n = 5 gives -2 to 2. n must not be zero, since n - 1 would wrap.
        const double offset = -static_cast<double>((n - 1) / 2);
        for (std::size_t j = 0; j < n; ++j) out[j] = (static_cast<double>(j) + offset) * two_pi / (static_cast<double>(n) * d);
        return out;
    };
    const double du = grid.step(au), dv = grid.step(av), dg = grid.step(normal);
    // Returns with empty lists, for which `power` gives zero and `planes` no rows.
    if (nu == 0 || nv == 0) return sp;
    sp.ku = wavenumbers(nu, du);
    sp.kv = wavenumbers(nv, dv);
    const std::array<std::vector<double>, 2> ks{sp.ku, sp.kv};
    const double xg = grid.corner(normal) + static_cast<double>(plane) * dg;
    // Makes the later inverse transform, which has no factor of its own, reproduce the samples.
    const double scale = 1.0 / static_cast<double>(nu * nv);
    std::array<std::vector<Complex>, 2> amp;
    for (unsigned s = 0; s < 2; ++s) {
        const unsigned c = s == 0 ? u : v;
        // Each component is sampled at its own staggered positions, and `planes` uses matching
        // positions on the way back, so the half-step shifts cancel in the phases.
        const auto pos = transverse_positions(grid, normal, window, Field::E, c);
        std::vector<Complex> samples(nu * nv);
        for (std::size_t b = 0; b < nv; ++b)
            for (std::size_t a = 0; a < nu; ++a) {
                std::array<double, 3> r{};
                r[g] = xg;
                r[u] = pos[0][a];
                r[v] = pos[1][b];
                samples[a + nu * b] = field(c, r);
            }
        amp[s] = transform(samples, {nu, nv}, ks, pos, -1);
        for (Complex& x : amp[s]) x *= scale;
    }
    const double S = forward ? 1.0 : -1.0;
    const double ek2 = (eps * k) * k;
    sp.kn.reserve(nu * nv);
    sp.fields.reserve(nu * nv);
    sp.wavevectors.reserve(nu * nv);
    for (std::size_t b = 0; b < nv; ++b)
        for (std::size_t a = 0; a < nu; ++a) {
            // The grid's centred difference sees sin(ku * du / 2) * 2 / du instead of ku. At the
            // highest wavenumber, pi / du, that is 2 / du.
            const double Ku = std::sin(sp.ku[a] * du * 0.5) * (2 / du);
            const double Kv = std::sin(sp.kv[b] * dv * 0.5) * (2 / dv);
            const double V = (ek2 - Ku * Ku) - Kv * Kv;
            // Where V is negative the wave is evanescent, and the sign S makes it decay in the
            // beam's direction rather than grow.
            const Complex Kn = V >= 0 ? Complex(S * std::sqrt(V), 0) : Complex(0, S * std::sqrt(-V));
            const Complex z = (dg / 2) * Kn;
            const Complex i(0, 1);
            // The arcsine written as a complex logarithm, solving Kn = (2 / dg) * sin(kn * dg / 2)
            // for kn. With dg = 1 and Kn = 1, z is 0.5 and kn about 1.047. The complex form also
            // covers imaginary Kn and z beyond 1.
            const Complex kn = (2 / dg) * (-i * std::log(i * z + std::sqrt(Complex(1, 0) - z * z)));
            std::array<Complex, 3> E{}, K{};
            K[u] = Ku;
            K[v] = Kv;
            K[g] = Kn;
            // A wave running along the plane would divide by almost zero below, so its field stays
            // zero. It is still pushed, which keeps the lists aligned with the wave index.
            if (std::abs(Kn) > 1e-12 * k) {
                const Complex Au = amp[0][a + nu * b], Av = amp[1][a + nu * b];
                E[u] = Au;
                E[v] = Av;
                // Chosen so that K · E = 0, the grid's condition for a field without charge.
                E[g] = -(Ku * Au + Kv * Av) / Kn;
            }
            sp.kn.push_back(kn);
            sp.fields.push_back(E);
            sp.wavevectors.push_back(K);
        }
    return sp;
}

// Gives the amplitude of one field component in each wave at a distance `delta` along the normal
// from the plane. The distance may be negative; evanescent waves then grow if the beam runs
// forward. Half-step shifts across the plane are left to the positions passed to `transform`.
std::vector<Complex> PlaneSpectrum::synthesize(Field f, unsigned c, double delta) const {
    std::vector<Complex> out(kn.size());
    const Complex i(0, 1);
    for (std::size_t m = 0; m < kn.size(); ++m) {
        const auto& E = fields[m];
        const auto& K = wavevectors[m];
        Complex a;
        if (f == Field::E) {
            a = E[c];
        } else {
            const unsigned c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            // One component of K × E / k, with the grid's wavevector K rather than the true one,
            // so that H matches the E the grid carries.
            a = (K[c1] * E[c2] - K[c2] * E[c1]) / k;
        }
        out[m] = a * std::exp(i * kn[m] * delta);
    }
    return out;
}

// Sums the flux wave by wave. Different waves are orthogonal over the window, so cross terms
// vanish and the sum times the area is the whole flux. Evanescent waves have an imaginary normal
// wavenumber and add nothing to the real part.
double PlaneSpectrum::power(const fdfd::three::Grid3d& grid) const {
    const auto g = static_cast<unsigned>(fdfd::three::index(normal));
    const unsigned u = (g + 1) % 3, v = (g + 2) % 3;
    const double area = static_cast<double>(ku.size()) * grid.step(fdfd::three::axis_of(u)) *
                        static_cast<double>(kv.size()) * grid.step(fdfd::three::axis_of(v));
    double sum = 0;
    for (std::size_t m = 0; m < fields.size(); ++m) {
        const auto& E = fields[m];
        const auto& K = wavevectors[m];
        const Complex hu = (K[v] * E[g] - K[g] * E[v]) / k;
        const Complex hv = (K[g] * E[u] - K[u] * E[g]) / k;
        sum += (E[u] * std::conj(hv) - E[v] * std::conj(hu)).real();
    }
    // Along +g or −g: the sign of the normal wavenumbers.
    return 0.5 * area * std::abs(sum);
}

// Synthesizes one window of values for each distinct field, component and index along the normal
// that the links read. Links that share these reuse the row, so the costly transform runs once per
// key.
Planes PlaneSpectrum::planes(const fdfd::three::Grid3d& grid, const std::vector<Link>& links) const {
    Planes out;
    out.window = window;
    out.normal = normal;
    const auto g = static_cast<unsigned>(fdfd::three::index(normal));
    const std::size_t nu = ku.size(), nv = kv.size();
    if (nu == 0 || nv == 0) return out;
    const double dg = grid.step(normal);
    const std::array<std::vector<double>, 2> ks{ku, kv};
    for (const Link& l : links) {
        const unsigned c = static_cast<unsigned>(fdfd::three::index(l.source_component));
        const auto key = std::make_tuple(l.source_field, c, l.at[g]);
        if (out.rows.count(key)) continue;
        // Counts half cells from the plane, in floating point because the index may lie below it.
        // Plane 4 with index 3 and a staggered component gives -1, which is half a step behind.
        const double rows = (static_cast<double>(l.at[g]) - static_cast<double>(plane)) * 2 + half(l.source_field, c, g);
        const double delta = rows * dg * 0.5;
        const auto amplitudes = synthesize(l.source_field, c, delta);
        const auto pos = transverse_positions(grid, normal, window, l.source_field, c);
        out.rows.emplace(key, transform(amplitudes, {nu, nv}, ks, pos, +1));
    }
    return out;
}

Complex Planes::value(Field f, unsigned c, const Cell& cell) const {
    const auto g = static_cast<unsigned>(fdfd::three::index(normal));
    const unsigned u = (g + 1) % 3, v = (g + 2) % 3;
    // Zero outside the window. The test also comes first so that the subtractions below cannot
    // wrap.
    if (cell[u] < window[0] || cell[u] >= window[1] || cell[v] < window[2] || cell[v] >= window[3])
        return Complex(0, 0);
    const auto it = rows.find(std::make_tuple(f, c, cell[g]));
    // A row that `planes` did not prepare also reads as zero, without an error, so lookups must
    // come from the same links.
    if (it == rows.end()) return Complex(0, 0);
    const std::size_t nu = window[1] - window[0];
    const std::size_t at = (cell[u] - window[0]) + nu * (cell[v] - window[2]);
    TAV_ASSERT(at < it->second.size(), "a synthesized row covers its window");
    return it->second[at];
}

}  // namespace fdtd::sources

namespace fdtd {

namespace {

// A beam's window on its plane: the cells inside the CPMLs along the two
// axes across it.
sources::Window beam_window(const fdfd::three::Grid3d& grid, const Boundaries& boundaries, fdfd::three::Axis axis) {
    const auto gi = fdfd::three::index(axis);
    sources::Window window{};
    for (unsigned s = 0; s < 2; ++s) {
        const unsigned a = static_cast<unsigned>((gi + 1 + s) % 3);
        const std::size_t na = grid.count(fdfd::three::axis_of(a));
        if (const auto* e = absorbing(boundaries.along(a))) {
            window[2 * s] = e->low;
            // The end is exclusive: 100 cells with 10 absorbing at both ends give the window 10 to
            // 90.
            window[2 * s + 1] = na - e->high;
        } else {
            window[2 * s] = 0;
            window[2 * s + 1] = na;
        }
    }
    return window;
}

}  // namespace

sources::Surface Simulation::beam_surface(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                                          const sources::GaussianBeam& beam) {
    // The rows around the plane across the window, the total field on the
    // beam's side.
    const auto gi = fdfd::three::index(beam.axis);
    const std::size_t n = grid.count(beam.axis);
    const std::size_t p = beam.plane;
    const sources::Window window = beam_window(grid, boundaries, beam.axis);
    sources::Surface out;
    // Needs p of at least 1, which the plane check in `add_beam` ensures. The upper end is clipped
    // to the grid: p = n - 2 would otherwise reach n + 1.
    out.box[gi] = {p - 1, std::min(p + 3, n)};
    out.box[(gi + 1) % 3] = {window[0], window[1]};
    out.box[(gi + 2) % 3] = {window[2], window[3]};
    out.side = sources::Side::half_space(static_cast<unsigned>(gi), p,
                                         beam.direction == fdfd::ports::Direction::Forward);
    return out;
}

// Repeats the sampling loop of `PlaneSpectrum::make` and stops at the first bad value, so the two
// must visit the same points. It catches overflow from finite input: a waist of 1e100 with kn = 1
// gives a Rayleigh length of 5e199, whose square is infinite, and the amplitude becomes NaN.
bool Simulation::beam_finite(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                             const sources::GaussianBeam& beam, double k) {
    // The positions `beam_spectrum` samples: E across the plane (the two
    // components across the normal) on the beam's window.
    const sources::Window window = beam_window(grid, boundaries, beam.axis);
    const auto profile = sources::beam_profile(beam, grid, varying(grid, boundaries), k);
    const auto g = static_cast<unsigned>(fdfd::three::index(beam.axis));
    const unsigned u = (g + 1) % 3, v = (g + 2) % 3;
    std::array<double, 3> r{};
    r[g] = grid.corner(beam.axis) + static_cast<double>(beam.plane) * grid.step(beam.axis);
    for (const unsigned c : {u, v}) {
        const auto pos = sources::transverse_positions(grid, beam.axis, window, Field::E, c);
        for (const double b : pos[1])
            for (const double a : pos[0]) {
                r[u] = a;
                r[v] = b;
                const Complex x = sources::beam_field(profile, c, r);
                if (!std::isfinite(x.real()) || !std::isfinite(x.imag())) return false;
            }
    }
    return true;
}

sources::PlaneSpectrum Simulation::beam_spectrum(const sources::GaussianBeam& beam, double k) const {
    const sources::Window window = beam_window(grid, boundaries, beam.axis);
    const bool forward = beam.direction == fdfd::ports::Direction::Forward;
    const auto profile = sources::beam_profile(beam, grid, varies, k);
    return sources::PlaneSpectrum::make(
        grid, beam.axis, beam.plane, window, forward, k, beam.eps,
        [&profile](unsigned c, const std::array<double, 3>& r) { return sources::beam_field(profile, c, r); });
}

error::Result<double> Simulation::beam_power(const sources::GaussianBeam& beam, const Waveform& waveform) const {
    TAV_TRY(k, carrier_wavenumber(waveform, "a beam", std::nullopt));
    return beam_spectrum(beam, *k).power(grid);
}

// Checks come first and `applied` is extended last, so a refused beam adds no currents. Past the
// checks, the beam is split into plane waves at the carrier, rebuilt on the rows the surface links
// read, and turned into currents.
error::Result<void> Simulation::add_beam(const sources::GaussianBeam& beam, const Waveform& waveform) {
    if (bloch)
        return error::fail(invalid("a beam needs real fields: with a Bloch phase, launch a Current with it instead"));
    if (!(std::isfinite(beam.waist) && beam.waist > 0 && std::isfinite(beam.eps) && beam.eps > 0 &&
          std::isfinite(beam.focus)))
        return error::fail(
            invalid(text::fmt("a beam needs a positive waist and permittivity and a finite focus, got {}", beam.debug())));
    const auto gi = fdfd::three::index(beam.axis);
    const auto ti = fdfd::three::index(beam.tilt);
    // The negated comparison also turns away infinite angles. With angle 0 any axis across the
    // plane may be the tilt axis, varying or not, since it then only orients the polarization.
    if (ti == gi || std::isnan(beam.angle) || !(std::abs(beam.angle) < std::numbers::pi / 2) ||
        (beam.angle != 0 && !varies[ti]))
        return error::fail(invalid(text::fmt(
            "a beam tilts towards an axis across its plane along which the field varies, by less than 90 degrees, got {}",
            beam.debug())));
    const auto* ab = absorbing(boundaries.along(gi));
    if (!ab)
        return error::fail(invalid(
            text::fmt("a beam normal to {} needs ends along it, not periodic ones", fdfd::three::name(beam.axis))));
    const std::size_t n = grid.count(beam.axis);
    const std::size_t p = beam.plane;
    // `p > n` is tested before `n - p`, which would otherwise wrap. With 100 cells and 10
    // absorbing at both ends, planes 11 to 88 are accepted.
    if (p < ab->low + 1 || p > n || n - p < ab->high + 2)
        return error::fail(invalid(text::fmt("the beam's plane {} and the next must be clear of the CPMLs ({} and {} "
                                             "cells) and the ends of {} cells along {}",
                                             p, ab->low, ab->high, n, fdfd::three::name(beam.axis))));
    TAV_TRY(k, carrier_wavenumber(waveform, "a beam", std::nullopt));
    if (!beam_finite(grid, boundaries, beam, *k))
        return error::fail(invalid(text::fmt("a beam's field is not finite on its plane, got {}", beam.debug())));

    const auto spectrum = beam_spectrum(beam, *k);
    const sources::Surface drawn = beam_surface(grid, boundaries, beam);
    const auto surface = links(drawn.box, drawn.side);
    // The spectrum is built with a single permittivity, so a different medium at the links would
    // not match its wavenumbers or its H.
    if (!uniform(surface, beam.eps))
        return error::fail(invalid(
            text::fmt("the medium where the beam enters must be uniform, with its permittivity {}", beam.eps)));
    const auto planes = spectrum.planes(grid, surface);
    auto e_phasor = [&](fdfd::three::Axis c, const fdfd::three::Cell& x) {
        return planes.value(Field::E, static_cast<unsigned>(fdfd::three::index(c)), x);
    };
    auto h_phasor = [&](fdfd::three::Axis c, const fdfd::three::Cell& x) {
        return planes.value(Field::H, static_cast<unsigned>(fdfd::three::index(c)), x);
    };
    auto currents = phasor_surface(surface, e_phasor, h_phasor, waveform);
    for (auto& a : currents) applied.push_back(std::move(a));
    return {};
}

}  // namespace fdtd
