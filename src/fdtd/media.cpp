// src/fdtd/media.cpp — dispersive media: per-pole polarization currents and their recursion.
#include "fdtd/media.hpp"
#include "fdtd/kernel/flush.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "pool/pool.hpp"

namespace fdtd::media {

void Group::add(unsigned c, std::size_t m) {
    if (!runs.empty()) {
        Run& last = runs.back();
        if (last.component == c && last.cell + last.count == m && last.count < UINT32_MAX) {
            ++last.count;
            return;
        }
    }
    runs.push_back(Run{m, positioned(), 1, c});
}

std::size_t Group::entries() const {
    const std::size_t p = poles.size();
    TAV_ASSERT(p > 0, "a dispersive group has at least one pole");
    // Whole blocks of P only: a partial block at the end of a short current
    // array would be read past its end.
    return std::min({positioned(), weights.size(), previous.size(), snapshot.size(), currents.size() / p,
                     previous_currents.size() / p});
}

namespace {

// The entries of a chunk of a pass.
constexpr std::size_t chunk = 4096;

// Whether the runs are laid out as `add` lays them (each starting where the
// last ends, none empty) and lie inside e's arrays; and whether their
// entries stand in strictly increasing order of (component, cell), so that
// no two share a value.
struct Layout {
    bool ordered = true;
};

Layout check_runs(const Group& g, const Vec3& e) {
    Layout out;
    std::size_t at = 0;
    for (std::size_t k = 0; k < g.runs.size(); ++k) {
        const Run& r = g.runs[k];
        TAV_ASSERT(r.start == at && r.count > 0, "a dispersive group's runs follow one another");
        TAV_ASSERT(r.component < 3 && r.cell <= e[r.component].size() && r.count <= e[r.component].size() - r.cell,
                   "a dispersive entry inside the grid");
        at += r.count;
        if (k > 0) {
            const Run& q = g.runs[k - 1];
            const std::size_t q_last = q.cell + q.count - 1;
            if (!(q.component < r.component || (q.component == r.component && q_last < r.cell))) out.ordered = false;
        }
    }
    return out;
}

}  // namespace

void Group::take_snapshot(const Vec3& e) {
    const std::size_t n = std::min(positioned(), snapshot.size());
    check_runs(*this, e);
    // Each entry writes only its own snapshot: in parallel, the same values.
    pool::for_chunks(n, chunk, [&](std::size_t first, std::size_t end) {
        auto r = std::upper_bound(runs.begin(), runs.end(), first,
                                  [](std::size_t i, const Run& x) { return i < x.start; });
        for (--r; r != runs.end() && r->start < end; ++r) {
            const std::size_t a = std::max(first, r->start), b = std::min<std::size_t>(end, r->start + r->count);
            const double* from = e[r->component].data() + r->cell + (a - r->start);
            std::copy(from, from + (b - a), snapshot.data() + a);
        }
    });
}

void Media::take_snapshots(const Vec3& e) {
    for (Group& g : groups) g.take_snapshot(e);
}

namespace {

// The arrays an update reads and writes: E one step back, the snapshot,
// and the currents at steps n and n − 1.
struct Arrays {
    double* previous;
    const double* snapshot;
    double* currents;
    double* previous_currents;
};

// The recursion of the entries a … b − 1 of a group with P poles (P = 0:
// any number, read from the group), whose E values, in order, are
// ev[0] … ev[b − a − 1] (the ordinary update's results); writes the
// corrected values to out[0] …, which may be ev.
//
// Rotating: the next currents go where those of step n − 1 were and the
// previous values stay as they are; the caller then swaps the roles of the
// current arrays, and of the previous values and the snapshot. Otherwise
// each entry moves its currents back one step and takes its snapshot as its
// previous value.
template <std::size_t P, bool Rotating>
inline void advance(const Group& g, const Arrays& at, std::size_t a, std::size_t b, std::size_t p, const double* ev,
                    double* out, double dt) {
    if constexpr (P != 0 && Rotating) {
        // The same arithmetic with the poles' weights held in locals, which
        // lets the entries' loop run in vectors.
        double one_alpha[P], alpha[P], xi[P], gamma[P];
        for (std::size_t q = 0; q < P; ++q) {
            one_alpha[q] = 1 + g.poles[q].alpha;
            alpha[q] = g.poles[q].alpha;
            xi[q] = g.poles[q].xi;
            gamma[q] = g.poles[q].gamma;
        }
        const double coupling = g.coupling, two_dt = 2 * dt;
        const double* weights = g.weights.data();
        const double* previous = at.previous;
        const double* currents = at.currents;
        double* previous_currents = at.previous_currents;
        for (std::size_t i = a; i < b; ++i) {
            const double* j = currents + i * P;
            double* jp = previous_currents + i * P;
            double sum = 0;
            for (std::size_t q = 0; q < P; ++q) sum += one_alpha[q] * j[q] + xi[q] * jp[q];
            const double f = coupling * previous[i] - 0.5 * sum;
            const double e_new = ev[i - a] + weights[i] * f;
            const double d = (e_new - previous[i]) / two_dt;
            for (std::size_t q = 0; q < P; ++q) jp[q] = alpha[q] * j[q] + xi[q] * jp[q] + gamma[q] * d;
            out[i - a] = e_new;
        }
        return;
    }
    const std::size_t np = P ? P : p;
    const Pole* poles = g.poles.data();
    const double coupling = g.coupling;
    const double* weights = g.weights.data();
    double* previous = at.previous;
    const double* snapshot = at.snapshot;
    double* currents = at.currents;
    double* previous_currents = at.previous_currents;
    for (std::size_t i = a; i < b; ++i) {
        double* j = currents + i * np;
        double* jp = previous_currents + i * np;
        double sum = 0;
        for (std::size_t q = 0; q < np; ++q) sum += (1 + poles[q].alpha) * j[q] + poles[q].xi * jp[q];
        const double f = coupling * previous[i] - 0.5 * sum;
        const double e_new = ev[i - a] + weights[i] * f;
        const double d = (e_new - previous[i]) / (2 * dt);
        for (std::size_t q = 0; q < np; ++q) {
            const double next = poles[q].alpha * j[q] + poles[q].xi * jp[q] + poles[q].gamma * d;
            if constexpr (Rotating) {
                jp[q] = next;
            } else {
                jp[q] = j[q];
                j[q] = next;
            }
        }
        if constexpr (!Rotating) previous[i] = snapshot[i];
        out[i - a] = e_new;
    }
}

template <bool Rotating>
void advance_any(const Group& g, const Arrays& at, std::size_t a, std::size_t b, std::size_t p, const double* ev,
                 double* out, double dt) {
    if (p == 1) advance<1, Rotating>(g, at, a, b, p, ev, out, dt);
    else if (p == 2) advance<2, Rotating>(g, at, a, b, p, ev, out, dt);
    else advance<0, Rotating>(g, at, a, b, p, ev, out, dt);
}

// A group's arrays in their places.
Arrays arrays_of(Group& g) {
    return {g.previous.data(), g.snapshot.data(), g.currents.data(), g.previous_currents.data()};
}

// The entries' new values when they cannot be written in place, held
// between the parallel pass and the writes.
thread_local std::vector<double> results;

}  // namespace

void Media::update(Vec3& e, double dt) {
    for (Group& g : groups) {
        const std::size_t n = g.entries();
        const std::size_t p = g.poles.size();
        const Layout layout = check_runs(g, e);
        // Whole arrays of the processed entries rotate instead of moving
        // their values back one step.
        const bool rotating = g.previous.size() == n && g.snapshot.size() == n && g.currents.size() == n * p &&
                              g.previous_currents.size() == n * p;
        // Entries that share no value write their results in place, in
        // parallel: the result of entry order. Otherwise every entry reads
        // the ordinary update's value first, and the writes follow in entry
        // order.
        if (!layout.ordered) results.resize(n);
        double* held = results.data();
        const Arrays at = arrays_of(g);
        pool::for_chunks(n, chunk, [&](std::size_t first, std::size_t end) {
            const kernel::FlushSubnormals flush;
            auto r = std::upper_bound(g.runs.begin(), g.runs.end(), first,
                                      [](std::size_t i, const Run& x) { return i < x.start; });
            for (--r; r != g.runs.end() && r->start < end; ++r) {
                const std::size_t a = std::max(first, r->start), b = std::min<std::size_t>(end, r->start + r->count);
                double* ev = e[r->component].data() + r->cell + (a - r->start);
                double* out = layout.ordered ? ev : held + a;
                if (rotating) advance_any<true>(g, at, a, b, p, ev, out, dt);
                else advance_any<false>(g, at, a, b, p, ev, out, dt);
            }
        });
        if (!layout.ordered)
            g.for_entries(0, n, [&](std::size_t i, unsigned c, std::size_t m) { e[c][m] = held[i]; });
        if (rotating) {
            std::swap(g.currents, g.previous_currents);
            std::swap(g.previous, g.snapshot);
        }
    }
}

std::optional<RowSteps> RowSteps::make(Media& media, const Vec3& e, std::size_t nx, std::size_t rows) {
    TAV_ASSERT(nx > 0, "rows of cells");
    RowSteps out;
    out.media_ = &media;
    out.from_.assign(rows + 2, 0);
    if (media.groups.size() > UINT32_MAX) return std::nullopt;
    for (const Group& g : media.groups) check_runs(g, e);
    // The runs cut at the rows' ends, counted per row, then placed.
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t k = 0; k < media.groups.size(); ++k) {
            const Group& g = media.groups[k];
            const std::size_t n = g.positioned(), p = g.poles.size();
            if (pass == 0) {
                if (p == 0 || g.weights.size() != n || g.previous.size() != n || g.snapshot.size() != n ||
                    g.currents.size() / p != n || g.currents.size() % p != 0 ||
                    g.previous_currents.size() != g.currents.size())
                    return std::nullopt;
            }
            for (const Run& run : g.runs) {
                for (std::size_t done = 0; done < run.count;) {
                    const std::size_t cell = run.cell + done;
                    const std::size_t r = cell / nx;
                    TAV_ASSERT(r < rows, "a dispersive entry inside the rows");
                    const std::size_t count = std::min<std::size_t>(run.count - done, (r + 1) * nx - cell);
                    if (pass == 0)
                        ++out.from_[r + 2];
                    else
                        out.pieces_[out.from_[r + 1]++] =
                            Piece{run.start + done, cell, static_cast<std::uint32_t>(count), run.component,
                                  static_cast<std::uint32_t>(k)};
                    done += count;
                }
            }
        }
        if (pass == 0) {
            for (std::size_t r = 2; r < rows + 2; ++r) out.from_[r] += out.from_[r - 1];
            out.pieces_.resize(out.from_[rows + 1]);
        }
    }
    out.from_.pop_back();
    // Within a row, by (component, cell): no two pieces, of one group or of
    // two, may share a value.
    for (std::size_t r = 0; r < rows; ++r) {
        const auto first = out.pieces_.begin() + static_cast<std::ptrdiff_t>(out.from_[r]);
        const auto last = out.pieces_.begin() + static_cast<std::ptrdiff_t>(out.from_[r + 1]);
        std::sort(first, last, [](const Piece& a, const Piece& b) {
            return a.component != b.component ? a.component < b.component : a.cell < b.cell;
        });
        for (auto it = first; it != last && it + 1 != last; ++it)
            if (it->component == (it + 1)->component && it->cell + it->count > (it + 1)->cell) return std::nullopt;
    }
    return out;
}

namespace {

// A group's arrays in the roles that q rotations give them.
Arrays arrays_at(Group& g, std::size_t q) {
    if (q % 2 == 0) return arrays_of(g);
    return {g.snapshot.data(), g.previous.data(), g.previous_currents.data(), g.currents.data()};
}

}  // namespace

void RowSteps::before(std::size_t r, std::size_t q, const Vec3& e) const {
    for (std::size_t i = from_[r]; i < from_[r + 1]; ++i) {
        const Piece& piece = pieces_[i];
        Group& g = media_->groups[piece.group];
        // The snapshot's array at step q: the previous values' at q + 1.
        double* snapshot = q % 2 == 0 ? g.snapshot.data() : g.previous.data();
        const double* from = e[piece.component].data() + piece.cell;
        std::copy(from, from + piece.count, snapshot + piece.start);
    }
}

void RowSteps::after(std::size_t r, std::size_t q, Vec3& e, double dt) const {
    for (std::size_t i = from_[r]; i < from_[r + 1]; ++i) {
        const Piece& piece = pieces_[i];
        Group& g = media_->groups[piece.group];
        double* ev = e[piece.component].data() + piece.cell;
        advance_any<true>(g, arrays_at(g, q), piece.start, piece.start + piece.count, g.poles.size(), ev, ev, dt);
    }
}

void RowSteps::finish(std::size_t k) const {
    if (k % 2 == 0) return;
    for (Group& g : media_->groups) {
        std::swap(g.currents, g.previous_currents);
        std::swap(g.previous, g.snapshot);
    }
}

// ---- lossless Lorentz media

double stepped_response(double resonance, double omega, double dt) {
    const double s = std::sin(omega * dt / 2), c = std::cos(omega * dt / 2);
    const double big = 2 / dt * s;
    return resonance * resonance * c * c / (resonance * resonance - big * big);
}

double LorentzFit::dispersive(double omega, double dt) const {
    double sum = 0;
    for (const auto& [w0, strength] : poles) sum += strength * stepped_response(w0, omega, dt);
    return sum;
}

namespace {

// The least squares of ε ≈ ε∞ + Σ Δε_p·r_p over the samples for the given
// resonances (one or two), by the normal equations; none when the system is
// singular or the fit is not passive.
std::optional<LorentzFit> fit_at(std::span<const double> resonances, std::span<const double> omegas,
                                 std::span<const double> eps, double dt) {
    const std::size_t k = omegas.size(), p = resonances.size(), n = p + 1;
    double m[3][4] = {};
    for (std::size_t i = 0; i < k; ++i) {
        double row[3] = {1, 0, 0};
        for (std::size_t q = 0; q < p; ++q) row[q + 1] = stepped_response(resonances[q], omegas[i], dt);
        for (std::size_t a = 0; a < n; ++a) {
            for (std::size_t b = 0; b < n; ++b) m[a][b] += row[a] * row[b];
            m[a][n] += row[a] * eps[i];
        }
    }
    // Gaussian elimination with partial pivoting on the (n × n+1) system.
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t piv = col;
        for (std::size_t r = col + 1; r < n; ++r)
            if (std::abs(m[r][col]) > std::abs(m[piv][col])) piv = r;
        if (!(std::abs(m[piv][col]) > 1e-300)) return std::nullopt;
        for (std::size_t c = 0; c <= n; ++c) std::swap(m[col][c], m[piv][c]);
        for (std::size_t r = 0; r < n; ++r) {
            if (r == col) continue;
            const double f = m[r][col] / m[col][col];
            for (std::size_t c = col; c <= n; ++c) m[r][c] -= f * m[col][c];
        }
    }
    LorentzFit fit;
    fit.eps_inf = m[0][n] / m[0][0];
    if (!(fit.eps_inf >= 1 && std::isfinite(fit.eps_inf))) return std::nullopt;
    for (std::size_t q = 0; q < p; ++q) {
        const double strength = m[q + 1][n] / m[q + 1][q + 1];
        if (!(strength >= 0 && std::isfinite(strength))) return std::nullopt;
        fit.poles.emplace_back(resonances[q], strength);
    }
    for (std::size_t i = 0; i < k; ++i) {
        const double fitted = fit.eps_inf + fit.dispersive(omegas[i], dt);
        if (!(fitted > 0)) return std::nullopt;
        fit.index_error = std::max(fit.index_error, std::abs(std::sqrt(fitted) - std::sqrt(eps[i])));
    }
    return fit;
}

double error_of(const std::optional<LorentzFit>& f) {
    return f ? f->index_error : std::numeric_limits<double>::infinity();
}

// Golden-section search of f over [a, b] in log ω, from the bracket's best.
template <class F>
double golden(F&& f, double a, double b) {
    const double phi = (std::sqrt(5.0) - 1) / 2;
    double la = std::log(a), lb = std::log(b);
    double x1 = lb - phi * (lb - la), x2 = la + phi * (lb - la);
    double f1 = f(std::exp(x1)), f2 = f(std::exp(x2));
    for (int i = 0; i < 50; ++i) {
        if (f1 < f2) {
            lb = x2, x2 = x1, f2 = f1, x1 = lb - phi * (lb - la), f1 = f(std::exp(x1));
        } else {
            la = x1, x1 = x2, f1 = f2, x2 = la + phi * (lb - la), f2 = f(std::exp(x2));
        }
    }
    return std::exp(f1 < f2 ? x1 : x2);
}

}  // namespace

std::optional<LorentzFit> fit_lorentz(std::span<const double> omegas, std::span<const double> eps, double dt) {
    if (omegas.size() < 3 || eps.size() < omegas.size()) return std::nullopt;
    eps = eps.first(omegas.size());
    const double lo = omegas.front(), hi = omegas.back();
    constexpr double margin = 1.5;
    constexpr int n = 40;
    // The ranges searched, evenly in log ω: above the band up to 1/dt, below
    // it down to a thousandth of its lower edge.
    const double above[2] = {margin * hi, 1 / dt}, below[2] = {lo / 1000, lo / margin};
    const auto grid = [&](const double (&range)[2], int i) {
        return range[0] * std::pow(range[1] / range[0], i / double(n));
    };
    std::optional<LorentzFit> best;
    const auto consider = [&](std::optional<LorentzFit> f) {
        if (f && (!best || f->index_error < best->index_error)) best = std::move(f);
    };
    const bool has_above = above[0] < above[1];
    // One pole on either side.
    for (const auto* range : {&above, &below}) {
        if (range == &above && !has_above) continue;
        int at = -1;
        double e = std::numeric_limits<double>::infinity();
        for (int i = 0; i <= n; ++i) {
            const double w0 = grid(*range, i);
            const double r[1] = {w0};
            const double ei = error_of(fit_at(r, omegas, eps, dt));
            if (ei < e) e = ei, at = i;
        }
        if (at < 0) continue;
        const double w0 = golden(
            [&](double w) {
                const double r[1] = {w};
                return error_of(fit_at(r, omegas, eps, dt));
            },
            grid(*range, std::max(at - 1, 0)), grid(*range, std::min(at + 1, n)));
        const double r[1] = {w0};
        consider(fit_at(r, omegas, eps, dt));
        const double r0[1] = {grid(*range, at)};
        consider(fit_at(r0, omegas, eps, dt));
    }
    // One of each, on the grid, then refined one resonance at a time.
    if (has_above) {
        int ai = -1, bi = -1;
        double e = std::numeric_limits<double>::infinity();
        for (int i = 0; i <= n; ++i)
            for (int j = 0; j <= n; ++j) {
                const double r[2] = {grid(above, i), grid(below, j)};
                const double eij = error_of(fit_at(r, omegas, eps, dt));
                if (eij < e) e = eij, ai = i, bi = j;
            }
        if (ai >= 0) {
            double wa = grid(above, ai), wb = grid(below, bi);
            {
                const double r[2] = {wa, wb};
                consider(fit_at(r, omegas, eps, dt));
            }
            for (int round = 0; round < 3; ++round) {
                wa = golden(
                    [&](double w) {
                        const double r[2] = {w, wb};
                        return error_of(fit_at(r, omegas, eps, dt));
                    },
                    std::max(wa / 1.5, above[0]), std::min(wa * 1.5, above[1]));
                wb = golden(
                    [&](double w) {
                        const double r[2] = {wa, w};
                        return error_of(fit_at(r, omegas, eps, dt));
                    },
                    std::max(wb / 1.5, below[0]), std::min(wb * 1.5, below[1]));
                const double r[2] = {wa, wb};
                consider(fit_at(r, omegas, eps, dt));
            }
        }
    }
    // Poles of no strength are dropped.
    if (best) std::erase_if(best->poles, [](const auto& p) { return p.second == 0; });
    if (best && best->poles.empty()) return std::nullopt;
    return best;
}

Group lorentz_group(const LorentzFit& fit, double dt) {
    Group g;
    double sum = 0;
    for (const auto& [w0, strength] : fit.poles) {
        const double k = w0 * w0 * dt * dt;
        g.poles.push_back(Pole{2 - k, -1, strength * k});
        sum += strength * k;
    }
    g.coupling = sum / (4 * dt);
    return g;
}

void add_entry(Group& g, Vec3& masks, Vec3& e_coefficients, unsigned c, std::size_t m, double a, double s, double dt) {
    double gamma = 0;
    for (const Pole& p : g.poles) gamma += p.gamma;
    const double d = 2 * a + s * gamma / 2;
    masks[c][m] = 2 * a / d;
    e_coefficients[c][m] = 2 * dt / d;
    g.add(c, m);
    g.weights.push_back(2 * dt * s / d);
    g.previous.push_back(0);
    g.snapshot.push_back(0);
    for (std::size_t q = 0; q < g.poles.size(); ++q) {
        g.currents.push_back(0);
        g.previous_currents.push_back(0);
    }
}

}  // namespace fdtd::media
