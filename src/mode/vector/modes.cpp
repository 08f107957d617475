// src/mode/vector/modes.cpp — the guided modes of a cross-section and the quantities derived from one.
#include "mode/vector/modes.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <new>
#include <numbers>

#include "checked/checked.hpp"
#include "eigen/krylov_schur.hpp"
#include "halt/ask.hpp"
#include "mode/vector/memory.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace mode::vector {

namespace {

// Compares the node coordinates exactly, without tolerance, and does not look at the
// permittivities.
bool same_nodes(const VectorMode& m, const CrossSection& s) { return m.x == s.x() && m.y == s.y(); }

// An allocation of the solve failed although its estimate fit: the memory
// was taken by others meanwhile, or the address space is limited. Says what
// the solve needs by the same estimate (nothing more is allocated here).
// `unknowns` is 0 when the list of unknowns itself could not be made.
std::unexpected<error::Error> out_of_memory(const CrossSection& s, std::size_t unknowns,
                                            std::optional<std::size_t> count) {
    // With no list to count, two unknowns per node (Hx and Hy) is the upper bound used for the
    // estimate. An absent count selects the estimate of the contour search.
    const std::size_t nodes = s.nx() * s.ny();
    const SolveMemory m =
        solve_memory(nodes, unknowns > 0 ? unknowns : 2 * nodes, count, real_operator(s), pool::threads());
    return error::invalid("cross-section", text::fmt("a section of {} × {} nodes ran out of memory in its solve, "
                                                     "which needs about {}: more than is free",
                                                     s.nx(), s.ny(), text::bytes(checked::saturating_u64(m.peak))));
}

}  // namespace

// Scatters the eigenvector onto the full grid and scales it so that its largest entry is 1, which
// fixes the arbitrary complex factor of an eigenvector. Nodes absent from the list keep zero
// field.
VectorMode VectorMode::from_unknowns(const CrossSection& section, std::span<const Unknown> list,
                                     std::span<const Complex> vector, double k0, Complex value) {
    VectorMode m;
    const std::size_t nodes = section.nx() * section.ny();
    m.hx.assign(nodes, Complex(0, 0));
    m.hy.assign(nodes, Complex(0, 0));
    // Bounds the scatter by the shorter of the two spans, so neither is read past its end.
    const std::size_t count = std::min(vector.size(), list.size());
    for (std::size_t k = 0; k < count; ++k)
        (list[k].component == Component::Hx ? m.hx : m.hy)[list[k].node] = vector[k];
    // The peak: the entry of largest modulus, the last one among equals
    // (moduli in their total order, so that pieces searched on the pool's
    // threads and compared in order find the same one).
    struct Best {
        // Empty until an entry is taken, so an empty piece never displaces a real candidate.
        std::optional<std::size_t> at;
        double modulus = 0;
        void take(const Best& b) {
            // The ≥ makes a later equal win: moduli 3, 5, 5 give index 2. Merging the pieces in
            // index order therefore gives the same answer as one serial pass.
            if (b.at && (!at || std::strong_order(b.modulus, modulus) >= 0)) *this = b;
        }
    };
    // Rounded up, so a last partial piece gets its own slot: kFieldPiece + 1 entries make 2
    // pieces.
    std::vector<Best> pieces((vector.size() + kFieldPiece - 1) / kFieldPiece);
    pool::for_chunks(vector.size(), kFieldPiece, [&](std::size_t b, std::size_t e) {
        // Each chunk writes only the slot of its own piece, so the threads need no lock. This
        // relies on chunks starting at multiples of kFieldPiece.
        Best& best = pieces[b / kFieldPiece];
        for (std::size_t k = b; k < e; ++k) best.take(Best{k, std::abs(vector[k])});
    });
    Best best;
    for (const Best& b : pieces) best.take(b);
    // An empty vector has no peak; dividing by 1 then leaves the zero fields as they are.
    const Complex peak = best.at ? vector[*best.at] : Complex(1, 0);
    for (std::vector<Complex>* h : {&m.hx, &m.hy})
        pool::for_chunks(h->size(), kFieldPiece, [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) (*h)[k] /= peak;
        });
    const std::optional<std::size_t> at = best.at;
    // Exactly 1, whatever the rounding of z/z.
    if (at && *at < count) (list[*at].component == Component::Hx ? m.hx : m.hy)[list[*at].node] = Complex(1, 0);
    m.x = section.x();
    m.y = section.y();
    m.beta_squared = value;
    m.k0 = k0;
    return m;
}

// The inverse of the scatter in from_unknowns, up to the scaling done there. The list must come
// from a section with the same nodes, because its node numbers index hx and hy directly.
std::vector<Complex> VectorMode::to_unknowns(std::span<const Unknown> list) const {
    std::vector<Complex> v;
    v.reserve(list.size());
    for (const Unknown& u : list) v.push_back((u.component == Component::Hx ? hx : hy)[u.node]);
    return v;
}

// The principal root, so the real part is not negative.
Complex VectorMode::effective_index() const { return std::sqrt(beta_squared) / k0; }

// The share of Hy in the summed |H|² of the transverse field: 1 when Hx vanishes, 0 when Hy does.
// The sum runs over nodes without weighting by cell area, so on a non-uniform grid finely meshed
// parts count for more.
double VectorMode::te_fraction() const {
    double sx = 0, sy = 0;
    for (const Complex& v : hx) sx += std::norm(v);
    for (const Complex& v : hy) sy += std::norm(v);
    return sy / (sx + sy);
}

// Computes ‖A·v − β²·v‖ / (|β²|·‖v‖) with a freshly assembled operator. Scaling v changes
// numerator and denominator alike, so the normalisation to peak 1 has no effect on the result.
error::Result<double> VectorMode::residual(const CrossSection& section) const {
    if (!same_nodes(*this, section)) return error::invalid("cross-section", "must be the one the mode was solved on");
    const std::vector<Unknown> list = unknowns(section);
    const std::vector<Complex> v = to_unknowns(list);
    TAV_TRY(a, halt::unstopped(assemble(section, k0 * k0)));
    std::vector<Complex> av(v.size(), Complex(0, 0));
    // Triplets that share a row and column add up here, so they need not be merged or sorted
    // first.
    for (const eigen::Triplet& t : *a) av[t.row] += t.value * v[t.column];
    double num = 0, den = 0;
    for (std::size_t k = 0; k < v.size(); ++k) {
        num += std::norm(av[k] - beta_squared * v[k]);
        den += std::norm(v[k]);
    }
    return std::sqrt(num) / (std::abs(beta_squared) * std::sqrt(den));
}

// Derives the other components from Hx and Hy by Maxwell's equations, for fields varying as
// exp(i(βz − ωt)). The first pass makes H and Ez in each cell; the second differentiates Ez across
// neighbouring cells to get Ex and Ey.
error::Result<fields::Fields> VectorMode::fields(const CrossSection& section) const {
    if (!same_nodes(*this, section)) return error::invalid("fields", "the mode was found on another grid");
    const std::size_t nx = x.size(), ny = y.size();
    const std::size_t cx = nx - 1, cy = ny - 1;
    const Complex beta = std::sqrt(beta_squared);
    const Complex i1(0, 1);
    fields::Fields f;
    f.x.resize(cx);
    f.y.resize(cy);
    for (std::size_t i = 0; i < cx; ++i) f.x[i] = (x[i] + x[i + 1]) / 2;
    for (std::size_t j = 0; j < cy; ++j) f.y[j] = (y[j] + y[j + 1]) / 2;
    f.area.resize(cx * cy);
    f.e.resize(cx * cy);
    f.h.resize(cx * cy);
    // Nodes are numbered with stride ny, cells with stride cy = ny − 1; the two indices must not
    // be mixed.
    auto at = [&](const std::vector<Complex>& F, std::size_t i, std::size_t j) { return F[i * ny + j]; };
    // Each cell's values are made whole by one of the pool's threads, by
    // columns of cells; E's transverse parts once every Ez is made.
    pool::for_each_index(cx, [&](std::size_t i) {
        const double dx = x[i + 1] - x[i];
        for (std::size_t j = 0; j < cy; ++j) {
            const double dy = y[j + 1] - y[j];
            auto mean = [&](const std::vector<Complex>& F) {
                return (at(F, i, j) + at(F, i + 1, j) + at(F, i, j + 1) + at(F, i + 1, j + 1)) / 4.0;
            };
            auto ddx = [&](const std::vector<Complex>& F) {
                // The mean of the differences along the cell's two x-directed edges. With 1 and 1
                // on the left, 3 and 5 on the right and dx = 2, this gives (8 − 2)·0.5/2 = 1.5.
                return ((at(F, i + 1, j) + at(F, i + 1, j + 1)) - (at(F, i, j) + at(F, i, j + 1))) * 0.5 / dx;
            };
            auto ddy = [&](const std::vector<Complex>& F) {
                return ((at(F, i, j + 1) + at(F, i + 1, j + 1)) - (at(F, i, j) + at(F, i + 1, j))) * 0.5 / dy;
            };
            const std::size_t c = i * cy + j;
            const Complex Hx = mean(hx), Hy = mean(hy);
            // From div H = 0, where the z derivative is a factor iβ.
            const Complex Hz = (i1 / beta) * (ddx(hx) + ddy(hy));
            const Complex ezz = section.cells()[c].zz;
            // From the z component of curl H = −i·k0·ε·E.
            const Complex Ez = (i1 / (k0 * ezz)) * (ddx(hy) - ddy(hx));
            f.h[c] = {Hx, Hy, Hz};
            // Ex and Ey are placeholders until the second pass, which reads only Ez from other
            // cells. That is why its threads can write Ex and Ey without disturbing one another.
            f.e[c] = {Complex(0, 0), Complex(0, 0), Ez};
            f.area[c] = dx * dy;
        }
    });
    pool::for_each_index(cx, [&](std::size_t i) {
        // Central differences inside, one-sided at the borders: with cx = 4, column 2 uses columns
        // 1 and 3, while column 0 uses 0 and 1. Dividing by the actual distance between centres
        // suits both cases and uneven grids.
        const std::size_t im = i > 0 ? i - 1 : 0, ip = std::min(i + 1, cx - 1);
        for (std::size_t j = 0; j < cy; ++j) {
            const std::size_t jm = j > 0 ? j - 1 : 0, jp = std::min(j + 1, cy - 1);
            const std::size_t c = i * cy + j;
            const Complex dEzdx = (f.e[ip * cy + j][2] - f.e[im * cy + j][2]) / (f.x[ip] - f.x[im]);
            const Complex dEzdy = (f.e[i * cy + jp][2] - f.e[i * cy + jm][2]) / (f.y[jp] - f.y[jm]);
            // Ex and Ey follow from the y and x components of curl E = i·k0·H, solved for the term
            // with iβ.
            f.e[c][0] = -(i1 / beta) * dEzdx + (k0 / beta) * f.h[c][1];
            f.e[c][1] = -(i1 / beta) * dEzdy - (k0 / beta) * f.h[c][0];
        }
    });
    return f;
}

double highest_index(const CrossSection& section) {
    // Starts from vacuum, so the result is at least 1. Only the real parts of xx and yy count: xx
    // = 4 with yy = 2.25 gives 2.
    double n = 1.0;
    for (const Permittivity& p : section.cells()) {
        const double v = std::sqrt(std::max(p.xx.real(), p.yy.real()));
        if (v > n) n = v;  // NaN (a negative permittivity) never wins
    }
    return n;
}

halt::Outcome<std::vector<VectorMode>> modes_until(const CrossSection& section, std::size_t count,
                                                   std::optional<double> near, const halt::Ask& until,
                                                   double wavelength) {
    if (count == 0) return error::invalid("mode count", "must be at least 1");
    if (count > kMaxModeCount)
        return error::invalid("mode count", text::fmt("must be at most {}, got {}", kMaxModeCount, count));
    if (near && !std::isfinite(*near))
        return error::invalid("mode search", text::fmt("the effective index to look near must be finite, got {}", *near));
    const double k0 = 2 * std::numbers::pi / wavelength;
    // Declared outside the try so that the handlers can read it; it is still 0 if making the list
    // itself threw.
    std::size_t unknown_count = 0;
    try {
        const std::vector<Unknown> list = unknowns(section);
        unknown_count = list.size();
        // Refuses an oversized solve before the triplets, the factorization and the basis are
        // allocated.
        TAV_TRY_VOID(check_solve_memory(section.nx(), section.ny(), list.size(), count, real_operator(section)));
        const double n = near ? *near : highest_index(section);
        auto a = assemble(section, k0 * k0, until);
        // A stop takes precedence over an error: if the assembly failed and the stop has fired,
        // the caller sees a stop.
        if (!a && until()) return halt::stopped;
        if (!a) return std::move(a).passed();
        if (list.empty()) return std::vector<VectorMode>{};
        if (until()) return halt::stopped;
        // The triplets go once the factorization has read them.
        auto shifted = eigen::Shifted::make(list.size(), std::move(*a), Complex(k0 * k0 * n * n, 0), until);
        // A failure once the stop has fired is the stop's doing.
        if (!shifted && until()) return halt::stopped;
        if (!shifted) return std::move(shifted).passed();
        TAV_TRY(found, eigen::krylov_schur(*shifted, count, std::nullopt, 1e-9, until));
        std::vector<VectorMode> modes;
        modes.reserve(found->pairs.size());
        // Modes keep the order in which the solver returned its pairs; nothing is sorted here.
        for (eigen::Pair& p : found->pairs)
            modes.push_back(VectorMode::from_unknowns(section, list, p.vector, k0, p.value));
        return modes;
    } catch (const std::bad_alloc&) {
        return out_of_memory(section, unknown_count, count);
    } catch (const std::length_error&) {
        return out_of_memory(section, unknown_count, count);
    }
}

halt::Outcome<ModesAbove> modes_above_until(const CrossSection& section, const ContourOptions& options,
                                            const halt::Ask& until, double wavelength, double threshold) {
    const double n_max = highest_index(section);
    // Checks the threshold before any grid-sized work; one at or above the highest index ends
    // here.
    TAV_TRY(region, region::Region::above(threshold, n_max));
    const double k0 = 2 * std::numbers::pi / wavelength;
    std::size_t unknown_count = 0;
    try {
        const std::vector<Unknown> list = unknowns(section);
        unknown_count = list.size();
        TAV_TRY_VOID(check_solve_memory(section.nx(), section.ny(), list.size(), std::nullopt,
                                        real_operator(section)));
        auto a = assemble(section, k0 * k0, until);
        if (!a && until()) return halt::stopped;
        if (!a) return std::move(a).passed();
        const std::size_t ny = section.ny();
        std::vector<eigen::contour::Point> positions;
        positions.reserve(list.size());
        // Undoes node = i·ny + j: with ny = 5, node 13 is i = 2, j = 3. One point is pushed per
        // unknown, in list order, as the search requires.
        for (const Unknown& u : list) positions.push_back({section.x()[u.node / ny], section.y()[u.node % ny], 0.0});
        // The triplets are lent, not moved, so a must stay alive until the search returns.
        TAV_TRY(found, region::search(*region, list.size(), *a, positions, k0, options, until));
        ModesAbove out;
        out.modes.reserve(found->pairs.size());
        for (eigen::Pair& p : found->pairs)
            out.modes.push_back(VectorMode::from_unknowns(section, list, p.vector, k0, p.value));
        // The search has already put residuals and pairs in the same order, so residual k belongs
        // to mode k.
        out.residuals = std::move(found->residuals);
        out.estimate = found->estimate;
        out.rank = found->rank;
        out.passes = found->passes;
        return out;
    } catch (const std::bad_alloc&) {
        return out_of_memory(section, unknown_count, std::nullopt);
    } catch (const std::length_error&) {
        return out_of_memory(section, unknown_count, std::nullopt);
    }
}

}  // namespace mode::vector
