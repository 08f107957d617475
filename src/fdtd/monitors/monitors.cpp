#include "fdtd/monitors/monitors.hpp"

#include <cmath>
#include <numbers>

#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdtd::monitors {

namespace {

using fdfd::three::index;

const char* axis_name(std::size_t a) { return a == 0 ? "X" : a == 1 ? "Y" : "Z"; }

// dt·e^(+i·2π·f·t) for every frequency.
void phasors(const std::vector<double>& frequencies, double t, double dt, std::vector<Complex>& out) {
    out.resize(frequencies.size());
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const double phase = 2 * std::numbers::pi * frequencies[k] * t;
        out[k] = Complex(std::cos(phase) * dt, std::sin(phase) * dt);
    }
}

// Rows of the series per pool chunk: whole rows, about 4096 values.
std::size_t rows_per_chunk(std::size_t width) { return width >= 4096 ? 1 : (4096 + width - 1) / width; }

// Calls body(row, k, y, z) for every row of the series' values, in parallel
// chunks of whole rows fixed by the box's size.
template <class Body>
void for_rows(const Series& s, std::size_t frequencies, Body&& body) {
    const std::size_t wx = extent(s.x0, s.x1);
    const std::size_t wy = extent(s.y0, s.y1);
    const std::size_t plane = wy * extent(s.z0, s.z1);
    if (wx == 0 || plane == 0) return;
    pool::for_chunks(plane * frequencies, rows_per_chunk(wx), [&](std::size_t begin, std::size_t end) {
        for (std::size_t o = begin; o < end; ++o) {
            const std::size_t k = o / plane;
            const std::size_t r = o % plane;
            body(o, k, s.y0 + r % wy, s.z0 + r / wy);
        }
    });
}

}  // namespace

std::optional<Complex> Dft::value(Field field, Axis component, const Cell& cell, std::size_t k) const {
    TAV_ASSERT(k < frequencies.size(), text::fmt("no frequency {}", k).c_str());
    for (const Series& s : series) {
        if (s.field != field || s.component != component || !s.holds(cell)) continue;
        const std::size_t wx = s.x1 - s.x0;
        const std::size_t wy = s.y1 - s.y0;
        const std::size_t at = (cell[0] - s.x0) + wx * ((cell[1] - s.y0) + wy * (cell[2] - s.z0));
        return s.values[at + k * s.volume()];
    }
    return std::nullopt;
}

bool Monitors::empty() const {
    bool none = true;
    each([&](const Dft&) { none = false; });
    return none;
}

void Monitors::record(const std::array<std::size_t, 3>& counts, const Vec3& e, const Vec3& h, const Vec3* twin_e,
                      const Vec3* twin_h, double t_e, double t_h, double dt) {
    const std::size_t nx = counts[0];
    const std::size_t ny = counts[1];
    std::vector<Complex> p;
    each([&](Dft& dft) {
        for (Series& s : dft.series) {
            const bool is_e = s.field == Field::E;
            phasors(dft.frequencies, is_e ? t_e : t_h, dt, p);
            const std::size_t c = index(s.component);
            const double* f = (is_e ? e : h)[c].data();
            const Vec3* twin = is_e ? twin_e : twin_h;
            const double* g = twin ? (*twin)[c].data() : nullptr;
            const std::size_t wx = extent(s.x0, s.x1);
            Complex* values = s.values.data();
            for_rows(s, dft.frequencies.size(), [&](std::size_t o, std::size_t k, std::size_t y, std::size_t z) {
                const double pr = p[k].real();
                const double pi = p[k].imag();
                Complex* out = values + o * wx;
                const std::size_t base = s.x0 + nx * (y + ny * z);
                if (g) {
                    for (std::size_t i = 0; i < wx; ++i) {
                        const double a = f[base + i];
                        const double b = g[base + i];
                        out[i] += Complex(a * pr - b * pi, a * pi + b * pr);
                    }
                } else {
                    for (std::size_t i = 0; i < wx; ++i) {
                        const double a = f[base + i];
                        out[i] += Complex(a * pr, a * pi);
                    }
                }
            });
        }
    });
}

std::vector<Tap> Monitors::all() const {
    std::vector<Tap> taps;
    each([&](const Dft& dft) {
        for (const Series& s : dft.series)
            taps.push_back(Tap{index(s.component), s.x0, s.x1, s.y0, s.y1, s.z0, s.z1, s.field});
    });
    return taps;
}

void Monitors::record_captured(std::span<const double>& slice, double t_e, double t_h, double dt) {
    std::vector<Complex> p;
    each([&](Dft& dft) {
        for (Series& s : dft.series) {
            const std::size_t volume = s.volume();
            TAV_ASSERT(slice.size() >= volume, "a capture slice holding every tapped box");
            const std::span<const double> box = slice.first(volume);
            slice = slice.subspan(volume);
            if (volume == 0) continue;
            phasors(dft.frequencies, s.field == Field::E ? t_e : t_h, dt, p);
            const std::size_t wx = extent(s.x0, s.x1);
            Complex* values = s.values.data();
            const std::size_t plane_rows = volume / wx;
            for_rows(s, dft.frequencies.size(), [&](std::size_t o, std::size_t k, std::size_t, std::size_t) {
                const double pr = p[k].real();
                const double pi = p[k].imag();
                Complex* out = values + o * wx;
                const double* in = box.data() + (o % plane_rows) * wx;
                for (std::size_t i = 0; i < wx; ++i) out[i] += Complex(in[i] * pr, in[i] * pi);
            });
        }
    });
}

error::Result<void> FluxPlane::check(const std::array<std::size_t, 3>& counts) const {
    const std::size_t a = index(normal);
    if (node >= counts[a] || node + 1 >= counts[a])
        return error::invalid("fdtd", text::fmt("a flux plane after node {} along {} needs node {} on the grid", node,
                                                axis_name(a), node + 1));
    const Window* windows[2] = {&first, &second};
    for (std::size_t w = 0; w < 2; ++w) {
        const std::size_t t = (a + 1 + w) % 3;
        if (!*windows[w]) continue;
        const auto [lo, hi] = **windows[w];
        if (!(lo < hi && hi < counts[t]))
            return error::invalid("fdtd", text::fmt("a flux plane's window along {} must run from one half-plane to a "
                                                    "later one on the grid, got {} to {} of {}",
                                                    axis_name(t), lo, hi, counts[t]));
    }
    return {};
}

std::vector<Series> FluxPlane::series(const std::array<std::size_t, 3>& counts, std::size_t frequencies) const {
    const std::size_t a = index(normal);
    std::array<std::size_t, 3> lo{}, hi{};
    const Window* windows[2] = {&first, &second};
    for (std::size_t w = 0; w < 2; ++w) {
        const std::size_t t = (a + 1 + w) % 3;
        lo[t] = *windows[w] ? (*windows[w])->first : 0;
        hi[t] = *windows[w] ? (*windows[w])->second + 1 : counts[t];
    }
    std::vector<Series> out;
    for (Field field : {Field::E, Field::H}) {
        for (std::size_t w = 0; w < 2; ++w) {
            lo[a] = node;
            hi[a] = node + (field == Field::E ? 2 : 1);
            Series s;
            s.x0 = lo[0], s.x1 = hi[0], s.y0 = lo[1], s.y1 = hi[1], s.z0 = lo[2], s.z1 = hi[2];
            s.field = field;
            s.component = static_cast<Axis>((a + 1 + w) % 3);
            s.values.assign(s.volume() * frequencies, Complex(0, 0));
            out.push_back(std::move(s));
        }
    }
    return out;
}

double FluxPlane::flux(const fdfd::three::Grid3d& grid, const Dft& dft, std::size_t k) const {
    TAV_ASSERT(k < dft.frequencies.size(), text::fmt("no frequency {}", k).c_str());
    const std::size_t a = index(normal);
    const std::size_t t1 = (a + 1) % 3;
    const std::size_t t2 = (a + 2) % 3;
    const std::array<std::size_t, 3> counts{grid.nx, grid.ny, grid.nz};
    // The weight of node i along a window: half positions (the E component
    // lies along this axis) get ½ at both ends, whole positions skip `lo`.
    auto weight = [](const Window& w, std::size_t i, bool half) -> double {
        if (!w) return 1.0;
        const auto [lo, hi] = *w;
        if (half) return (i == lo || i == hi) ? 0.5 : (lo < i && i < hi ? 1.0 : 0.0);
        return lo < i && i <= hi ? 1.0 : 0.0;
    };
    auto range = [&](const Window& w, std::size_t t) {
        return w ? std::pair<std::size_t, std::size_t>{w->first, w->second + 1} : std::pair<std::size_t, std::size_t>{0, counts[t]};
    };
    const auto [b1, e1] = range(first, t1);
    const auto [b2, e2] = range(second, t2);
    struct Term {
        std::size_t e, h;
        double coefficient;
    };
    const Term terms[2] = {{t1, t2, 0.5}, {t2, t1, -0.5}};
    double sum = 0;
    for (const Term& term : terms) {
        for (std::size_t i2 = b2; i2 < e2; ++i2) {
            const double w2 = weight(second, i2, term.e == t2);
            if (w2 == 0) continue;
            for (std::size_t i1 = b1; i1 < e1; ++i1) {
                const double w1 = weight(first, i1, term.e == t1);
                if (w1 == 0) continue;
                Cell cell{};
                cell[a] = node;
                cell[t1] = i1;
                cell[t2] = i2;
                Cell next = cell;
                next[a] = node + 1;
                const auto e0 = dft.value(Field::E, static_cast<Axis>(term.e), cell, k);
                const auto e1v = dft.value(Field::E, static_cast<Axis>(term.e), next, k);
                const auto hv = dft.value(Field::H, static_cast<Axis>(term.h), cell, k);
                TAV_ASSERT(e0 && e1v && hv, "a flux plane's series holding its window");
                const Complex eavg = (*e0 + *e1v) / 2.0;
                sum += term.coefficient * (w1 * w2) * (eavg.real() * hv->real() + eavg.imag() * hv->imag());
            }
        }
    }
    const std::array<double, 3> d{grid.dx, grid.dy, grid.dz};
    return sum * d[t1] * d[t2];
}

}  // namespace fdtd::monitors
