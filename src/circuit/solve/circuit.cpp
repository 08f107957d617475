#include "circuit/solve/circuit.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "checked/checked.hpp"
#include "circuit/adjoint/adjoint.hpp"
#include "circuit/components/closed_form.hpp"
#include "text/text.hpp"

namespace circuit::netlist {

error::Result<solve::Circuit> Netlist::compile() const { return solve::Circuit::compile(*this); }

}  // namespace circuit::netlist

namespace circuit::solve {

namespace {

// Update operations above which the compiled elimination is not built and
// every wavelength uses the pivoting backend (about 16 MB of slot lists).
constexpr std::size_t max_updates = std::size_t{1} << 22;

error::Error netlist_error(netlist::NetlistError e) { return error::Error(error::Netlist{std::move(e)}); }

std::string reason_of(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return v->reason;
    return e.to_text();
}

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// a −= v·x in every lane (the same operations as one wavelength's residual).
inline void residual_lanes(double* __restrict ar, double* __restrict ai, const double* __restrict vr,
                           const double* __restrict vi, const double* __restrict xr, const double* __restrict xi) {
    for (std::size_t w = 0; w < Elimination::lanes; ++w) {
        const double nr = ar[w] - (vr[w] * xr[w] - vi[w] * xi[w]);
        const double ni = ai[w] - (vr[w] * xi[w] + vi[w] * xr[w]);
        ar[w] = nr;
        ai[w] = ni;
    }
}

}  // namespace

std::string Entry::debug() const {
    if (kind == Kind::One) return "One";
    return "Block { instance: " + std::to_string(instance) + ", q: " + std::to_string(q) + ", p: " + std::to_string(p) +
           ", diagonal: " + (diagonal ? "true" : "false") + " }";
}

// ---- factors --------------------------------------------------------------------

error::Result<void> Factors::solve_internal(std::vector<Complex>& x, std::size_t m, bool transpose) const {
    if (n_ == 0 || m == 0) return {};
    if (eliminated_) {
        analysis_->elimination->solve_in_order(values_, x, m, transpose);
        return {};
    }
    TAV_ASSERT(pivoted_ != nullptr, "a circuit factorization exists");
    std::vector<Complex> column(n_);
    const auto& original = analysis_->original_of;
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < n_; ++i) column[original[i]] = x[i * m + j];
        auto r = transpose ? pivoted_->solve_transpose(column) : pivoted_->solve(column);
        if (!r) return error::fail(std::move(r.error()));
        for (std::size_t i = 0; i < n_; ++i) x[i * m + j] = (*r)[original[i]];
    }
    return {};
}

error::Result<void> Factors::solve(std::vector<Complex>& x, std::size_t m, bool transpose) const {
    if (n_ == 0 || m == 0) return {};
    work_.resize(x.size());
    const auto& internal = analysis_->internal_of;
    for (std::size_t g = 0; g < n_; ++g)
        for (std::size_t j = 0; j < m; ++j) work_[internal[g] * m + j] = x[g * m + j];
    std::vector<Complex> y(std::move(work_));
    auto r = solve_internal(y, m, transpose);
    for (std::size_t g = 0; g < n_; ++g)
        for (std::size_t j = 0; j < m; ++j) x[g * m + j] = y[internal[g] * m + j];
    work_ = std::move(y);
    return r;
}

// ---- compile ----------------------------------------------------------------------

error::Result<Circuit> Circuit::compile(const netlist::Netlist& nl, Factorizer factorizer) {
    if (auto problems = nl.problems(); !problems.empty()) return error::fail(netlist_error(std::move(problems.front())));
    Circuit c;
    c.netlist_ = nl;
    const auto& instances = nl.instances();
    std::size_t p_count = 0;
    std::size_t block_values = 0;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const netlist::Instance& inst = instances[k];
        c.offsets_.push_back(p_count);
        c.parameter_offsets_.push_back(c.parameters_.size());
        c.block_offsets_.push_back(block_values);
        const auto ports = inst.component->ports();
        for (std::size_t q = 0; q < ports.size(); ++q) c.owner_.emplace_back(k, q);
        p_count += ports.size();
        const auto sq = checked::mul(ports.size(), ports.size());
        const auto next = sq ? checked::add(block_values, *sq) : std::nullopt;
        if (!next) return error::invalid("circuit", "can't assemble its system: too many ports");
        block_values = *next;
        const auto params = inst.component->parameters();
        for (std::size_t i = 0; i < params.size(); ++i) {
            Parameter p = params[i];
            p.name = inst.name + "." + params[i].name;
            p.default_value = inst.values[i];
            c.parameters_.push_back(std::move(p));
        }
        c.values_.insert(c.values_.end(), inst.values.begin(), inst.values.end());
    }
    c.block_offsets_.push_back(block_values);
    c.partner_.assign(p_count, std::nullopt);
    for (const auto& [a, b] : nl.connections()) {
        auto ra = nl.resolve(a);
        if (!ra) return error::fail(std::move(ra.error()));
        auto rb = nl.resolve(b);
        if (!rb) return error::fail(std::move(rb.error()));
        const std::size_t ga = c.offsets_[ra->first] + ra->second, gb = c.offsets_[rb->first] + rb->second;
        c.partner_[ga] = gb;
        c.partner_[gb] = ga;
    }
    for (const auto& [name, ref] : nl.external()) {
        auto r = nl.resolve(ref);
        if (!r) return error::fail(std::move(r.error()));
        const std::size_t g = c.offsets_[r->first] + r->second;
        c.external_.push_back(g);
        c.ports_.push_back(Port{name, nl.port_of(r->first, r->second).mode});
    }
    for (std::size_t g = 0; g < p_count; ++g) {
        if (!c.partner_[g]) {
            c.entries_.push_back(Placed{g, g, Entry{}});
            continue;
        }
        const std::size_t h = *c.partner_[g];
        const auto [k, p] = c.owner_[h];
        const std::size_t nk = instances[k].component->ports().size();
        const std::size_t off = c.offsets_[k];
        if (g < off || g >= off + nk) c.entries_.push_back(Placed{g, g, Entry{}});
        for (std::size_t q = 0; q < nk; ++q)
            c.entries_.push_back(Placed{off + q, g, Entry{Entry::Kind::Block, k, q, p, off + q == g}});
    }
    // Every solve holds a few P × E matrices per thread.
    if (const auto work = checked::mul(p_count, c.external_.size()); !work || *work > (std::size_t{1} << 24))
        return error::invalid("circuit", text::fmt("can't assemble its system: {} ports with {} external ones need "
                                                   "more memory per wavelength than a solve may take",
                                                   p_count, c.external_.size()));
    auto analysis = std::make_shared<Analysis>();
    // A circuit without ports has nothing to factorize.
    if (p_count > 0) {
        const std::size_t nnz = c.entries_.size();
        // The entries by column, rows ascending within a column (a column
        // holds a few entries: a counting sort, then a short sort each).
        analysis->column_starts.assign(p_count + 1, 0);
        for (const auto& e : c.entries_) ++analysis->column_starts[e.column + 1];
        for (std::size_t j = 0; j < p_count; ++j) analysis->column_starts[j + 1] += analysis->column_starts[j];
        std::vector<std::size_t> by_column(nnz);
        {
            std::vector<std::size_t> next(analysis->column_starts.begin(), analysis->column_starts.end() - 1);
            for (std::size_t i = 0; i < nnz; ++i) by_column[next[c.entries_[i].column]++] = i;
        }
        for (std::size_t j = 0; j < p_count; ++j)
            std::sort(by_column.begin() + analysis->column_starts[j], by_column.begin() + analysis->column_starts[j + 1],
                      [&](std::size_t a, std::size_t b) { return c.entries_[a].row < c.entries_[b].row; });
        analysis->row_indices.resize(nnz);
        analysis->entry_position.resize(nnz);
        for (std::size_t i = 0; i < nnz; ++i) {
            analysis->row_indices[i] = c.entries_[by_column[i]].row;
            analysis->entry_position[by_column[i]] = i;
        }
        const std::vector<Complex> ones(nnz, Complex(1.0, 0.0));
        auto matrix = backend::Matrix::make(p_count, analysis->column_starts, analysis->row_indices, ones, false);
        if (!matrix) return error::invalid("circuit", "can't assemble its system: " + reason_of(matrix.error()));
        auto pivoted = backend::LibraryLu().analyse(*matrix);
        if (!pivoted) return error::invalid("circuit", "can't analyse its system: " + reason_of(pivoted.error()));
        if (!pivoted->has_value()) return error::invalid("circuit", "can't analyse its system: the solver declined it");
        analysis->pivoted = std::move(**pivoted);
        std::vector<std::pair<std::size_t, std::size_t>> pattern;
        pattern.reserve(nnz);
        for (const auto& e : c.entries_) pattern.emplace_back(e.row, e.column);
        if (factorizer == Factorizer::Compiled)
            analysis->elimination = Elimination::analyse(p_count, pattern, max_updates);
    }
    analysis->internal_of.resize(p_count);
    analysis->original_of.resize(p_count);
    for (std::size_t g = 0; g < p_count; ++g) {
        const std::size_t i = analysis->elimination ? analysis->elimination->step_of()[g] : g;
        analysis->internal_of[g] = i;
        analysis->original_of[i] = g;
    }
    for (const auto& e : c.entries_) {
        analysis->entry_row.push_back(analysis->internal_of[e.row]);
        analysis->entry_column.push_back(analysis->internal_of[e.column]);
    }
    for (std::size_t g : c.external_) c.external_internal_.push_back(analysis->internal_of[g]);
    for (const auto& e : c.entries_) {
        std::size_t at = 0;
        if (e.entry.kind == Entry::Kind::Block) {
            const std::size_t nk = instances[e.entry.instance].component->ports().size();
            at = c.block_offsets_[e.entry.instance] + e.entry.q * nk + e.entry.p;
        }
        c.entry_block_.push_back(at);
    }
    for (std::size_t e = 0; e < c.external_.size(); ++e) {
        const auto [k, p] = c.owner_[c.external_[e]];
        const std::size_t nk = instances[k].component->ports().size();
        for (std::size_t q = 0; q < nk; ++q)
            c.rhs_.emplace_back(analysis->internal_of[c.offsets_[k] + q] * c.external_.size() + e,
                                c.block_offsets_[k] + q * nk + p);
    }
    c.symbolic_ = std::move(analysis);
    return c;
}

// ---- solving ------------------------------------------------------------------------

// The buffers of one solve.
struct Circuit::Work {
    std::vector<Complex> blocks;
    std::vector<Complex> values;  // A's entries, in entries order
    std::vector<Complex> b;       // P × E
    std::vector<Complex> x;       // P × E
    std::vector<Complex> r;       // P × E
};

error::Result<void> Circuit::check_count(std::span<const double> values) const {
    if (values.size() != parameters_.size())
        return error::invalid("circuit",
                              text::fmt("has {} parameters, got {} values", parameters_.size(), values.size()));
    return {};
}

error::Result<void> Circuit::fill_blocks(std::span<const double> values, units::Wavelength wl,
                                         std::vector<Complex>& blocks) const {
    blocks.resize(block_offsets_.back());
    const auto& instances = netlist_.instances();
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const Component& comp = *instances[k].component;
        const auto slice = values.subspan(parameter_offsets_[k], instances[k].values.size());
        const std::size_t nk = comp.ports().size();
        std::span<Complex> out(blocks.data() + block_offsets_[k], block_offsets_[k + 1] - block_offsets_[k]);
        if (comp.fills_in_place()) {
            if (auto r = comp.s_matrix_into(slice, wl, out); !r) return r;
            continue;
        }
        auto s = comp.s_matrix(slice, wl);
        if (!s) return error::fail(std::move(s.error()));
        if (s->n != nk || s->values.size() != out.size())
            return error::fail(netlist_error(netlist::SizeMismatch{instances[k].name, nk, s->n}));
        std::copy(s->values.begin(), s->values.end(), out.begin());
    }
    return {};
}

error::Error Circuit::singular(units::Wavelength wl) const {
    return error::Error::invalid("circuit", text::fmt("its system is singular at {}: a lossless resonance",
                                                      units::Length{wl.um()}));
}

error::Result<void> Circuit::run(std::span<const double> values, units::Wavelength wl, Work& w, Factors& lu) const {
    if (auto r = check_count(values); !r) return r;
    if (auto r = fill_blocks(values, wl, w.blocks); !r) return r;
        const std::size_t n = owner_.size();
    const std::size_t m = external_.size();
    const std::size_t nnz = entries_.size();
    w.values.resize(nnz);
    for (std::size_t e = 0; e < nnz; ++e) {
        const Entry& en = entries_[e].entry;
        if (en.kind == Entry::Kind::One) {
            w.values[e] = Complex(1.0, 0.0);
            continue;
        }
        const Complex s = w.blocks[entry_block_[e]];
        w.values[e] = en.diagonal ? Complex(1.0, 0.0) - s : -s;
    }
    const Analysis& an = *symbolic_;
    lu.n_ = n;
    lu.analysis_ = &an;
    lu.eliminated_ = false;
    lu.pivoted_.reset();
    if (n > 0) {
        if (an.elimination) {
            const Elimination& el = *an.elimination;
            lu.values_.assign(el.slots(), Complex(0.0, 0.0));
            for (std::size_t e = 0; e < nnz; ++e) lu.values_[el.entry_slot(e)] = w.values[e];
            lu.eliminated_ = el.factorize(lu.values_);
        }
        if (!lu.eliminated_) {
            std::vector<Complex> csc(nnz);
            for (std::size_t e = 0; e < nnz; ++e) csc[an.entry_position[e]] = w.values[e];
            auto matrix = backend::Matrix::make(n, an.column_starts, an.row_indices, csc, false);
            if (!matrix) return error::invalid("circuit", "can't assemble its system: " + reason_of(matrix.error()));
            auto f = an.pivoted->factorize(*matrix);
            if (!f) return error::fail(singular(wl));
            lu.pivoted_ = std::move(*f);
        }
    }
    // Right-hand sides: the columns of the exposing instances' S-matrices,
    // rows in the internal order.
    w.b.assign(n * m, Complex(0.0, 0.0));
    for (const auto& [at, from] : rhs_) w.b[at] = w.blocks[from];
    w.x = w.b;
    if (auto r = lu.solve_internal(w.x, m, false); !r) return error::fail(singular(wl));
    // One step of refinement against the assembled entries.
    w.r = w.b;
    for (std::size_t e = 0; e < nnz; ++e) {
        const Complex v = w.values[e];
        Complex* ri = w.r.data() + an.entry_row[e] * m;
        const Complex* xc = w.x.data() + an.entry_column[e] * m;
        for (std::size_t j = 0; j < m; ++j)
            ri[j] = Complex(ri[j].real() - (v.real() * xc[j].real() - v.imag() * xc[j].imag()),
                            ri[j].imag() - (v.real() * xc[j].imag() + v.imag() * xc[j].real()));
    }
    if (auto r = lu.solve_internal(w.r, m, false); !r) return error::fail(singular(wl));
    for (std::size_t i = 0; i < w.x.size(); ++i) w.x[i] += w.r[i];
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e)
            if (!finite(w.x[external_internal_[f] * m + e])) return error::fail(singular(wl));
    return {};
}

error::Result<SolvedSystem> Circuit::solved(std::span<const double> values, units::Wavelength wl) const {
    Work w;
    SolvedSystem out;
    if (auto r = run(values, wl, w, out.lu); !r) return error::fail(std::move(r.error()));
    const std::size_t m = external_.size();
    out.triplets.reserve(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e)
        out.triplets.push_back({{entries_[e].row, entries_[e].column}, w.values[e]});
    out.s = SMatrix::zeros(m);
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e) out.s.values[f * m + e] = w.x[external_internal_[f] * m + e];
    // The solution in global port order.
    const std::size_t n = owner_.size();
    out.solution.resize(n * m);
    for (std::size_t g = 0; g < n; ++g)
        for (std::size_t j = 0; j < m; ++j) out.solution[g * m + j] = w.x[symbolic_->internal_of[g] * m + j];
    return out;
}

error::Result<SMatrix> Circuit::solve(std::span<const double> values, units::Wavelength wl) const {
    const std::size_t m = external_.size();
    if (m == 0) {
        if (auto r = check_count(values); !r) return error::fail(std::move(r.error()));
        std::vector<Complex> blocks;
        if (auto r = fill_blocks(values, wl, blocks); !r) return error::fail(std::move(r.error()));
        return SMatrix::zeros(0);
    }
    // The buffers of the calling thread, reused from wavelength to wavelength;
    // a circuit nested in another one's instances solves in buffers of its own.
    thread_local Work shared_work;
    thread_local Factors shared_lu;
    thread_local bool busy = false;
    Work local_work;
    Factors local_lu;
    const bool nested = busy;
    Work& w = nested ? local_work : shared_work;
    Factors& lu = nested ? local_lu : shared_lu;
    busy = true;
    auto r = run(values, wl, w, lu);
    busy = nested;
    lu.pivoted_.reset();
    if (!r) return error::fail(std::move(r.error()));
    SMatrix s = SMatrix::zeros(m);
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e) s.values[f * m + e] = w.x[external_internal_[f] * m + e];
    return s;
}

// The buffers of a batch of wavelengths, split into real and imaginary parts,
// lane-minor.
struct Circuit::Lanes {
    std::vector<Complex> blocks;  // one wavelength's blocks
    std::vector<double> fr, fi;   // factor slots
    std::vector<double> br, bi;   // right-hand sides
    std::vector<double> xr, xi;   // solutions
    std::vector<double> rr, ri;   // residuals
    std::vector<double> vr, vi;   // A's entries
};

error::Result<void> Circuit::s_matrices(std::span<const double> values, std::span<const units::Wavelength> ws,
                                        std::span<SMatrix> out) const {
    TAV_ASSERT(out.size() == ws.size(), "one matrix per wavelength");
    if (external_.empty() || owner_.empty() || !symbolic_->elimination) return Component::s_matrices(values, ws, out);
    if (auto r = check_count(values); !r) return r;
    Lanes lanes;
    std::optional<error::Error> first;
    constexpr std::size_t L = Elimination::lanes;
    for (std::size_t b = 0; b < ws.size(); b += L) {
        const std::size_t e = std::min(ws.size(), b + L);
        auto r = solve_lanes(values, ws.subspan(b, e - b), out.subspan(b, e - b), lanes);
        if (!r && !first) first = std::move(r.error());
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

error::Result<void> Circuit::solve_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                         std::span<SMatrix> out, Lanes& z) const {
    constexpr std::size_t L = Elimination::lanes;
    const Analysis& an = *symbolic_;
    const Elimination& el = *an.elimination;
    const std::size_t n = owner_.size(), m = external_.size(), nnz = entries_.size();
    const std::size_t count = ws.size();
    unsigned alone = 0;  // lanes to solve one by one
    z.vr.assign(nnz * L, 0.0);
    z.vi.assign(nnz * L, 0.0);
    z.br.assign(n * m * L, 0.0);
    z.bi.assign(n * m * L, 0.0);
    for (std::size_t w = 0; w < L; ++w) {
        // Unused lanes solve the identity: every block zero.
        if (w >= count || !fill_blocks(values, ws[w], z.blocks)) {
            if (w < count) alone |= 1u << w;
            z.blocks.assign(block_offsets_.back(), Complex(0.0, 0.0));
        }
        for (std::size_t e = 0; e < nnz; ++e) {
            const Entry& en = entries_[e].entry;
            Complex v(1.0, 0.0);
            if (en.kind == Entry::Kind::Block) {
                const Complex s = z.blocks[entry_block_[e]];
                v = en.diagonal ? Complex(1.0, 0.0) - s : -s;
            }
            z.vr[e * L + w] = v.real();
            z.vi[e * L + w] = v.imag();
        }
        for (const auto& [at, from] : rhs_) {
            z.br[at * L + w] = z.blocks[from].real();
            z.bi[at * L + w] = z.blocks[from].imag();
        }
    }
    z.fr.assign(el.slots() * L, 0.0);
    z.fi.assign(el.slots() * L, 0.0);
    for (std::size_t e = 0; e < nnz; ++e) {
        const std::size_t slot = el.entry_slot(e);
        std::copy_n(z.vr.data() + e * L, L, z.fr.data() + slot * L);
        std::copy_n(z.vi.data() + e * L, L, z.fi.data() + slot * L);
    }
    alone |= el.factorize_lanes(z.fr.data(), z.fi.data());
    z.xr = z.br;
    z.xi = z.bi;
    el.solve_lanes_in_order(z.fr.data(), z.fi.data(), z.xr.data(), z.xi.data(), m);
    // One step of refinement.
    z.rr = z.br;
    z.ri = z.bi;
    for (std::size_t e = 0; e < nnz; ++e) {
        const double* vr = z.vr.data() + e * L;
        const double* vi = z.vi.data() + e * L;
        for (std::size_t j = 0; j < m; ++j)
            residual_lanes(z.rr.data() + (an.entry_row[e] * m + j) * L, z.ri.data() + (an.entry_row[e] * m + j) * L,
                           vr, vi, z.xr.data() + (an.entry_column[e] * m + j) * L,
                           z.xi.data() + (an.entry_column[e] * m + j) * L);
    }
    el.solve_lanes_in_order(z.fr.data(), z.fi.data(), z.rr.data(), z.ri.data(), m);
    for (std::size_t i = 0; i < z.xr.size(); ++i) {
        z.xr[i] += z.rr[i];
        z.xi[i] += z.ri[i];
    }
    std::optional<error::Error> first;
    for (std::size_t w = 0; w < count; ++w) {
        bool ok = !(alone & (1u << w));
        if (ok) {
            SMatrix s = SMatrix::zeros(m);
            for (std::size_t f = 0; f < m && ok; ++f)
                for (std::size_t e = 0; e < m; ++e) {
                    const std::size_t at = (external_internal_[f] * m + e) * L + w;
                    const Complex v(z.xr[at], z.xi[at]);
                    if (!finite(v)) {
                        ok = false;
                        break;
                    }
                    s.values[f * m + e] = v;
                }
            if (ok) out[w] = std::move(s);
        }
        if (!ok) {
            auto r = solve(values, ws[w]);
            if (r) out[w] = std::move(*r);
            else if (!first) first = std::move(r.error());
        }
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

error::Result<std::vector<SMatrix>> Circuit::blocks(std::span<const double> values, units::Wavelength wl) const {
    std::vector<Complex> flat;
    if (auto r = fill_blocks(values, wl, flat); !r) return error::fail(std::move(r.error()));
    std::vector<SMatrix> out;
    const auto& instances = netlist_.instances();
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const std::size_t nk = instances[k].component->ports().size();
        SMatrix s = SMatrix::zeros(nk);
        std::copy(flat.begin() + block_offsets_[k], flat.begin() + block_offsets_[k + 1], s.values.begin());
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<Complex> Circuit::incoming(std::span<const Complex> x) const {
    const std::size_t n = owner_.size(), m = external_.size();
    std::vector<Complex> a(n * m, Complex(0.0, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        if (partner_[i]) std::copy_n(x.begin() + *partner_[i] * m, m, a.begin() + i * m);
    for (std::size_t e = 0; e < m; ++e) a[external_[e] * m + e] += 1.0;
    return a;
}

error::Result<std::pair<SMatrix, std::vector<SMatrix>>> Circuit::jacobian(std::span<const double> values,
                                                                          units::Wavelength wl) const {
    const std::size_t m = external_.size();
    if (m == 0) return std::make_pair(SMatrix::zeros(0), std::vector<SMatrix>(parameters_.size(), SMatrix::zeros(0)));
    auto solved_system = solved(values, wl);
    if (!solved_system) return error::fail(std::move(solved_system.error()));
    const SolvedSystem& sys = *solved_system;
    const std::size_t n = owner_.size();
    const std::vector<Complex> a_in = incoming(sys.solution);
    std::vector<Complex> g(n * m, Complex(0.0, 0.0));
    for (std::size_t f = 0; f < m; ++f) g[external_[f] * m + f] = 1.0;
    auto y = adjoint::transposed(sys, g, m);
    if (!y) return error::fail(singular(wl));
    std::vector<SMatrix> out(parameters_.size(), SMatrix::zeros(m));
    const auto& instances = netlist_.instances();
    std::vector<Complex> t;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const std::size_t count = instances[k].values.size();
        if (count == 0) continue;
        const Component& comp = *instances[k].component;
        const auto slice = values.subspan(parameter_offsets_[k], count);
        auto ds = adjoint::derivatives(comp, slice, wl, instances[k].name);
        if (!ds) return error::fail(std::move(ds.error()));
        const std::size_t nk = comp.ports().size();
        const std::size_t off = offsets_[k];
        t.assign(nk * m, Complex(0.0, 0.0));
        for (std::size_t l = 0; l < count; ++l) {
            const SMatrix& d = (*ds)[l];
            // t[p][f] = Σ_q Y[off + q][f] · D[q][p]
            std::fill(t.begin(), t.end(), Complex(0.0, 0.0));
            for (std::size_t q = 0; q < nk; ++q)
                for (std::size_t p = 0; p < nk; ++p) {
                    const Complex dqp = d.values[q * nk + p];
                    if (dqp == Complex(0.0, 0.0)) continue;
                    const Complex* yq = y->data() + (off + q) * m;
                    Complex* tp = t.data() + p * m;
                    for (std::size_t f = 0; f < m; ++f) tp[f] += yq[f] * dqp;
                }
            SMatrix& out_l = out[parameter_offsets_[k] + l];
            for (std::size_t p = 0; p < nk; ++p) {
                const Complex* ap = a_in.data() + (off + p) * m;
                const Complex* tp = t.data() + p * m;
                for (std::size_t f = 0; f < m; ++f)
                    for (std::size_t e = 0; e < m; ++e) out_l.values[f * m + e] += tp[f] * ap[e];
            }
        }
    }
    return std::make_pair(sys.s, std::move(out));
}

// ---- the component ------------------------------------------------------------------

Provenance Circuit::provenance() const {
    Fidelity best = Fidelity::Measured;
    bool any = false;
    for (const auto& inst : netlist_.instances()) {
        const Fidelity f = inst.component->provenance().fidelity;
        if (!any || static_cast<int>(f) < static_cast<int>(best)) best = f;
        any = true;
    }
    return Provenance{any ? best : Fidelity::Analytic,
                      text::fmt("a circuit of {} instances, solved as one sparse system", netlist_.instances().size()),
                      std::nullopt, std::nullopt};
}

bool Circuit::reciprocal() const {
    for (const auto& inst : netlist_.instances())
        if (!inst.component->reciprocal()) return false;
    return true;
}

error::Result<std::optional<std::vector<SMatrix>>> Circuit::derivatives(std::span<const double> values,
                                                                        units::Wavelength wl) const {
    auto j = jacobian(values, wl);
    if (!j) return error::fail(std::move(j.error()));
    return std::optional<std::vector<SMatrix>>(std::move(j->second));
}

std::vector<double> Circuit::defaults() const {
    std::vector<double> out;
    for (const auto& p : parameters_) out.push_back(p.default_value);
    return out;
}

std::string Circuit::debug() const {
    const auto list = [](const auto& v, auto&& f) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + f(v[i]);
        return s + "]";
    };
    const auto num = [](std::size_t x) { return std::to_string(x); };
    return "Circuit { netlist: " + netlist_.debug() + ", offsets: " + list(offsets_, num) +
           ", parameter_offsets: " + list(parameter_offsets_, num) + ", owner: " +
           list(owner_, [](const auto& o) { return "(" + std::to_string(o.first) + ", " + std::to_string(o.second) + ")"; }) +
           ", partner: " +
           list(partner_, [](const auto& o) { return o ? "Some(" + std::to_string(*o) + ")" : std::string("None"); }) +
           ", external: " + list(external_, num) + ", ports: " + components::debug_ports(ports_) +
           ", parameters: " + components::debug_parameters(parameters_) +
           ", values: " + list(values_, [](double x) { return text::debug_num(x); }) + ", entries: " +
           list(entries_, [](const Placed& e) {
               return "(" + std::to_string(e.row) + ", " + std::to_string(e.column) + ", " + e.entry.debug() + ")";
           }) +
           ", symbolic: Analysis { unknowns: " + std::to_string(owner_.size()) + " } }";
}

}  // namespace circuit::solve
