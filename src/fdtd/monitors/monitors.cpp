// src/fdtd/monitors/monitors.cpp — running discrete Fourier transforms of the fields and their layouts.
#include "fdtd/monitors/monitors.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

#include "checked/checked.hpp"
#include "fdtd/kernel/flush.hpp"
#include "fdtd/kernel/terms.hpp"
#include "halt/ask.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdtd::monitors {

namespace {

using fdfd::three::index;
using kernel::add_terms;
using kernel::block_frequencies;

const char* axis_name(std::size_t a) { return a == 0 ? "X" : a == 1 ? "Y" : "Z"; }

// dt·e^(+i·2π·f·t) for every frequency, into out[0 … F).
void phasors(const std::vector<double>& frequencies, double t, double dt, Complex* out) {
    for (std::size_t k = 0; k < frequencies.size(); ++k) {
        const double phase = 2 * std::numbers::pi * frequencies[k] * t;
        out[k] = Complex(std::cos(phase) * dt, std::sin(phase) * dt);
    }
}

// Rows of a box per pool chunk: whole rows, about 4096 values.
std::size_t rows_per_chunk(std::size_t width) { return width >= 4096 ? 1 : (4096 + width - 1) / width; }

// The phasors of one step of the transforms recorded so far in this pass:
// where each transform wrote them (its held slot), so that a later transform
// of the same frequencies copies them instead of computing them again.
struct Written {
    const Dft* dft = nullptr;
    std::size_t slot = 0;
    bool e = false, h = false;
};

bool same_frequencies(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// The fields whose phasors a transform needs, and the transform recorded
// earlier in this pass that already holds them for the same frequencies
// (or none).
struct Needs {
    bool e = false, h = false;
    const Written* from = nullptr;
};
Needs needs(const Dft& dft, const std::vector<Written>& written) {
    Needs n;
    for (const Series& s : dft.series) (s.field == Field::E ? n.e : n.h) = true;
    for (const Written& w : written)
        if ((w.e || !n.e) && (w.h || !n.h) && same_frequencies(w.dft->frequencies, dft.frequencies)) {
            n.from = &w;
            break;
        }
    return n;
}

// Holds one step in the transform: the phasors of both times (copied from a
// transform of the same frequencies recorded earlier in this pass, or
// computed) and, through take(series, samples), each series' box; folds the
// held steps into the sums once it holds its depth.
template <class Take>
void hold(Dft& dft, std::vector<Written>& written, double t_e, double t_h, double dt, Take&& take) {
    const std::size_t f = dft.frequencies.size();
    const std::size_t depth = dft.depth();
    if (dft.held >= depth) dft.fold();
    if (dft.phasors.size() != depth * 2 * f) dft.phasors.assign(depth * 2 * f, Complex(0, 0));
    const auto [e, h, from] = needs(dft, written);
    Complex* p = dft.phasors.data() + dft.held * 2 * f;
    if (from) {
        const Complex* q = from->dft->phasors.data() + from->slot * 2 * f;
        std::copy(q, q + 2 * f, p);
    } else {
        if (e) phasors(dft.frequencies, t_e, dt, p);
        if (h) phasors(dft.frequencies, t_h, dt, p + f);
        written.push_back(Written{&dft, dft.held, e, h});
    }
    for (Series& s : dft.series) {
        const std::size_t pitch = s.pitch();
        if (s.held.size() != depth * pitch) s.held.assign(depth * pitch, 0.0);
        take(s, s.held.data() + dft.held * pitch);
    }
    ++dft.held;
    if (dft.held == depth) dft.fold();
}

// One held step's term of a sum: the sample a (and the twin's b) times the
// phasor p.
inline Complex term(double a, Complex p) { return Complex(a * p.real(), a * p.imag()); }
inline Complex term(double a, double b, Complex p) {
    return Complex(a * p.real() - b * p.imag(), a * p.imag() + b * p.real());
}

// Adds the terms of `count` held steps to the sums of one frequency at n
// cells, with the twin's samples: out[2j], out[2j + 1] the real and
// imaginary parts of cell j's sum, a[b·stride + j] its sample of step b and
// g[b·stride + j] the twin's, p[b·p_stride] the phasor of step b. Each sum
// adds its terms one step after the other, as `term` forms them; the cells
// are independent, so the loop runs across them in vector registers.
void add_twin_terms(double* out, std::size_t n, const double* a, const double* g, std::size_t stride, const Complex* p,
                    std::size_t p_stride, std::size_t count) {
    double pr[most_held_steps], pi[most_held_steps];
    for (std::size_t b = 0; b < count; ++b) {
        pr[b] = p[b * p_stride].real();
        pi[b] = p[b * p_stride].imag();
    }
    for (std::size_t j = 0; j < n; ++j) {
        double re = out[2 * j], im = out[2 * j + 1];
        for (std::size_t b = 0; b < count; ++b) {
            const double x = a[b * stride + j];
            const double y = g[b * stride + j];
            re += x * pr[b] - y * pi[b];
            im += x * pi[b] + y * pr[b];
        }
        out[2 * j] = re;
        out[2 * j + 1] = im;
    }
}

// `add_twin_terms` and `add_terms` for sums in the planar layout of rows of
// `width` cells (see Series), cells [j0, j1) at frequencies [k0, k1), with
// the twin's samples g or none: each sum adds its steps' terms one after the
// other, as `term` forms them.
void add_planar_terms(double* sums, std::size_t volume, std::size_t width, std::size_t j0, std::size_t j1,
                      std::size_t k0, std::size_t k1, const double* a, const double* g, std::size_t stride,
                      const Complex* p, std::size_t p_stride, std::size_t count) {
    for (std::size_t k = k0; k < k1; ++k)
        for (std::size_t j = j0; j < j1;) {
            const std::size_t row = j / width;
            const std::size_t end = std::min(j1, (row + 1) * width);
            double* re = sums + 2 * (k * volume + row * width) - row * width;   // re[j]: cell j's real part
            double* im = re + width;
            for (; j < end; ++j) {
                double x = re[j], y = im[j];
                for (std::size_t b = 0; b < count; ++b) {
                    const Complex q = p[b * p_stride + k];
                    const Complex t = g ? term(a[b * stride + j], g[b * stride + j], q) : term(a[b * stride + j], q);
                    x += t.real();
                    y += t.imag();
                }
                re[j] = x;
                im[j] = y;
            }
        }
}

// Chunks of rows (`rows_per_chunk`) each thread moves between two
// questions of a relayout: about 4 MB a thread, moved at memory speed
// (bench/fdtd_monitors.cpp).
constexpr std::size_t relayout_chunks_per_thread = 64;

// Puts the sums of a series in the planar layout (true) or the plain one,
// row by row in place, asking `until` (when set) before each batch of rows;
// false once it answered true (the series then half moved).
bool relayout(Series& s, std::size_t frequencies, bool planar, const halt::Ask& until) {
    const std::size_t width = extent(s.x0, s.x1);
    const std::size_t rows = extent(s.y0, s.y1) * extent(s.z0, s.z1) * frequencies;
    if (width == 0 || rows == 0) return true;
    double* d = reinterpret_cast<double*>(s.values.data());
    const std::size_t chunk = rows_per_chunk(width);
    const std::size_t batch = chunk * relayout_chunks_per_thread * pool::threads();
    for (std::size_t from = 0; from < rows; from += batch) {
        if (until()) return false;
        pool::for_chunks(std::min(batch, rows - from), chunk, [&](std::size_t first, std::size_t last) {
            std::vector<double> row(2 * width);
            for (std::size_t r = from + first; r < from + last; ++r) {
                double* v = d + 2 * r * width;
                std::copy(v, v + 2 * width, row.begin());
                for (std::size_t x = 0; x < width; ++x) {
                    if (planar) {
                        v[x] = row[2 * x];
                        v[width + x] = row[2 * x + 1];
                    } else {
                        v[2 * x] = row[x];
                        v[2 * x + 1] = row[width + x];
                    }
                }
            }
        });
    }
    return true;
}

// Samples per piece of a fold: a piece's held samples (16 KiB) stay in the
// first-level cache while its sums stream past once.
constexpr std::size_t fold_samples = 2048;

}  // namespace

std::optional<std::uint64_t> transform_bytes(std::size_t series, std::size_t volume, std::size_t frequencies,
                                             bool twin) {
    // The pitch is below volume + 16: no overflow for a volume the sums can count.
    const auto sums = checked::product<std::uint64_t>(volume, frequencies, sizeof(Complex));
    if (!sums || volume > SIZE_MAX - 16) return std::nullopt;
    const auto samples =
        checked::product<std::uint64_t>(held_pitch(volume), held_steps(frequencies), sizeof(double),
                                        std::size_t{twin ? 2u : 1u});
    const auto per_series = samples ? checked::add<std::uint64_t>(*sums, *samples) : std::nullopt;
    return per_series ? checked::mul<std::uint64_t>(series, *per_series) : std::nullopt;
}

const Series* Dft::find(Field field, Axis component, const Cell& cell) const {
    for (const Series& s : series)
        if (s.field == field && s.component == component && s.holds(cell)) return &s;
    return nullptr;
}

Complex Dft::value_at(const Series& s, const Cell& cell, std::size_t k) const {
    const std::size_t f = frequencies.size();
    const std::size_t wx = s.x1 - s.x0;
    const std::size_t wy = s.y1 - s.y0;
    const std::size_t volume = s.volume();
    const std::size_t pitch = s.pitch();
    const std::size_t row = (cell[1] - s.y0) + wy * (cell[2] - s.z0);
    const std::size_t at = (cell[0] - s.x0) + wx * row;
    Complex v = s.values[at + k * volume];
    if (s.planar) {
        const double* d = reinterpret_cast<const double*>(s.values.data()) + 2 * (k * volume + row * wx);
        v = Complex(d[cell[0] - s.x0], d[wx + cell[0] - s.x0]);
    }
    const std::size_t offset = s.field == Field::E ? 0 : f;
    for (std::size_t b = 0; b < held; ++b) {
        const Complex p = phasors[b * 2 * f + offset + k];
        const double a = s.held[b * pitch + at];
        v += s.held_twin.empty() ? term(a, p) : term(a, s.held_twin[b * pitch + at], p);
    }
    return v;
}

template <class InPlace, class OneCell>
bool Dft::walk_row(Field field, Axis component, std::size_t y, std::size_t z, std::size_t x0, std::size_t x1,
                   std::size_t k, InPlace&& in_place, OneCell&& cell) const {
    TAV_ASSERT(k < frequencies.size(), text::fmt("no frequency {}", k).c_str());
    // The series that reach the row, in order: a cell's value is that of
    // the first of them whose box holds it.
    const Series* reach[8];
    std::size_t count = 0;
    for (const Series& s : series)
        if (s.field == field && s.component == component && s.y0 <= y && y < s.y1 && s.z0 <= z && z < s.z1 &&
            s.x0 < s.x1) {
            if (count == std::size(reach)) {
                // Many boxes on one row: cell by cell.
                for (std::size_t x = x0; x < x1; ++x)
                    if (const Series* f = find(field, component, Cell{x, y, z}))
                        if (!cell(x, value_at(*f, Cell{x, y, z}, k))) return false;
                return true;
            }
            reach[count++] = &s;
        }
    std::size_t x = x0;
    while (x < x1) {
        // The first series holding x, and how far it stays the first.
        std::size_t first = count, end = x1;
        for (std::size_t i = 0; i < count; ++i) {
            const Series& s = *reach[i];
            if (s.x0 <= x && x < s.x1) {
                first = i;
                end = std::min(end, s.x1);
                break;
            }
            if (s.x0 > x) end = std::min(end, s.x0);
        }
        if (first == count) {
            x = end;  // no series holds these cells
            continue;
        }
        const Series& s = *reach[first];
        for (std::size_t i = 0; i < first; ++i)
            if (reach[i]->x0 > x) end = std::min(end, reach[i]->x0);
        if (held == 0 && !s.planar) {
            const std::size_t at = (x - s.x0) + (s.x1 - s.x0) * ((y - s.y0) + (s.y1 - s.y0) * (z - s.z0));
            if (!in_place(s.values.data() + at + k * s.volume(), x, end)) return false;
        } else {
            for (std::size_t c = x; c < end; ++c)
                if (!cell(c, value_at(s, Cell{c, y, z}, k))) return false;
        }
        x = end;
    }
    return true;
}

void Dft::add_norms(Field field, Axis component, std::size_t y, std::size_t z, std::size_t x0, std::size_t x1,
                    std::size_t k, double* out) const {
    walk_row(
        field, component, y, z, x0, x1, k,
        [&](const Complex* v, std::size_t x, std::size_t end) {
            for (std::size_t c = 0; c < end - x; ++c) out[x - x0 + c] += std::norm(v[c]);
            return true;
        },
        [&](std::size_t x, const Complex& v) {
            out[x - x0] += std::norm(v);
            return true;
        });
}

bool Dft::zero_row(Field field, Axis component, std::size_t y, std::size_t z, std::size_t x0, std::size_t x1,
                   std::size_t k) const {
    return walk_row(
        field, component, y, z, x0, x1, k,
        [](const Complex* v, std::size_t x, std::size_t end) {
            // Both parts of every phasor ±0 (the bits but the sign's clear),
            // with no early exit, so that the loop vectorises.
            const double* d = reinterpret_cast<const double*>(v);
            std::uint64_t bits = 0;
            for (std::size_t c = 0; c < 2 * (end - x); ++c) bits |= std::bit_cast<std::uint64_t>(d[c]) << 1;
            return bits == 0;
        },
        [](std::size_t, const Complex& v) { return v.real() == 0.0 && v.imag() == 0.0; });
}

std::optional<Complex> Dft::value(Field field, Axis component, const Cell& cell, std::size_t k) const {
    TAV_ASSERT(k < frequencies.size(), text::fmt("no frequency {}", k).c_str());
    const Series* s = find(field, component, cell);
    if (!s) return std::nullopt;
    return value_at(*s, cell, k);
}

Complex ModeGroup::value(std::size_t m, Axis component, const Cell& cell) const {
    TAV_ASSERT(m < modes.size() && modes[m].dft < dfts.size(), "a mode of this group");
    return dfts[modes[m].dft].value(Field::E, component, cell, modes[m].k).value_or(Complex(0, 0));
}

std::array<std::size_t, 4> projection_range(const fdfd::three::ports::PortMode3d& mode) {
    return fdfd::three::ports::nonzero_reach(mode);
}

namespace {

// Adds `count` steps' terms to a series' sums: cell j's sample of step b at
// a[b·stride + j] (g the twin's, or none), the steps' phasors from `p` (one
// block of 2F per step, E's frequencies first). With `until`, the pool's
// chunks run in batches of about `terms` terms, `until` asked between two:
// false once it answered true, the sums part folded.
bool fold_series(Series& s, const double* a, const double* g, std::size_t stride, const Complex* phasors,
                 std::size_t f, std::size_t count, const halt::Ask& until = {}, std::uint64_t terms = 0) {
    const std::size_t volume = s.volume();
    if (volume == 0 || count == 0) return true;
    const Complex* p = phasors + (s.field == Field::E ? 0 : f);
    // Pieces of `fold_samples` samples (cells times steps) at a block of
    // frequencies, a piece's blocks one after the other (its samples stay
    // in cache); a pool chunk takes pieces worth about 4096 sums, so that a
    // few cells at many frequencies spread over the threads too. Every sum
    // adds the same terms in the same order however the work is cut.
    const std::size_t piece = fold_samples / std::max<std::size_t>(count, 8);
    const std::size_t pieces = (volume + piece - 1) / piece;
    const std::size_t width = std::min(volume, piece);
    const std::size_t blocks = (f + block_frequencies - 1) / block_frequencies;
    const std::size_t units = pieces * blocks;
    double* sums = reinterpret_cast<double*>(s.values.data());
    const std::size_t grain = std::max<std::size_t>(1, 4096 / (width * block_frequencies));
    const auto chunk = [&](std::size_t first, std::size_t last) {
        const kernel::FlushSubnormals flush;   // the steps' terms, in the steps' mode
        for (std::size_t unit = first; unit < last; ++unit) {
            const std::size_t k0 = unit % blocks * block_frequencies;
            const std::size_t k1 = std::min(f, k0 + block_frequencies);
            const std::size_t begin = unit / blocks * piece;
            const std::size_t end = std::min(volume, begin + piece);
            if (s.planar) {
                add_planar_terms(sums, volume, s.x1 - s.x0, begin, end, k0, k1, a, g, stride, p, 2 * f, count);
                continue;
            }
            if (!g) {
                add_terms(sums, volume, begin, end, k0, k1, a, stride, p, 2 * f, count);
                continue;
            }
            for (std::size_t k = k0; k < k1; ++k)
                add_twin_terms(sums + 2 * (k * volume + begin), end - begin, a + begin, g + begin, stride, p + k, 2 * f,
                               count);
        }
    };
    if (!until) {
        pool::for_chunks(units, grain, chunk);
        return true;
    }
    const std::uint64_t per_chunk = static_cast<std::uint64_t>(grain) * width * block_frequencies * count;
    const std::uint64_t batch = std::max<std::uint64_t>(terms / std::max<std::uint64_t>(per_chunk, 1), 1);
    return pool::for_batches_until(units, grain, static_cast<std::size_t>(std::min<std::uint64_t>(batch, units)), until,
                                   chunk)
        .done();
}

}  // namespace

void Dft::fold() { *halt::unstopped(fold_until({}, 0)); }

void Dft::planar_from_zero() {
    TAV_ASSERT(held == 0, "a transform holding no steps");
    for (Series& s : series) s.planar = true;
}

halt::Outcome<void> Dft::set_planar_until(bool planar, const halt::Ask& until) {
    fold();
    for (Series& s : series) {
        if (s.planar == planar) continue;
        TAV_ASSERT(s.values.size() == s.volume() * frequencies.size(), "a series holding its sums");
        if (!relayout(s, frequencies.size(), planar, until)) return halt::stopped;
        s.planar = planar;
    }
    return {};
}

halt::Outcome<void> Dft::fold_until(const halt::Ask& until, std::uint64_t terms) {
    if (held == 0) return {};
    const std::size_t f = frequencies.size();
    for (Series& s : series) {
        const std::size_t volume = s.volume();
        if (volume == 0) continue;
        const std::size_t pitch = s.pitch();
        TAV_ASSERT(s.values.size() == volume * f && s.held.size() >= held * pitch &&
                       (s.held_twin.empty() || s.held_twin.size() >= held * pitch),
                   "a series holding its sums and samples");
        if (!fold_series(s, s.held.data(), s.held_twin.empty() ? nullptr : s.held_twin.data(), pitch, phasors.data(),
                         f, held, until, terms))
            return halt::stopped;
    }
    held = 0;
    return {};
}

std::size_t Monitors::kernel_values() const {
    std::size_t n = 0;
    each([&](const Dft& dft) {
        if (dft.frequencies.size() > direct_frequencies) return;
        for (const Series& s : dft.series) n += s.values.size();
    });
    return n;
}

bool Monitors::empty() const {
    bool none = true;
    each([&](const Dft&) { none = false; });
    return none;
}

void Monitors::fold() {
    each([](Dft& d) { d.fold(); });
}

halt::Outcome<void> Monitors::unplanar_until(const halt::Ask& until) {
    bool whole = true;
    each([&](Dft& d) { whole = whole && d.set_planar_until(false, until).done(); });
    if (!whole) return halt::stopped;
    return {};
}

halt::Outcome<void> Monitors::fold_until(const halt::Ask& until, std::uint64_t terms) {
    bool whole = true;
    each([&](Dft& d) { whole = whole && d.fold_until(until, terms).done(); });
    if (!whole) return halt::stopped;
    return {};
}

std::uint64_t Monitors::bytes() const {
    std::uint64_t total = 0;
    each([&](const Dft& d) {
        total += d.phasors.size() * sizeof(Complex);
        for (const Series& s : d.series)
            total += s.values.size() * sizeof(Complex) + (s.held.size() + s.held_twin.size()) * sizeof(double);
    });
    return total;
}

void Monitors::record(const std::array<std::size_t, 3>& counts, const Vec3& e, const Vec3& h, const Vec3* twin_e,
                      const Vec3* twin_h, double t_e, double t_h, double dt) {
    const std::size_t nx = counts[0];
    const std::size_t ny = counts[1];
    std::vector<Written> written;
    each([&](Dft& dft) {
        hold(dft, written, t_e, t_h, dt, [&](Series& s, double* out) {
            const bool is_e = s.field == Field::E;
            const std::size_t c = index(s.component);
            const double* f = (is_e ? e : h)[c].data();
            const Vec3* twin = is_e ? twin_e : twin_h;
            const std::size_t wx = extent(s.x0, s.x1);
            const std::size_t wy = extent(s.y0, s.y1);
            const std::size_t rows = wy * extent(s.z0, s.z1);
            if (wx == 0 || rows == 0) return;
            double* g_out = nullptr;
            if (twin) {
                if (s.held_twin.size() != s.held.size()) s.held_twin.assign(s.held.size(), 0.0);
                g_out = s.held_twin.data() + (out - s.held.data());
            }
            const double* g = twin ? (*twin)[c].data() : nullptr;
            pool::for_chunks(rows, rows_per_chunk(wx), [&](std::size_t begin, std::size_t end) {
                for (std::size_t r = begin; r < end; ++r) {
                    const std::size_t base = s.x0 + nx * (s.y0 + r % wy + ny * (s.z0 + r / wy));
                    std::copy(f + base, f + base + wx, out + r * wx);
                    if (g) std::copy(g + base, g + base + wx, g_out + r * wx);
                }
            });
        });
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
    std::vector<Written> written;
    each([&](Dft& dft) {
        hold(dft, written, t_e, t_h, dt, [&](Series& s, double* out) {
            const std::size_t volume = s.volume();
            TAV_ASSERT(slice.size() >= volume, "a capture slice holding every tapped box");
            std::copy(slice.begin(), slice.begin() + static_cast<std::ptrdiff_t>(volume), out);
            slice = slice.subspan(volume);
        });
    });
}

std::vector<Tap> Monitors::batch_taps(std::size_t k, std::uint64_t steps, double dt) {
    std::vector<Tap> taps;
    each([&](Dft& dft) {
        const std::size_t f = dft.frequencies.size();
        const bool direct = f <= direct_frequencies;
        if (direct) {
            // The held steps first, then the batch's phasors at the times
            // `record_captured` is given after each step.
            dft.fold();
            const std::size_t slots = std::max(dft.depth(), k);
            if (dft.phasors.size() < slots * 2 * f) dft.phasors.assign(slots * 2 * f, Complex(0, 0));
            bool e = false, h = false;
            for (const Series& s : dft.series) (s.field == Field::E ? e : h) = true;
            for (std::size_t b = 0; b < k; ++b) {
                const double t_e = static_cast<double>(steps + b + 1) * dt;
                Complex* p = dft.phasors.data() + b * 2 * f;
                if (e) phasors(dft.frequencies, t_e, dt, p);
                if (h) phasors(dft.frequencies, t_e - dt / 2, dt, p + f);
            }
        }
        for (Series& s : dft.series) {
            Tap tap{index(s.component), s.x0, s.x1, s.y0, s.y1, s.z0, s.z1, s.field};
            if (direct) {
                TAV_ASSERT(s.values.size() == s.volume() * f, "a series holding its sums");
                tap.sums = s.values.data();
                tap.phasors = dft.phasors.data() + (s.field == Field::E ? 0 : f);
                tap.frequencies = f;
                tap.phasor_stride = 2 * f;
                tap.planar = s.planar;
            }
            taps.push_back(tap);
        }
    });
    return taps;
}

void Monitors::record_batch(std::span<const double> capture, std::size_t per_step, std::size_t first, std::size_t k,
                            std::uint64_t steps, double dt) {
    // Each held transform's place in a step's slice, in the recording order
    // (the kernel added the others' steps to their sums itself).
    std::vector<std::size_t> offsets;
    {
        std::size_t offset = first;
        each([&](const Dft& dft) {
            offsets.push_back(offset);
            if (dft.frequencies.size() <= direct_frequencies) return;
            for (const Series& s : dft.series) offset += s.volume();
        });
        TAV_ASSERT(offset <= per_step && k * per_step <= capture.size(), "a capture buffer holding every tapped box");
    }
    // The steps are held, as `record_captured` holds them, so that the sums
    // stream once per held_steps(f) steps.
    std::vector<Written> written;
    for (std::size_t s = 0; s < k; ++s) {
        written.clear();
        const double t_e = static_cast<double>(steps + s + 1) * dt;
        std::size_t i = 0;
        each([&](Dft& dft) {
            std::size_t offset = offsets[i++];
            if (dft.frequencies.size() <= direct_frequencies) return;
            hold(dft, written, t_e, t_e - dt / 2, dt, [&](Series& series, double* out) {
                const double* from = capture.data() + s * per_step + offset;
                std::copy(from, from + series.volume(), out);
                offset += series.volume();
            });
        });
    }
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
        // The series holding a cell, looked up again only where the last one
        // found does not hold it (the plane's own series hold the window).
        const Series* se = nullptr;
        const Series* sh = nullptr;
        const auto at = [&](const Series*& s, Field field, std::size_t component, const Cell& c) {
            if (!s || !s->holds(c)) s = dft.find(field, static_cast<Axis>(component), c);
            TAV_ASSERT(s, "a flux plane's series holding its window");
            return dft.value_at(*s, c, k);
        };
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
                const Complex e0 = at(se, Field::E, term.e, cell);
                const Complex e1v = at(se, Field::E, term.e, next);
                const Complex hv = at(sh, Field::H, term.h, cell);
                const Complex eavg = (e0 + e1v) / 2.0;
                sum += term.coefficient * (w1 * w2) * (eavg.real() * hv.real() + eavg.imag() * hv.imag());
            }
        }
    }
    const std::array<double, 3> d{grid.dx, grid.dy, grid.dz};
    return sum * d[t1] * d[t2];
}

}  // namespace fdtd::monitors
