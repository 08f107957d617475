#include "circuit/solve/circuit.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include <metis.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "backend/library_lu.hpp"
#include "checked/apart.hpp"
#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "circuit/adjoint/adjoint.hpp"
#include "circuit/components/closed_form.hpp"
#include "circuit/spectrum.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace circuit::netlist {

error::Result<solve::Circuit> Netlist::compile() const { return solve::Circuit::compile(*this); }

}  // namespace circuit::netlist

namespace circuit::solve {

namespace {

// Update operations above which the compiled elimination is not built and
// every wavelength uses the pivoting backend (its update list then takes
// 128 MB; a 30 × 30 mesh of couplers needs 1.2·10⁷ updates).
constexpr std::size_t max_updates = std::size_t{1} << 25;

// Circuits from this many ports on also try a nested-dissection order and
// keep whichever order costs less work per wavelength.
constexpr std::size_t dissect_from = 512;

// The graph library's nested dissections running now (the one a stopped
// analysis left behind included).
std::atomic<std::size_t> dissecting{0};
// What each of them calls first (tests hold them with it).
std::atomic<void (*)()> dissection_hook{nullptr};

// How often a caller waiting for a dissection asks its stop.
constexpr std::chrono::milliseconds dissection_question{2};

// A dissection's work, owned by the step that runs it apart.
struct Dissection {
    idx_t count = 0;
    std::vector<idx_t> starts, neighbours, perm, iperm;
    bool ok = false;
};

// METIS's nested dissection of the symmetric pattern (fixed seed): the
// order, nothing when it fails, or nothing once the meter says stop. The
// library hears no stop, so it runs apart (`checked::run_apart`) while the
// meter asks every few milliseconds; a stopped caller leaves it to finish
// and free its work alone.
std::vector<std::uint32_t> dissection(std::size_t n, std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                      halt::LocalMeter* meter) {
    if (n == 0 || n >= (std::size_t{1} << 30)) return {};
    auto job = std::make_shared<Dissection>();
    {
        std::vector<std::vector<idx_t>> graph(n);
        for (const auto& [r, c] : pattern)
            if (r != c) {
                graph[r].push_back(static_cast<idx_t>(c));
                graph[c].push_back(static_cast<idx_t>(r));
            }
        job->starts.push_back(0);
        for (auto& g : graph) {
            std::sort(g.begin(), g.end());
            g.erase(std::unique(g.begin(), g.end()), g.end());
            job->neighbours.insert(job->neighbours.end(), g.begin(), g.end());
            if (job->neighbours.size() >= static_cast<std::size_t>(std::numeric_limits<idx_t>::max())) return {};
            job->starts.push_back(static_cast<idx_t>(job->neighbours.size()));
        }
    }
    job->count = static_cast<idx_t>(n);
    job->perm.resize(n);
    job->iperm.resize(n);
    const bool ended = checked::run_apart(
        [job]() noexcept {
            ++dissecting;
            if (const auto hook = dissection_hook.load()) hook();
            idx_t options[METIS_NOPTIONS];
            METIS_SetDefaultOptions(options);
            options[METIS_OPTION_SEED] = 1;
            job->ok = METIS_NodeND(&job->count, job->starts.data(), job->neighbours.data(), nullptr, options,
                                   job->perm.data(), job->iperm.data()) == METIS_OK;
            --dissecting;
        },
        [&] { return meter != nullptr && meter->ask(); }, dissection_question);
    if (!ended || !job->ok) return {};
    return std::vector<std::uint32_t>(job->perm.begin(), job->perm.end());
}

}  // namespace

error::Result<void> pivoting_fits(std::optional<std::uint64_t> bytes, std::size_t ports, std::uint64_t machine) {
    if (!bytes || checked::fits(*bytes, machine)) return {};
    return error::invalid("circuit", text::fmt("needs about {} MB to factorize its system of {} ports with pivoting, "
                                               "more than the machine's {} MB",
                                               *bytes >> 20, ports, machine >> 20));
}

std::size_t dissections_running() { return dissecting.load(); }

void set_dissection_hook(void (*hook)()) { dissection_hook.store(hook); }

namespace {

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

// When no wave can return to where it came from, the outgoing waves follow
// from the inputs in one pass: each port's outgoing wave is the sum, over
// the nonzero entries of its instance's S-matrix, of the entry times the
// wave arriving at the entry's column, and that wave is either the partner
// port's outgoing wave (computed earlier in the order) or the excitation.
// Exact zeros of the S-matrices (a guide reflects nothing) decide which
// waves are linked, so the schedule depends on the pattern of zeros.
struct Circuit::Schedule {
    struct Term {
        std::uint32_t value;   // index in the flat blocks
        std::uint32_t source;  // node index, or node count + e for external port e's excitation
    };
    std::vector<char> nonzero;          // the pattern this schedule is for
    bool forward = false;               // whether the pattern has no loop
    std::vector<std::uint32_t> starts;  // per node (in order), its terms; one more at the end
    std::vector<Term> terms;
    std::vector<std::uint32_t> output;  // per external port, its node, or node count when no wave reaches it
    std::vector<std::uint32_t> port;    // per node, its global port
    // Per node, the excitations whose wave there may be nonzero: from
    // first to last (exclusive; none when first ≥ last). Waves of the
    // others are exact zeros and never multiplied.
    std::vector<std::uint32_t> first, last;
};

// ---- factors --------------------------------------------------------------------

error::Result<void> Factors::solve_internal(std::vector<Complex>& x, std::size_t m, bool transpose) const {
    if (n_ == 0 || m == 0) return {};
    if (eliminated_) {
        analysis_->elimination->solve_in_order(values_, x, m, transpose);
        return {};
    }
    TAV_ASSERT(pivoted_ != nullptr, "a circuit factorization exists");
    // Every right-hand side in one call, column after column in the global
    // port order.
    std::vector<Complex> columns(n_ * m);
    const auto& original = analysis_->original_of;
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < m; ++j) columns[j * n_ + original[i]] = x[i * m + j];
    TAV_TRY_VOID(pivoted_->solve_columns(columns, m, transpose));
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < m; ++j) x[i * m + j] = columns[j * n_ + original[i]];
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
    return halt::unstopped(compile_until(netlist::Netlist(nl), factorizer, {}));
}

halt::Outcome<Circuit> Circuit::compile_until(netlist::Netlist&& source, Factorizer factorizer,
                                              const halt::Ask& stopped) {
    halt::LocalMeter meter(stopped, units_per_question);
    if (auto problems = source.problems(); !problems.empty())
        return error::fail(netlist_error(std::move(problems.front())));
    Circuit c;
    // A stopped compile leaves what it holds to be freed after its caller
    // has the answer.
    const auto give_up = [&] {
        reclaim::release_later([&]() noexcept { return std::pair(std::move(c), std::move(source)); });
        return halt::Outcome<Circuit>(halt::stopped);
    };
    // A step's error is the compile's; its stop gives up.
    const auto ends = [&](halt::Outcome<void>& step) -> std::optional<halt::Outcome<Circuit>> {
        if (step.stopped()) return give_up();
        if (step.failed()) return halt::failure_of(std::move(step));
        return std::nullopt;
    };
    if (meter.add(source.instances().size() + source.resolved_connections().size())) return give_up();
    c.netlist_ = std::move(source);
    if (auto step = c.number_ports(meter); auto end = ends(step)) return std::move(*end);
    std::vector<char> possible = c.sort_block_values();
    c.link_ports();
    if (auto step = c.place_entries(meter); auto end = ends(step)) return std::move(*end);
    c.factorizer_ = factorizer;
    if (auto step = c.plan_solves(std::move(possible), meter); auto end = ends(step)) return std::move(*end);
    c.choose_lanes();
    c.fixed_bytes_ = c.own_bytes();
    return c;
}

halt::Outcome<void> Circuit::number_ports(halt::LocalMeter& meter) {
    const auto& instances = netlist_.instances();
    std::size_t p_count = 0;
    std::size_t block_values = 0;
    for (std::size_t k = 0; k < instances.size(); ++k) {
        const netlist::Instance& inst = instances[k];
        // A few units a port and a parameter (whose name is made).
        if (meter.add(16 * (inst.component->ports().size() + inst.values.size()) + 1)) return halt::stopped;
        offsets_.push_back(p_count);
        parameter_offsets_.push_back(parameters_.size());
        block_offsets_.push_back(block_values);
        const auto ports = inst.component->ports();
        for (std::size_t q = 0; q < ports.size(); ++q) owner_.emplace_back(k, q);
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
            parameters_.push_back(std::move(p));
        }
        values_.insert(values_.end(), inst.values.begin(), inst.values.end());
    }
    block_offsets_.push_back(block_values);
    return {};
}

std::vector<char> Circuit::sort_block_values() {
    const auto& instances = netlist_.instances();
    // The block values that may be nonzero: all but those every lane holds
    // as zeros.
    std::vector<char> possible(block_offsets_.back(), 1);
    for (std::size_t k = 0; k < instances.size(); ++k)
        for (const std::uint32_t v : instances[k].component->zero_in_every_lane())
            if (block_offsets_[k] + v < block_offsets_[k + 1]) possible[block_offsets_[k] + v] = 0;
    // Of those, the ones that may change with the wavelength (only circuits
    // solved in lanes read them, and those hold far fewer than 2³² values).
    for (std::size_t k = 0; k < instances.size(); ++k) {
        steady_.push_back(instances[k].component->ignores_wavelength());
        if (steady_.back()) continue;
        for (std::size_t v = block_offsets_[k]; v < block_offsets_[k + 1] && v < UINT32_MAX; ++v)
            if (possible[v]) varying_.push_back(static_cast<std::uint32_t>(v));
    }
    return possible;
}

void Circuit::link_ports() {
    const netlist::Netlist& nl = netlist_;
    partner_.assign(owner_.size(), std::nullopt);
    for (const auto& [ra, rb] : nl.resolved_connections()) {
        const std::size_t ga = offsets_[ra.first] + ra.second, gb = offsets_[rb.first] + rb.second;
        partner_[ga] = gb;
        partner_[gb] = ga;
    }
    for (std::size_t e = 0; e < nl.external().size(); ++e) {
        const auto [k, q] = nl.resolved_external()[e];
        external_.push_back(offsets_[k] + q);
        ports_.push_back(Port{nl.external()[e].first, nl.port_of(k, q).mode});
    }
}

halt::Outcome<void> Circuit::place_entries(halt::LocalMeter& meter) {
    const auto& instances = netlist_.instances();
    const std::size_t p_count = owner_.size();
    for (std::size_t g = 0; g < p_count; ++g) {
        if (meter.add(16)) return halt::stopped;
        if (!partner_[g]) {
            entries_.push_back(Placed{g, g, Entry{}});
            continue;
        }
        const std::size_t h = *partner_[g];
        const auto [k, p] = owner_[h];
        const std::size_t nk = instances[k].component->ports().size();
        const std::size_t off = offsets_[k];
        if (g < off || g >= off + nk) entries_.push_back(Placed{g, g, Entry{}});
        for (std::size_t q = 0; q < nk; ++q)
            entries_.push_back(Placed{off + q, g, Entry{Entry::Kind::Block, k, q, p, off + q == g}});
    }
    // Every solve holds a few P × E matrices per thread.
    if (const auto work = checked::mul(p_count, external_.size()); !work || *work > (std::size_t{1} << 24))
        return error::invalid("circuit", text::fmt("can't assemble its system: {} ports with {} external ones need "
                                                   "more memory per wavelength than a solve may take",
                                                   p_count, external_.size()));
    for (const auto& e : entries_) {
        std::size_t at = 0;
        if (e.entry.kind == Entry::Kind::Block) {
            const std::size_t nk = instances[e.entry.instance].component->ports().size();
            at = block_offsets_[e.entry.instance] + e.entry.q * nk + e.entry.p;
        }
        entry_block_.push_back(at);
    }
    if (meter.add(4 * entries_.size())) return halt::stopped;
    return {};
}

halt::Outcome<void> Circuit::plan_solves(std::vector<char> possible, halt::LocalMeter& meter) {
    const std::size_t p_count = owner_.size(), block_values = block_offsets_.back();
    // When no wave returns to where it came from even with every value that
    // may be nonzero taken as nonzero, every wavelength runs feed-forward:
    // its pattern of zeros is part of this one, and a part of a loop-free
    // graph has no loop. The analyses then wait until something needs them,
    // and the schedule is kept for the solves to start from.
    if (p_count > 0 && !external_.empty()) {
        auto sc = std::make_shared<Schedule>();
        const bool forward = schedule(std::move(possible), *sc);
        if (meter.add(4 * (block_values + p_count))) return halt::stopped;
        if (forward) {
            // The terms, every block value, and a few units for evaluating
            // each value that changes with the wavelength.
            forward_work_ = sc->terms.size() * external_.size() + block_values + 8 * varying_.size();
            schedules_->last = std::move(sc);
        }
    }
    if (forward_work_ == 0) {
        TAV_TRY(analysis, analyse(&meter));
        symbolic_->set(std::move(*analysis));
    }
    return {};
}

void Circuit::choose_lanes() {
    const std::size_t p_count = owner_.size(), block_values = block_offsets_.back();
    // Lanes of wavelengths at once while their buffers stay small.
    const Analysis* an = symbolic_->analysis.get();
    const std::size_t slots = an != nullptr && an->elimination ? an->elimination->slots() : 0;
    const std::size_t lane = 16 * (3 * p_count * external_.size() + slots + entries_.size() + block_values);
    lanes_ = lane <= (std::size_t{1} << 26) / Elimination::lanes;
    wide_ = 16 * (block_values + p_count * external_.size()) * wide_lanes <= (std::size_t{1} << 21);
    // A wavelength this costly is worth a task of its own.
    if (wavelength_work() > (std::size_t{1} << 20)) lanes_ = false;
}

// The symbolic analyses of the pattern: the pivoting backend's, and the
// compiled elimination's order.
halt::Outcome<std::shared_ptr<const Analysis>> Circuit::analyse(halt::LocalMeter* meter) const {
    const auto halted = [&](std::size_t units) { return meter != nullptr && meter->add(units); };
    const std::size_t p_count = owner_.size();
    const auto& instances = netlist_.instances();
    auto analysis = std::make_shared<Analysis>();
    // A circuit without ports has nothing to factorize.
    if (p_count > 0) {
        const std::size_t nnz = entries_.size();
        // The entries by column, rows ascending within a column (a column
        // holds a few entries: a counting sort, then a short sort each).
        analysis->column_starts.assign(p_count + 1, 0);
        for (const auto& e : entries_) ++analysis->column_starts[e.column + 1];
        for (std::size_t j = 0; j < p_count; ++j) analysis->column_starts[j + 1] += analysis->column_starts[j];
        std::vector<std::size_t> by_column(nnz);
        {
            std::vector<std::size_t> next(analysis->column_starts.begin(), analysis->column_starts.end() - 1);
            for (std::size_t i = 0; i < nnz; ++i) by_column[next[entries_[i].column]++] = i;
        }
        for (std::size_t j = 0; j < p_count; ++j)
            std::sort(by_column.begin() + analysis->column_starts[j],
                      by_column.begin() + analysis->column_starts[j + 1],
                      [&](std::size_t a, std::size_t b) { return entries_[a].row < entries_[b].row; });
        analysis->row_indices.resize(nnz);
        analysis->entry_position.resize(nnz);
        for (std::size_t i = 0; i < nnz; ++i) {
            analysis->row_indices[i] = entries_[by_column[i]].row;
            analysis->entry_position[by_column[i]] = i;
        }
        if (halted(8 * nnz)) return halt::stopped;
        const std::vector<Complex> ones(nnz, Complex(1.0, 0.0));
        auto matrix = backend::Matrix::make(p_count, analysis->column_starts, analysis->row_indices, ones, false);
        if (!matrix) return error::invalid("circuit", "can't assemble its system: " + reason_of(matrix.error()));
        auto pivoted = backend::LibraryLu().analyse(*matrix);
        if (!pivoted) return error::invalid("circuit", "can't analyse its system: " + reason_of(pivoted.error()));
        if (!pivoted->has_value()) return error::invalid("circuit", "can't analyse its system: the solver declined it");
        analysis->pivoted = std::move(**pivoted);
        if (halted(4 * nnz)) return halt::stopped;
        // What its factorization will hold, counted before any is made.
        analysis->pivoted_bytes =
            backend::library::Lu::peak_bytes(p_count, analysis->column_starts, analysis->row_indices, true);
        if (halted(8 * nnz)) return halt::stopped;
        std::vector<std::pair<std::size_t, std::size_t>> pattern;
        pattern.reserve(nnz);
        for (const auto& e : entries_) pattern.emplace_back(e.row, e.column);
        if (factorizer_ == Factorizer::Compiled) {
            // Minimum degree, at once when it fills little (chains, small
            // circuits); otherwise large circuits also try nested dissection
            // and minimum degree only while it might do better, and the order
            // whose factorization and solves cost less wins.
            // Each ordering counts its work in the meter; the nested
            // dissection (the graph library's, which hears no stop) runs on
            // a thread of its own while this one asks.
            const auto stopping = [&] { return meter != nullptr && meter->stopped(); };
            const std::size_t light = std::min(max_updates, 64 * p_count);
            analysis->elimination =
                Elimination::analyse(p_count, pattern, p_count >= dissect_from ? light : max_updates, {}, meter);
            if (stopping()) return halt::stopped;
            std::optional<Elimination> dissected;
            if (!analysis->elimination && p_count >= dissect_from) {
                if (meter != nullptr && meter->ask()) return halt::stopped;
                const auto order = dissection(p_count, pattern, meter);
                if (stopping()) return halt::stopped;
                if (!order.empty()) {
                    if (halted(16 * nnz)) return halt::stopped;
                    dissected = Elimination::analyse(p_count, pattern, max_updates, order, meter);
                    if (stopping()) return halt::stopped;
                }
                const std::size_t bound = dissected ? std::min(max_updates, 2 * dissected->updates()) : max_updates;
                analysis->elimination = Elimination::analyse(p_count, pattern, bound, {}, meter);
                if (stopping()) return halt::stopped;
            }
            const std::size_t m = external_.size();
            const auto cost = [&](const Elimination& el) { return el.updates() + 4 * el.slots() * m; };
            if (dissected && (!analysis->elimination || cost(*dissected) < cost(*analysis->elimination)))
                analysis->elimination = std::move(dissected);
        }
    }
    analysis->internal_of.resize(p_count);
    analysis->original_of.resize(p_count);
    for (std::size_t g = 0; g < p_count; ++g) {
        const std::size_t i = analysis->elimination ? analysis->elimination->step_of()[g] : g;
        analysis->internal_of[g] = i;
        analysis->original_of[i] = g;
    }
    for (const auto& e : entries_) {
        analysis->entry_row.push_back(analysis->internal_of[e.row]);
        analysis->entry_column.push_back(analysis->internal_of[e.column]);
    }
    for (std::size_t g : external_) analysis->external_internal.push_back(analysis->internal_of[g]);
    for (std::size_t e = 0; e < external_.size(); ++e) {
        const auto [k, p] = owner_[external_[e]];
        const std::size_t nk = instances[k].component->ports().size();
        for (std::size_t q = 0; q < nk; ++q)
            analysis->rhs.emplace_back(analysis->internal_of[offsets_[k] + q] * external_.size() + e,
                                       block_offsets_[k] + q * nk + p);
    }
    return std::shared_ptr<const Analysis>(std::move(analysis));
}

halt::Outcome<const Analysis*> Circuit::analysis(halt::LocalMeter* meter) const {
    // Made at compile time, or by the first of the tasks that ask (the
    // others wait for it, and make it themselves when its maker was
    // stopped); once made, read without the lock.
    if (const Analysis* an = symbolic_->made.load(std::memory_order_acquire)) return an;
    std::lock_guard<std::mutex> lock(symbolic_->mutex);
    if (!symbolic_->analysis) {
        if (meter != nullptr && meter->ask()) return halt::stopped;
        TAV_TRY(made, analyse(meter));
        symbolic_->set(std::move(*made));
    }
    return symbolic_->analysis.get();
}

halt::Outcome<void> Circuit::analyse_now(const halt::Ask& stopped) const {
    halt::LocalMeter meter(stopped, units_per_question);
    TAV_TRY_VOID(analysis(&meter));
    return {};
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

halt::Outcome<void> Circuit::fill_blocks(std::span<const double> values, units::Wavelength wl,
                                         std::vector<Complex>& blocks, halt::LocalMeter* meter) const {
    blocks.resize(block_offsets_.back());
    const auto& instances = netlist_.instances();
    for (std::size_t k = 0; k < instances.size(); ++k) {
        // A few units for evaluating each value.
        if (meter != nullptr && meter->add(8 * (block_offsets_[k + 1] - block_offsets_[k]) + 8))
            return halt::stopped;
        const Component& comp = *instances[k].component;
        const auto slice = values.subspan(parameter_offsets_[k], instances[k].values.size());
        const std::size_t nk = comp.ports().size();
        std::span<Complex> out(blocks.data() + block_offsets_[k], block_offsets_[k + 1] - block_offsets_[k]);
        if (comp.fills_in_place()) {
            if (auto r = comp.s_matrix_into(slice, wl, out); !r)
                return error::fail(in_instance(std::move(r.error()), instances[k].name));
            continue;
        }
        auto s = comp.s_matrix(slice, wl);
        if (!s) return error::fail(in_instance(std::move(s.error()), instances[k].name));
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

error::Error Circuit::not_finite(units::Wavelength wl, const Work& w, const Analysis& an,
                                 const std::optional<Wave>& overflow) const {
    const auto& instances = netlist_.instances();
    std::string reason = reason_of(singular(wl));
    const auto wave = [&](std::size_t g, std::size_t e, Complex v) {
        const auto [k, q] = owner_[g];
        return text::fmt("the wave leaving {}.{} (instance {:?}) for a wave entering {} is {}, not a finite value",
                         instances[k].name, instances[k].component->ports()[q].name, instances[k].name,
                         ports_[e].name, v);
    };
    // An instance whose own S-matrix holds a value that is not finite.
    for (std::size_t k = 0; k < instances.size(); ++k)
        for (std::size_t v = block_offsets_[k]; v < block_offsets_[k + 1]; ++v)
            if (!finite(w.blocks[v]))
                return error::Error::invalid(
                    "circuit", reason + text::fmt("; or its values overflow: the S-matrix of instance {:?} holds {}, "
                                                  "not a finite value",
                                                  instances[k].name, w.blocks[v]));
    // No loop: the first wave that stopped being finite as the waves
    // followed from one another.
    if (overflow)
        return error::Error::invalid("circuit", reason + "; but no wave runs round a loop here, so its values "
                                                         "overflow: " +
                                                    wave(overflow->port, overflow->excitation, overflow->value));
    // Else the first port, in instance and port order, whose outgoing wave
    // is not finite.
    const std::size_t m = external_.size();
    for (std::size_t g = 0; g < owner_.size(); ++g)
        for (std::size_t e = 0; e < m; ++e)
            if (const Complex v = w.x[an.internal_of[g] * m + e]; !finite(v))
                return error::Error::invalid("circuit", reason + "; or its values overflow: " + wave(g, e, v));
    return singular(wl);
}

error::Result<void> Circuit::run(std::span<const double> values, units::Wavelength wl, Work& w, Factors& lu) const {
    TAV_TRY_VOID(check_count(values));
    TAV_TRY_VOID(halt::unstopped(fill_blocks(values, wl, w.blocks)));
    return halt::unstopped(eliminate(wl, w, lu, nullptr));
}

halt::Outcome<void> Circuit::eliminate(units::Wavelength wl, Work& w, Factors& lu, halt::LocalMeter* meter,
                                       const std::optional<Wave>& overflow) const {
    TAV_TRY(analysed, analysis(meter));
    const Analysis& an = **analysed;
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
    lu.n_ = n;
    lu.analysis_ = &an;
    lu.eliminated_ = false;
    lu.pivoted_.reset();
    const auto halted = [&] { return meter != nullptr && meter->stopped(); };
    if (n > 0) {
        if (an.elimination) {
            const Elimination& el = *an.elimination;
            lu.values_.assign(el.slots(), Complex(0.0, 0.0));
            for (std::size_t e = 0; e < nnz; ++e) lu.values_[el.entry_slot(e)] = w.values[e];
            lu.eliminated_ = el.factorize(lu.values_, meter);
            if (halted()) return halt::stopped;
        }
        if (!lu.eliminated_) {
            if (meter != nullptr && meter->ask()) return halt::stopped;
            // Refused before anything is allocated when it cannot fit.
            TAV_TRY_VOID(pivoting_fits(an.pivoted_bytes, n, checked::physical_memory()));
            std::vector<Complex> csc(nnz);
            for (std::size_t e = 0; e < nnz; ++e) csc[an.entry_position[e]] = w.values[e];
            auto matrix = backend::Matrix::make(n, an.column_starts, an.row_indices, csc, false);
            if (!matrix) return error::invalid("circuit", "can't assemble its system: " + reason_of(matrix.error()));
            // The backend asks the caller's stop between its phases.
            const halt::Ask* ask = meter != nullptr ? &meter->asker() : nullptr;
            using Factored = halt::Outcome<std::unique_ptr<backend::Factorization>>;
            auto f = ask == nullptr ? Factored(an.pivoted->factorize(*matrix))
                                    : an.pivoted->factorize_until(*matrix, [ask] { return (*ask)(); });
            if (f.failed()) return error::fail(singular(wl));
            if (f.stopped()) {
                meter->ask();
                return halt::stopped;
            }
            lu.pivoted_ = std::move(*f);
        }
    }
    // Right-hand sides: the columns of the exposing instances' S-matrices,
    // rows in the internal order.
    w.b.assign(n * m, Complex(0.0, 0.0));
    for (const auto& [at, from] : an.rhs) w.b[at] = w.blocks[from];
    w.x = w.b;
    const auto solve_internal = [&](std::vector<Complex>& x) -> halt::Outcome<void> {
        if (lu.eliminated_) {
            an.elimination->solve_in_order(lu.values_, x, m, false, meter);
            if (halted()) return halt::stopped;
            return {};
        }
        if (meter != nullptr && meter->ask()) return halt::stopped;
        if (auto r = lu.solve_internal(x, m, false); !r) return error::fail(singular(wl));
        return {};
    };
    TAV_TRY_VOID(solve_internal(w.x));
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
    if (meter != nullptr && meter->add(nnz * m)) return halt::stopped;
    TAV_TRY_VOID(solve_internal(w.r));
    for (std::size_t i = 0; i < w.x.size(); ++i) w.x[i] += w.r[i];
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e)
            if (!finite(w.x[an.external_internal[f] * m + e])) return error::fail(not_finite(wl, w, an, overflow));
    return {};
}

error::Result<SolvedSystem> Circuit::solved(std::span<const double> values, units::Wavelength wl) const {
    Work w;
    SolvedSystem out;
    TAV_TRY_VOID(run(values, wl, w, out.lu));
    const Analysis& an = *out.lu.analysis_;
    const std::size_t m = external_.size();
    out.triplets.reserve(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e)
        out.triplets.push_back({{entries_[e].row, entries_[e].column}, w.values[e]});
    out.s = SMatrix::zeros(m);
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e) out.s.values[f * m + e] = w.x[an.external_internal[f] * m + e];
    // The solution in global port order.
    const std::size_t n = owner_.size();
    out.solution.resize(n * m);
    for (std::size_t g = 0; g < n; ++g)
        for (std::size_t j = 0; j < m; ++j) out.solution[g * m + j] = w.x[an.internal_of[g] * m + j];
    return out;
}

// ---- feed-forward evaluation ------------------------------------------------------------

bool Circuit::schedule(std::vector<char> nonzero, Schedule& out) const {
    out.nonzero = std::move(nonzero);
    out.forward = false;
    out.starts.clear();
    out.terms.clear();
    out.output.clear();
    out.port.clear();
    out.first.clear();
    out.last.clear();
    const std::size_t n = owner_.size();
    const auto& instances = netlist_.instances();
    if (n >= (std::size_t{1} << 31) || block_offsets_.back() >= (std::size_t{1} << 32)) return false;
    std::vector<std::size_t> port_counts(instances.size());
    for (std::size_t k = 0; k < instances.size(); ++k) port_counts[k] = instances[k].component->ports().size();
    std::vector<std::uint32_t> stack;
    const std::vector<char> reached = reached_ports(out.nonzero, port_counts, stack);
    std::vector<std::uint32_t> order;
    if (!feed_order(out.nonzero, port_counts, reached, stack, order)) return false;  // a loop
    write_terms(port_counts, std::move(order), out);
    return true;
}

std::vector<char> Circuit::reached_ports(const std::vector<char>& nonzero, std::span<const std::size_t> port_counts,
                                         std::vector<std::uint32_t>& stack) const {
    // The ports whose outgoing wave some input reaches: from the exposed
    // ports' columns, then through each reached port's partner.
    std::vector<char> reached(owner_.size(), 0);
    const auto reach_column = [&](std::size_t g) {  // the wave arriving at global port g
        const auto [k, p] = owner_[g];
        for (std::size_t q = 0; q < port_counts[k]; ++q) {
            const std::size_t h = offsets_[k] + q;
            if (nonzero[block_offsets_[k] + q * port_counts[k] + p] && !reached[h]) {
                reached[h] = 1;
                stack.push_back(static_cast<std::uint32_t>(h));
            }
        }
    };
    for (std::size_t g : external_) reach_column(g);
    while (!stack.empty()) {
        const std::uint32_t h = stack.back();
        stack.pop_back();
        if (partner_[h]) reach_column(*partner_[h]);
    }
    return reached;
}

bool Circuit::feed_order(const std::vector<char>& nonzero, std::span<const std::size_t> port_counts,
                         const std::vector<char>& reached, std::vector<std::uint32_t>& stack,
                         std::vector<std::uint32_t>& order) const {
    // Kahn's order over every port: port h feeds the ports of its partner's
    // instance through the partner's column. A loop anywhere, even one no
    // input reaches, leaves the system to the elimination, which decides
    // whether it is singular.
    const std::size_t n = owner_.size();
    const auto value_at = [&](std::size_t k, std::size_t q, std::size_t p) {
        return block_offsets_[k] + q * port_counts[k] + p;
    };
    std::vector<std::uint32_t> waiting(n, 0);
    for (std::size_t g = 0; g < n; ++g) {
        const auto [k, q] = owner_[g];
        for (std::size_t p = 0; p < port_counts[k]; ++p) {
            const std::size_t from = offsets_[k] + p;
            if (nonzero[value_at(k, q, p)] && partner_[from]) ++waiting[g];
        }
    }
    for (std::size_t g = n; g-- > 0;)
        if (waiting[g] == 0) stack.push_back(static_cast<std::uint32_t>(g));
    std::size_t ordered = 0;
    while (!stack.empty()) {
        const std::uint32_t h = stack.back();
        stack.pop_back();
        ++ordered;
        if (reached[h]) order.push_back(h);
        if (!partner_[h]) continue;
        const auto [k, p] = owner_[*partner_[h]];
        for (std::size_t q = 0; q < port_counts[k]; ++q) {
            const std::size_t g = offsets_[k] + q;
            if (nonzero[value_at(k, q, p)] && --waiting[g] == 0) stack.push_back(static_cast<std::uint32_t>(g));
        }
    }
    return ordered == n;
}

void Circuit::write_terms(std::span<const std::size_t> port_counts, std::vector<std::uint32_t> order,
                          Schedule& out) const {
    const std::size_t n = owner_.size(), m = external_.size();
    std::vector<std::uint32_t> external_index(n, UINT32_MAX);
    for (std::size_t e = 0; e < m; ++e) external_index[external_[e]] = static_cast<std::uint32_t>(e);
    const auto node_count = static_cast<std::uint32_t>(order.size());
    std::vector<std::uint32_t> node_of(n, node_count);
    for (std::uint32_t i = 0; i < node_count; ++i) node_of[order[i]] = i;
    out.starts.reserve(order.size() + 1);
    out.first.reserve(order.size());
    out.last.reserve(order.size());
    for (std::uint32_t g : order) {
        out.starts.push_back(static_cast<std::uint32_t>(out.terms.size()));
        auto first = static_cast<std::uint32_t>(m), last = std::uint32_t{0};
        const auto reach = [&](std::uint32_t a, std::uint32_t b) {
            if (a >= b) return;
            first = std::min(first, a);
            last = std::max(last, b);
        };
        const auto [k, q] = owner_[g];
        for (std::size_t p = 0; p < port_counts[k]; ++p) {
            const std::size_t v = block_offsets_[k] + q * port_counts[k] + p;
            if (!out.nonzero[v]) continue;
            const std::size_t from = offsets_[k] + p;
            if (external_index[from] != UINT32_MAX) {
                out.terms.push_back({static_cast<std::uint32_t>(v), node_count + external_index[from]});
                reach(external_index[from], external_index[from] + 1);
            } else if (partner_[from] && node_of[*partner_[from]] != node_count) {
                const std::uint32_t source = node_of[*partner_[from]];
                out.terms.push_back({static_cast<std::uint32_t>(v), source});
                reach(out.first[source], out.last[source]);
            }
        }
        out.first.push_back(first);
        out.last.push_back(last);
    }
    out.starts.push_back(static_cast<std::uint32_t>(out.terms.size()));
    for (std::size_t g : external_) out.output.push_back(node_of[g]);
    out.port = std::move(order);
    out.forward = true;
}

std::shared_ptr<const Circuit::Schedule> Circuit::schedule_for(const std::vector<char>& nonzero) const {
    // The circuit keeps the last schedule made, so that the tasks of a
    // spectrum share one (patterns rarely change with the wavelength).
    {
        std::lock_guard<std::mutex> lock(schedules_->mutex);
        if (schedules_->last && schedules_->last->nonzero == nonzero) return schedules_->last;
    }
    auto made = std::make_shared<Schedule>();
    schedule(nonzero, *made);
    std::lock_guard<std::mutex> lock(schedules_->mutex);
    schedules_->last = made;
    return made;
}

namespace {

// The outgoing waves of every scheduled node for every excitation, in L
// lanes: block value v of lane w at s[v·L + w], node t's wave for
// excitation j at y[(t·m + j)·L + w]. Each lane's arithmetic is the same
// whatever L, so one wavelength alone gets the bits it gets among others.
template <std::size_t L>
[[gnu::always_inline]] inline void feed_forward(const Circuit::Schedule& sc, std::size_t m,
                                                const double* __restrict sr, const double* __restrict si,
                                                double* __restrict yr, double* __restrict yi) {
    const auto& starts = sc.starts;
    const auto& terms = sc.terms;
    const std::size_t nodes = starts.size() - 1;
    for (std::size_t t = 0; t < nodes; ++t) {
        double* tr = yr + t * m * L;
        double* ti = yi + t * m * L;
        // Only the excitations that may reach the node are written (the
        // others are zeros nobody reads). The first term starts its columns
        // from 0 + its product (the bits of adding it to zeros); the node's
        // other columns start from zeros.
        const std::uint32_t b = starts[t], e = starts[t + 1];
        if (b == e) continue;
        const Circuit::Schedule::Term head = terms[b];
        const std::size_t lo = head.source >= nodes ? head.source - nodes : sc.first[head.source];
        const std::size_t hi = head.source >= nodes ? lo + 1 : std::max<std::size_t>(lo, sc.last[head.source]);
        if (sc.first[t] < std::min<std::size_t>(lo, sc.last[t])) {
            std::fill(tr + sc.first[t] * L, tr + std::min<std::size_t>(lo, sc.last[t]) * L, 0.0);
            std::fill(ti + sc.first[t] * L, ti + std::min<std::size_t>(lo, sc.last[t]) * L, 0.0);
        }
        if (hi < sc.last[t]) {
            std::fill(tr + std::max<std::size_t>(hi, sc.first[t]) * L, tr + sc.last[t] * L, 0.0);
            std::fill(ti + std::max<std::size_t>(hi, sc.first[t]) * L, ti + sc.last[t] * L, 0.0);
        }
        for (std::uint32_t i = b; i < e; ++i) {
            const Circuit::Schedule::Term term = terms[i];
            const double* ar = sr + std::size_t{term.value} * L;
            const double* ai = si + std::size_t{term.value} * L;
            if (term.source >= nodes) {
                double* er = tr + (term.source - nodes) * L;
                double* ei = ti + (term.source - nodes) * L;
                for (std::size_t w = 0; w < L; ++w) {
                    er[w] = (i == b ? 0.0 : er[w]) + ar[w];
                    ei[w] = (i == b ? 0.0 : ei[w]) + ai[w];
                }
                continue;
            }
            const double* br = yr + std::size_t{term.source} * m * L;
            const double* bi = yi + std::size_t{term.source} * m * L;
            // The source's other waves are exact zeros: adding their
            // products would change no bit of a finite sum.
            const bool start = i == b;
            for (std::size_t j = sc.first[term.source]; j < sc.last[term.source]; ++j)
                for (std::size_t w = 0; w < L; ++w) {
                    const std::size_t at = j * L + w;
                    const double nr = (start ? 0.0 : tr[at]) + (ar[w] * br[at] - ai[w] * bi[at]);
                    const double ni = (start ? 0.0 : ti[at]) + (ar[w] * bi[at] + ai[w] * br[at]);
                    tr[at] = nr;
                    ti[at] = ni;
                }
        }
    }
}

// Four lanes at once, in whatever vectors the machine has.
using Quad = double __attribute__((vector_size(32)));
using Bits = std::uint64_t __attribute__((vector_size(32)));

template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
    std::memcpy(&v, p, sizeof v);
}

// The lanes (as bits) whose pattern of exact zeros differs from `nonzero`
// (one flag per block value) at the listed block values; block value v of
// lane w at s[v·L + w].
template <std::size_t L>
[[gnu::always_inline]] inline std::uint32_t pattern_differs(const char* __restrict nonzero,
                                                            std::span<const std::uint32_t> listed,
                                                            const double* __restrict sr, const double* __restrict si) {
    // On the bits: a value is zero when its bits but the sign are, and
    // m + magnitude carries into the top bit exactly when m ≠ 0.
    static_assert(L % 4 == 0);
    const Bits magnitude = Bits{} + 0x7fff'ffff'ffff'ffffull;
    std::array<Bits, L / 4> differs{};
    for (const std::uint32_t v : listed) {
        const Bits nz = Bits{} + static_cast<std::uint64_t>(nonzero[v] != 0);
        const double* r = sr + std::size_t{v} * L;
        const double* i = si + std::size_t{v} * L;
        for (std::size_t j = 0; j < L / 4; ++j) {
            Bits a, b;
            load(a, r + 4 * j);
            load(b, i + 4 * j);
            const Bits m = (a | b) & magnitude;
            differs[j] |= ((m + magnitude) >> 63) ^ nz;
        }
    }
    std::uint32_t out = 0;
    for (std::size_t w = 0; w < L; ++w) out |= static_cast<std::uint32_t>(differs[w / 4][w % 4] != 0) << w;
    return out;
}

// Orders the stores past the caches made so far before any store that
// follows.
inline void fence() {
#if defined(__SSE2__)
    _mm_sfence();
#endif
}

// Stores 16 bytes; past the caches when `Stream` (the address then a
// multiple of 16).
template <bool Stream>
[[gnu::always_inline]] inline void put(char* at, const char* from) {
#if defined(__SSE2__)
    if constexpr (Stream) {
        __m128d v;
        std::memcpy(&v, from, sizeof v);
        _mm_stream_pd(reinterpret_cast<double*>(at), v);
        return;
    }
#endif
    std::memcpy(at, from, 16);
}

// Writes the first `count` lanes' matrices side by side into `out`: value k
// of lane w (row k of lanes, `re[k]` and `im[k]`) at out[w·mm + k]. Returns
// the lanes (as bits) with a value that is not finite: x − x is 0 exactly
// when x is finite, so a sum of such differences tells all lanes at once.
// `Stream` writes past the caches, whole cache lines at a time: `out` then
// starts a line and mm is a multiple of 4 (four values fill a line).
// Streamed stores into part of a line are slower than plain ones: the
// line's other part is written from another buffer, or later.
template <std::size_t L, bool Stream>
[[gnu::always_inline]] inline std::uint32_t scatter(const double* const* __restrict re,
                                                    const double* const* __restrict im, std::size_t mm,
                                                    std::size_t count, Complex* __restrict out) {
    static_assert(L % 4 == 0);
    std::array<Quad, L / 4> sum{};
    for (std::size_t k = 0; k < mm; ++k)
        for (std::size_t j = 0; j < L / 4; ++j) {
            Quad a, b;
            load(a, re[k] + 4 * j);
            load(b, im[k] + 4 * j);
            sum[j] = sum[j] + ((a - a) + (b - b));
        }
    constexpr std::size_t half = 2 * sizeof(double);
    auto* o = reinterpret_cast<char*>(out);
    const std::size_t lane_bytes = mm * sizeof(Complex);
    std::size_t w = 0;
    if constexpr (Stream) {
        // Four lanes and four values at a time: (re, im) pairs of lanes w
        // and w + 2, then of w + 1 and w + 3, for each of the four values;
        // each lane's four values (one line) then stored one after the other.
        for (; w + 4 <= count; w += 4)
            for (std::size_t k = 0; k < mm; k += 4) {
                std::array<Quad, 4> even, odd;
                for (std::size_t q = 0; q < 4; ++q) {
                    Quad a, b;
                    load(a, re[k + q] + w);
                    load(b, im[k + q] + w);
                    even[q] = __builtin_shufflevector(a, b, 0, 4, 2, 6);
                    odd[q] = __builtin_shufflevector(a, b, 1, 5, 3, 7);
                }
                char* at = o + w * lane_bytes + k * sizeof(Complex);
                for (std::size_t l = 0; l < 4; ++l, at += lane_bytes)
                    for (std::size_t q = 0; q < 4; ++q)
                        put<true>(at + q * half, reinterpret_cast<const char*>(l % 2 ? &odd[q] : &even[q]) + l / 2 * half);
            }
    } else {
        // Four lanes at a time: (re, im) pairs of lanes w and w + 2, then of
        // w + 1 and w + 3, each pair stored in its lane's matrix.
        for (; w + 4 <= count; w += 4) {
            char* __restrict at = o + w * lane_bytes;
            for (std::size_t k = 0; k < mm; ++k, at += sizeof(Complex)) {
                Quad a, b;
                load(a, re[k] + w);
                load(b, im[k] + w);
                const Quad even = __builtin_shufflevector(a, b, 0, 4, 2, 6);
                const Quad odd = __builtin_shufflevector(a, b, 1, 5, 3, 7);
                const auto* e = reinterpret_cast<const char*>(&even);
                const auto* d = reinterpret_cast<const char*>(&odd);
                put<false>(at, e);
                put<false>(at + lane_bytes, d);
                put<false>(at + 2 * lane_bytes, e + half);
                put<false>(at + 3 * lane_bytes, d + half);
            }
        }
    }
    for (; w < count; ++w)
#if defined(__clang__)
        // clang leaves out complex's constructor from the copies of a
        // function made for each target, and the link fails: the parts
        // are set one by one there.
        for (std::size_t k = 0; k < mm; ++k) {
            out[w * mm + k].real(re[k][w]);
            out[w * mm + k].imag(im[k][w]);
        }
#else
        for (std::size_t k = 0; k < mm; ++k) out[w * mm + k] = Complex(re[k][w], im[k][w]);
#endif
    // The streamed stores are put in order by `fence` (later, so that
    // they go on while the next lanes are computed).
    std::uint32_t bad = 0;
    for (std::size_t l = 0; l < count; ++l) bad |= static_cast<std::uint32_t>(sum[l / 4][l % 4] != 0.0) << l;
    return bad;
}

// Copies of the lane kernels for machines with AVX-512 (the feed-forward
// evaluation, in vectors of eight lanes), with AVX2 and for the others,
// chosen when the library loads: the same operations in the same order (no
// fused multiply-adds), so the same bits either way.
[[gnu::target_clones("avx512f", "avx2", "default")]] void feed_forward_8(const Circuit::Schedule& sc, std::size_t m,
                                                              const double* sr, const double* si, double* yr,
                                                              double* yi) {
    feed_forward<8>(sc, m, sr, si, yr, yi);
}
[[gnu::target_clones("avx512f", "avx2", "default")]] void feed_forward_32(const Circuit::Schedule& sc, std::size_t m,
                                                               const double* sr, const double* si, double* yr,
                                                               double* yi) {
    feed_forward<32>(sc, m, sr, si, yr, yi);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t pattern_differs_8(const char* nonzero,
                                                                          std::span<const std::uint32_t> listed,
                                                                          const double* sr, const double* si) {
    return pattern_differs<8>(nonzero, listed, sr, si);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t pattern_differs_32(const char* nonzero,
                                                                           std::span<const std::uint32_t> listed,
                                                                           const double* sr, const double* si) {
    return pattern_differs<32>(nonzero, listed, sr, si);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t scatter_8(const double* const* re, const double* const* im,
                                                                  std::size_t mm, std::size_t count, Complex* out,
                                                                  bool stream) {
    return stream ? scatter<8, true>(re, im, mm, count, out) : scatter<8, false>(re, im, mm, count, out);
}
[[gnu::target_clones("avx2", "default")]] std::uint32_t scatter_32(const double* const* re, const double* const* im,
                                                                   std::size_t mm, std::size_t count, Complex* out,
                                                                   bool stream) {
    return stream ? scatter<32, true>(re, im, mm, count, out) : scatter<32, false>(re, im, mm, count, out);
}

// Rows of zeros for the values no wave reaches.
alignas(64) constexpr std::array<double, 32> zero_lanes{};

}  // namespace

error::Result<SMatrix> Circuit::solve(std::span<const double> values, units::Wavelength wl) const {
    halt::LocalMeter never({}, units_per_question);
    return halt::unstopped(solve(values, wl, never));
}

halt::Outcome<SMatrix> Circuit::solve(std::span<const double> values, units::Wavelength wl,
                                      halt::LocalMeter& meter) const {
    const std::size_t m = external_.size();
    TAV_TRY_VOID(check_count(values));
    // The buffers of this call alone: released when it returns.
    Work w;
    TAV_TRY_VOID(fill_blocks(values, wl, w.blocks, &meter));
    if (m == 0) return SMatrix::zeros(0);
    const std::size_t n = owner_.size();
    SMatrix s = SMatrix::zeros(m);
    // The first wave, in the order the waves follow from one another, that
    // is not finite when no wave runs round a loop: where the values
    // overflow.
    std::optional<Wave> overflow;
    {
        std::vector<char> nonzero(w.blocks.size());
        for (std::size_t v = 0; v < w.blocks.size(); ++v) nonzero[v] = w.blocks[v] != Complex(0.0, 0.0);
        // The kept schedule when it is for this pattern (the same schedule
        // whoever makes it), else one of this wavelength's own.
        std::shared_ptr<const Schedule> kept;
        {
            std::lock_guard<std::mutex> lock(schedules_->mutex);
            kept = schedules_->last;
        }
        Schedule own;
        const bool reuse = kept && kept->nonzero == nonzero;
        if (!reuse) {
            schedule(std::move(nonzero), own);
            if (meter.add(4 * (w.blocks.size() + n))) return halt::stopped;
        }
        const Schedule& sc = reuse ? *kept : own;
        if (sc.forward) {
            const std::size_t nodes = sc.starts.size() - 1;
            if (meter.add(sc.terms.size() * m)) return halt::stopped;
            std::vector<double> sr(w.blocks.size()), si(w.blocks.size());
            for (std::size_t v = 0; v < w.blocks.size(); ++v) {
                sr[v] = w.blocks[v].real();
                si[v] = w.blocks[v].imag();
            }
            std::vector<double> yr(nodes * m), yi(nodes * m);
            feed_forward<1>(sc, m, sr.data(), si.data(), yr.data(), yi.data());
            bool ok = true;
            for (std::size_t f = 0; f < m && ok; ++f)
                for (std::size_t e = 0; e < m; ++e) {
                    const std::uint32_t t = sc.output[f];
                    const bool held = t != nodes && e >= sc.first[t] && e < sc.last[t];
                    const Complex v = held ? Complex(yr[t * m + e], yi[t * m + e]) : Complex(0.0, 0.0);
                    ok = ok && finite(v);
                    s.values[f * m + e] = v;
                }
            if (ok) return s;
            for (std::size_t t = 0; t < nodes && !overflow; ++t)
                for (std::size_t e = sc.first[t]; e < sc.last[t] && !overflow; ++e)
                    if (!finite(Complex(yr[t * m + e], yi[t * m + e])))
                        overflow = Wave{sc.port[t], e, Complex(yr[t * m + e], yi[t * m + e])};
        }
    }
    if (n == 0) return s;
    Factors lu;
    TAV_TRY_VOID(eliminate(wl, w, lu, &meter, overflow));
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e) s.values[f * m + e] = w.x[lu.analysis_->external_internal[f] * m + e];
    return s;
}

halt::Outcome<void> Circuit::solve_into(std::span<const double> values, units::Wavelength wl,
                                        std::span<Complex> slot, std::optional<error::Error>& first,
                                        halt::LocalMeter& meter) const {
    auto r = solve(values, wl, meter);
    if (meter.stopped()) return halt::stopped;
    if (r) std::copy(r->values.begin(), r->values.end(), slot.begin());
    else if (!first) first = std::move(r).error();
    return {};
}

namespace {

// An allocator whose vectors grow without clearing, for buffers that are
// written before they are read.
template <class T>
struct Unset : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = Unset<U>;
    };
    Unset() = default;
    template <class U>
    Unset(const Unset<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};

}  // namespace

// The real and imaginary parts of `size()` values in one buffer: each part
// starts a cache line, and the imaginary part lies half a page (modulo a
// page) after the real one. The kernels load and store both parts at the
// same index; were the two 4 KiB apart, or nearly, the processor would
// take a load of one for a store to the other and wait. One buffer makes
// that distance the same wherever the allocator puts it.
class Parts {
public:
    // Room for n values; they are kept when n is the same as before.
    void resize(std::size_t n) {
        if (n == count_ && !held_.empty()) return;
        constexpr std::size_t page = 4096 / sizeof(double), line = 64 / sizeof(double);
        gap_ = (n + page - 1) / page * page + page / 2;
        held_.resize(gap_ + n + line);
        skip_ = (line - reinterpret_cast<std::uintptr_t>(held_.data()) / sizeof(double) % line) % line;
        count_ = n;
#ifdef TAV_POISON_ROOM
        // Every value is written before it is read: one a path forgets
        // reads this value and gives wrong results. Not a NaN: a lane with
        // a value that is not finite is solved again alone, which would
        // hide the value forgotten.
        std::fill(held_.begin(), held_.end(), 0.4375);
#endif
    }
    // Room for n zeros.
    void zeros(std::size_t n) {
        resize(n);
        std::fill_n(re(), n, 0.0);
        std::fill_n(im(), n, 0.0);
    }
    double* re() { return held_.data() + skip_; }
    double* im() { return held_.data() + skip_ + gap_; }
    std::size_t size() const { return count_; }

private:
    std::vector<double, Unset<double>> held_;
    std::size_t count_ = 0, gap_ = 0, skip_ = 0;
};

// The buffers of a batch of wavelengths, split into real and imaginary parts,
// lane-minor; they live as long as one call of `s_matrices`.
struct Circuit::Lanes {
    Parts s;                      // every lane's blocks
    std::vector<double> fr, fi;   // factor slots
    std::vector<double> br, bi;   // right-hand sides
    Parts x;                      // solutions
    std::vector<double> rr, ri;   // residuals
    std::vector<double> vr, vi;   // A's entries
    std::vector<char> nonzero;    // a lane's pattern of zeros
    std::vector<const double*> rows_r, rows_i;  // each external value's row of lanes
    std::shared_ptr<const Schedule> schedule;  // of the last pattern seen
    // The width of the last block whose every lane holds the blocks of the
    // instances that ignore the wavelength (0: none).
    std::size_t steady = 0;
    // The results are much larger than the caches: their stores may go past
    // them.
    bool bypass_caches = false;
};

std::size_t Circuit::wavelength_work() const {
    if (forward_work_ != 0) return forward_work_;
    const std::size_t m = external_.size();
    const auto& el = symbolic_->analysis->elimination;
    const std::size_t fill = el ? el->slots() : entries_.size();
    return (el ? el->updates() : 0) + 4 * fill * m + entries_.size() * m + block_offsets_.back();
}

std::size_t Circuit::wavelengths_per_task() const {
    // Tasks of whole lanes; small circuits take several lanes per task so
    // that a task is worth its scheduling, larger ones one lane so that few
    // wavelengths still spread over every thread, and circuits solved one
    // wavelength at a time one wavelength.
    if (!lanes_) return 1;
    const std::size_t lanes = wide_ ? wide_lanes : Elimination::lanes;
    // Feed-forward tasks of about 2¹⁶ units (some tens of microseconds).
    if (forward_work_ != 0)
        return lanes * std::clamp<std::size_t>((std::size_t{1} << 16) / (forward_work_ * lanes), 1, 8);
    const std::size_t work = std::max<std::size_t>(1, wavelength_work());
    return lanes * std::clamp<std::size_t>((std::size_t{1} << 13) / work, 1, 8);
}

namespace {

// Sizes of estimates, saturating rather than wrapping.
std::size_t times(std::size_t a, std::size_t b) { return checked::mul(a, b).value_or(SIZE_MAX); }
std::size_t plus(std::size_t a, std::size_t b) { return checked::add(a, b).value_or(SIZE_MAX); }

}  // namespace

Circuit::Fill Circuit::fill() const {
    if (const Analysis* an = symbolic_->made.load(std::memory_order_acquire))
        return an->elimination ? Fill{an->elimination->slots(), an->elimination->updates()} : Fill{};
    // Not yet made: a bound on any order's elimination within the limit of
    // update operations. Step k updates r_k² values and holds 1 + 2·r_k
    // slots, r_k ≤ n − 1 − k; Σ r_k² ≤ max_updates bounds Σ r_k by
    // √(n·max_updates) (Cauchy–Schwarz).
    const std::size_t n = owner_.size();
    const auto root = static_cast<std::size_t>(std::sqrt(static_cast<double>(n) * static_cast<double>(max_updates)));
    const std::size_t off_diagonal = std::min(n < 2 ? 0 : times(n, n - 1) / 2, root + 1);
    const std::size_t cube = times(times(n, n), n) / 3 + times(n, n);
    return Fill{plus(n, times(2, off_diagonal)), std::min(max_updates, cube)};
}

std::size_t Circuit::task_bytes() const {
    // One wavelength's own buffers in each lane when several are solved at
    // once (blocks, entries, the elimination's factors, four P × E matrices),
    // those of the single solve besides (its factors too: the careful path
    // of any circuit), and the wide blocks of feed-forward evaluations. A
    // circuit that runs feed-forward never eliminates in lanes.
    const std::size_t n = owner_.size(), m = external_.size();
    const std::size_t own = plus(plus(block_offsets_.back(), entries_.size()), times(4, times(n, m)));
    const std::size_t slots = fill().slots;
    const std::size_t lane = forward_work_ != 0 ? own : plus(own, slots);
    const std::size_t lanes = lanes_ ? times(Elimination::lanes, lane) : 0;
    const std::size_t wide = lanes_ && wide_ ? times(plus(block_offsets_.back(), n * m), wide_lanes) : 0;
    return times(16, plus(plus(lanes, plus(own, slots)), wide));
}

std::size_t Circuit::pivoted_bytes() const {
    // Only a circuit with loops has its analyses from compile time on; the
    // others' factorizations are checked as they are made.
    if (forward_work_ != 0) return 0;
    const Analysis* an = symbolic_->made.load(std::memory_order_acquire);
    if (an == nullptr || !an->pivoted_bytes) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(*an->pivoted_bytes, SIZE_MAX));
}

std::size_t Circuit::analysis_bytes() const {
    if (symbolic_->made.load(std::memory_order_acquire) != nullptr || owner_.empty()) return 0;
    // The update list (4 bytes an update), the slots' lists and the
    // ordering's graph (a few words a slot and a vertex), the entries'
    // lists and the pattern in compressed columns (a few words an entry).
    const Fill f = fill();
    return plus(plus(times(4, f.updates), times(48, f.slots)), plus(times(96, owner_.size()), times(64, entries_.size())));
}

namespace {

template <class V>
std::size_t bytes_of(const V& v) {
    return times(v.capacity(), sizeof(typename V::value_type));
}

}  // namespace

std::size_t Circuit::held_bytes() const {
    std::size_t held = fixed_bytes_;
    if (const Analysis* an = symbolic_->made.load(std::memory_order_acquire)) {
        const std::size_t parts[] = {bytes_of(an->internal_of),    bytes_of(an->original_of),
                                     bytes_of(an->entry_row),      bytes_of(an->entry_column),
                                     bytes_of(an->column_starts),  bytes_of(an->row_indices),
                                     bytes_of(an->entry_position), bytes_of(an->external_internal),
                                     bytes_of(an->rhs),            sizeof(Analysis) + 256};
        for (const std::size_t b : parts) held = plus(held, b);
        if (an->elimination) held = plus(held, an->elimination->held_bytes());
    }
    std::lock_guard<std::mutex> lock(schedules_->mutex);
    if (const Schedule* sc = schedules_->last.get()) {
        const std::size_t parts[] = {bytes_of(sc->nonzero), bytes_of(sc->starts), bytes_of(sc->terms),
                                     bytes_of(sc->output),  bytes_of(sc->first),  bytes_of(sc->last),
                                     bytes_of(sc->port)};
        for (const std::size_t b : parts) held = plus(held, b);
    }
    return held;
}

std::size_t Circuit::own_bytes() const {
    // Each component is counted as a small object with its ports and
    // parameters and a matrix of its ports (a fixed S-matrix holds one);
    // each name, connection and map node at a few words beyond its text.
    constexpr std::size_t object = 256, word = 8, node = 64;
    std::size_t held = sizeof(Circuit);
    for (const auto& inst : netlist_.instances()) {
        const Component& c = *inst.component;
        const std::size_t ports = c.ports().size();
        held = plus(held, object + sizeof(netlist::Instance) + 2 * (inst.name.capacity() + node) +
                              bytes_of(inst.values));
        held = plus(held, plus(times(ports, sizeof(Port) + 2 * word + node), times(times(ports, ports), 16)));
        for (const Port& p : c.ports()) held = plus(held, p.name.capacity());
        held = plus(held, times(c.parameters().size(), sizeof(Parameter) + node));
    }
    held = plus(held, times(plus(netlist_.connections().size(), netlist_.external().size()), 4 * (node + word)));
    for (const Parameter& p : parameters_) held = plus(held, p.name.capacity());
    for (const Port& p : ports_) held = plus(held, p.name.capacity());
    const std::size_t lists[] = {bytes_of(offsets_),      bytes_of(parameter_offsets_), bytes_of(owner_),
                                 bytes_of(partner_),      bytes_of(external_),          bytes_of(ports_),
                                 bytes_of(parameters_),   bytes_of(values_),            bytes_of(entries_),
                                 bytes_of(block_offsets_), bytes_of(entry_block_),      bytes_of(steady_),
                                 bytes_of(varying_)};
    for (const std::size_t b : lists) held = plus(held, b);
    return held;
}

halt::Outcome<void> Circuit::s_matrices(std::span<const double> values, std::span<const units::Wavelength> ws,
                                        std::span<Complex> out, halt::LocalMeter& meter, bool bypass_caches) const {
    const std::size_t mm = external_.size() * external_.size();
    TAV_ASSERT(out.size() == ws.size() * mm, "one matrix per wavelength");
    if (!lanes_ || external_.empty() || owner_.empty()) {
        // One wavelength at a time, each solve counting its work in the meter.
        std::optional<error::Error> first;
        for (std::size_t k = 0; k < ws.size(); ++k) {
            if (meter.ask()) return halt::stopped;
            TAV_TRY_VOID(solve_into(values, ws[k], out.subspan(k * mm, mm), first, meter));
        }
        if (first) return error::fail(std::move(*first));
        return {};
    }
    TAV_TRY_VOID(check_count(values));
    // The stores past the caches in order before the results are handed
    // on, however the task ends.
    struct Fenced {
        ~Fenced() { fence(); }
    } fenced;
    Lanes lanes;
    lanes.bypass_caches = bypass_caches;
    {
        // The last schedule made: wide blocks from the start when it runs
        // feed-forward (each block still checks its own pattern).
        std::lock_guard<std::mutex> lock(schedules_->mutex);
        lanes.schedule = schedules_->last;
    }
    std::optional<error::Error> first;
    for (std::size_t b = 0; b < ws.size();) {
        // Wide blocks once the waves have been seen to run feed-forward,
        // unless a narrow block holds the wavelengths left (a few
        // wavelengths then fill and clear a quarter of the buffers).
        const std::size_t stride = wide_ && lanes.schedule && lanes.schedule->forward &&
                                           ws.size() - b > Elimination::lanes
                                       ? wide_lanes
                                       : Elimination::lanes;
        const std::size_t e = std::min(ws.size(), b + stride);
        auto r = solve_lanes(values, ws.subspan(b, e - b), out.subspan(b * mm, (e - b) * mm), stride, lanes, meter);
        if (meter.stopped()) return halt::stopped;
        if (!r && !first) first = std::move(r).error();
        b = e;
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

namespace {

// Where an external row of a block's solution lies: row f from `at` on
// (lane-minor, one value per excitation), its excitations from `lo` to `hi`
// (exclusive; the others are zero), or no wave at all (`at` is `no_row`).
constexpr std::size_t no_row = static_cast<std::size_t>(-1);
struct LaneRow {
    std::size_t at, lo, hi;
};

}  // namespace

std::uint32_t Circuit::evaluate_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                      std::size_t L, Lanes& lanes) const {
    const std::size_t block_values = block_offsets_.back();
    const std::size_t count = ws.size();
    std::uint32_t alone = 0;
    // Every lane's blocks; unused lanes hold zero blocks (they solve the
    // identity and their results are dropped). The instances that ignore
    // the wavelength keep their lanes from the last full block as wide.
    const bool kept = count == L && lanes.steady == L;
    if (count < L) {
        lanes.s.zeros(block_values * L);
    } else {
        lanes.s.resize(block_values * L);
    }
    // Every instance evaluates its block of wavelengths at once; a lane any
    // instance fails on is solved alone (which reports the error).
    const auto& instances = netlist_.instances();
    for (std::size_t k = 0; k < instances.size(); ++k) {
        if (kept && steady_[k]) continue;
        const auto slice = values.subspan(parameter_offsets_[k], instances[k].values.size());
        alone |= instances[k].component->s_matrix_lanes(slice, ws, L, lanes.s.re() + block_offsets_[k] * L,
                                                         lanes.s.im() + block_offsets_[k] * L);
    }
    lanes.steady = count == L && alone == 0 ? L : 0;
    if (alone != 0)
        for (std::size_t w = 0; w < count; ++w)
            if (alone & (std::uint32_t{1} << w))
                for (std::size_t v = 0; v < block_values; ++v)
                    lanes.s.re()[v * L + w] = lanes.s.im()[v * L + w] = 0.0;
    return alone;
}

std::size_t Circuit::match_lane_patterns(std::size_t count, std::size_t L, std::uint32_t lanes_in, Lanes& lanes,
                                         std::uint32_t& alone) const {
    const std::size_t block_values = block_offsets_.back();
    // The first lane with blocks gives the pattern of zeros; a lane whose
    // pattern differs gets the schedule of its own pattern: alone.
    std::size_t reference = 0;
    while (reference < count && (alone & (std::uint32_t{1} << reference))) ++reference;
    if (reference < count) {
        lanes.nonzero.resize(block_values);
        for (std::size_t v = 0; v < block_values; ++v)
            lanes.nonzero[v] = lanes.s.re()[v * L + reference] != 0.0 || lanes.s.im()[v * L + reference] != 0.0;
        if (!lanes.schedule || lanes.nonzero != lanes.schedule->nonzero) lanes.schedule = schedule_for(lanes.nonzero);
        // Only the values that change with the wavelength can differ from
        // the reference lane's.
        static_assert(wide_lanes == 32 && Elimination::lanes == 8, "the lane kernels' widths");
        const std::uint32_t differs =
            L == wide_lanes ? pattern_differs_32(lanes.nonzero.data(), varying_, lanes.s.re(), lanes.s.im())
                            : pattern_differs_8(lanes.nonzero.data(), varying_, lanes.s.re(), lanes.s.im());
        alone |= differs & lanes_in;
    }
    return reference;
}

template <class RowOf>
halt::Outcome<void> Circuit::write_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                         std::span<Complex> out, std::size_t L, Lanes& lanes,
                                         halt::LocalMeter& meter, std::uint32_t alone, const double* yr,
                                         const double* yi, const RowOf& row_of) const {
    const std::size_t m = external_.size();
    const std::size_t matrix_values = m * m;
    const std::size_t count = ws.size();
    const std::uint32_t lanes_in = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
    // Every lane is written, then the lanes to solve alone (and those with
    // a value that is not finite) are written again by the careful path.
    if ((alone & lanes_in) != lanes_in) {
        lanes.rows_r.resize(matrix_values);
        lanes.rows_i.resize(matrix_values);
        for (std::size_t f = 0; f < m; ++f) {
            const LaneRow r = row_of(f);
            for (std::size_t e = 0; e < m; ++e) {
                const bool held = r.at != no_row && e >= r.lo && e < r.hi;
                lanes.rows_r[f * m + e] = held ? yr + (r.at + e) * L : zero_lanes.data();
                lanes.rows_i[f * m + e] = held ? yi + (r.at + e) * L : zero_lanes.data();
            }
        }
        // Stores past the caches for a result much larger than them, when
        // they fill whole lines.
        const bool stream = lanes.bypass_caches && matrix_values % 4 == 0 &&
                            reinterpret_cast<std::uintptr_t>(out.data()) % Spectrum::out_alignment == 0;
        alone |= L == wide_lanes
                     ? scatter_32(lanes.rows_r.data(), lanes.rows_i.data(), matrix_values, count, out.data(), stream)
                     : scatter_8(lanes.rows_r.data(), lanes.rows_i.data(), matrix_values, count, out.data(), stream);
    }
    // The careful path's stores land after the streamed ones.
    if (alone != 0) fence();
    std::optional<error::Error> first;
    for (std::size_t w = 0; w < count; ++w)
        if (alone & (std::uint32_t{1} << w))
            TAV_TRY_VOID(solve_into(values, ws[w], out.subspan(w * matrix_values, matrix_values), first, meter));
    if (first) return error::fail(std::move(*first));
    return {};
}

halt::Outcome<void> Circuit::solve_lanes_forward(std::span<const double> values,
                                                 std::span<const units::Wavelength> ws, std::span<Complex> out,
                                                 std::size_t L, Lanes& lanes, halt::LocalMeter& meter,
                                                 std::uint32_t alone) const {
    const std::size_t m = external_.size();
    const Schedule& forward = *lanes.schedule;
    const std::size_t nodes = forward.starts.size() - 1;
    if (meter.add(forward.terms.size() * m * L)) return halt::stopped;
    lanes.x.resize(nodes * m * L);
    if (L == wide_lanes)
        feed_forward_32(forward, m, lanes.s.re(), lanes.s.im(), lanes.x.re(), lanes.x.im());
    else
        feed_forward_8(forward, m, lanes.s.re(), lanes.s.im(), lanes.x.re(), lanes.x.im());
    return write_lanes(values, ws, out, L, lanes, meter, alone, lanes.x.re(), lanes.x.im(), [&](std::size_t f) {
        const std::uint32_t node = forward.output[f];
        if (node == nodes) return LaneRow{no_row, 0, 0};
        return LaneRow{std::size_t{node} * m, forward.first[node], forward.last[node]};
    });
}

halt::Outcome<void> Circuit::solve_lanes_in_narrow_blocks(std::span<const double> values,
                                                          std::span<const units::Wavelength> ws,
                                                          std::span<Complex> out, Lanes& lanes,
                                                          halt::LocalMeter& meter) const {
    const std::size_t matrix_values = external_.size() * external_.size();
    const std::size_t count = ws.size();
    std::optional<error::Error> first;
    for (std::size_t b = 0; b < count; b += Elimination::lanes) {
        const std::size_t e = std::min(count, b + Elimination::lanes);
        auto r = solve_lanes(values, ws.subspan(b, e - b), out.subspan(b * matrix_values, (e - b) * matrix_values),
                             Elimination::lanes, lanes, meter);
        if (meter.stopped()) return halt::stopped;
        if (!r && !first) first = std::move(r).error();
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

halt::Outcome<void> Circuit::solve_lanes_by_elimination(std::span<const double> values,
                                                        std::span<const units::Wavelength> ws,
                                                        std::span<Complex> out, Lanes& lanes, halt::LocalMeter& meter,
                                                        std::uint32_t alone, const Analysis& analysed) const {
    constexpr std::size_t L = Elimination::lanes;
    const std::size_t unknowns = owner_.size(), m = external_.size(), entries = entries_.size();
    const Elimination& elimination = *analysed.elimination;
    // A's entries lane by lane: one on the diagonal less the block's value,
    // or the block's value negated.
    lanes.vr.assign(entries * L, 0.0);
    lanes.vi.assign(entries * L, 0.0);
    lanes.br.assign(unknowns * m * L, 0.0);
    lanes.bi.assign(unknowns * m * L, 0.0);
    for (std::size_t e = 0; e < entries; ++e) {
        const Entry& entry = entries_[e].entry;
        for (std::size_t w = 0; w < L; ++w) {
            double vr = 1.0, vi = 0.0;
            if (entry.kind == Entry::Kind::Block) {
                const double sr = lanes.s.re()[entry_block_[e] * L + w], si = lanes.s.im()[entry_block_[e] * L + w];
                const Complex v = entry.diagonal ? Complex(1.0, 0.0) - Complex(sr, si) : -Complex(sr, si);
                vr = v.real();
                vi = v.imag();
            }
            lanes.vr[e * L + w] = vr;
            lanes.vi[e * L + w] = vi;
        }
    }
    for (const auto& [at, from] : analysed.rhs)
        for (std::size_t w = 0; w < L; ++w) {
            lanes.br[at * L + w] = lanes.s.re()[from * L + w];
            lanes.bi[at * L + w] = lanes.s.im()[from * L + w];
        }
    lanes.fr.assign(elimination.slots() * L, 0.0);
    lanes.fi.assign(elimination.slots() * L, 0.0);
    for (std::size_t e = 0; e < entries; ++e) {
        const std::size_t slot = elimination.entry_slot(e);
        std::copy_n(lanes.vr.data() + e * L, L, lanes.fr.data() + slot * L);
        std::copy_n(lanes.vi.data() + e * L, L, lanes.fi.data() + slot * L);
    }
    alone |= elimination.factorize_lanes(lanes.fr.data(), lanes.fi.data(), &meter);
    if (meter.stopped()) return halt::stopped;
    lanes.x.resize(lanes.br.size());
    std::copy(lanes.br.begin(), lanes.br.end(), lanes.x.re());
    std::copy(lanes.bi.begin(), lanes.bi.end(), lanes.x.im());
    elimination.solve_lanes_in_order(lanes.fr.data(), lanes.fi.data(), lanes.x.re(), lanes.x.im(), m, &meter);
    // One step of refinement.
    lanes.rr = lanes.br;
    lanes.ri = lanes.bi;
    for (std::size_t e = 0; e < entries; ++e) {
        const double* vr = lanes.vr.data() + e * L;
        const double* vi = lanes.vi.data() + e * L;
        for (std::size_t j = 0; j < m; ++j)
            residual_lanes(lanes.rr.data() + (analysed.entry_row[e] * m + j) * L,
                           lanes.ri.data() + (analysed.entry_row[e] * m + j) * L, vr, vi,
                           lanes.x.re() + (analysed.entry_column[e] * m + j) * L,
                           lanes.x.im() + (analysed.entry_column[e] * m + j) * L);
    }
    if (meter.add(entries * m * L)) return halt::stopped;
    elimination.solve_lanes_in_order(lanes.fr.data(), lanes.fi.data(), lanes.rr.data(), lanes.ri.data(), m, &meter);
    if (meter.stopped()) return halt::stopped;
    for (std::size_t i = 0; i < lanes.x.size(); ++i) {
        lanes.x.re()[i] += lanes.rr[i];
        lanes.x.im()[i] += lanes.ri[i];
    }
    return write_lanes(values, ws, out, L, lanes, meter, alone, lanes.x.re(), lanes.x.im(),
                       [&](std::size_t f) { return LaneRow{analysed.external_internal[f] * m, 0, m}; });
}

halt::Outcome<void> Circuit::solve_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                         std::span<Complex> out, std::size_t L, Lanes& lanes,
                                         halt::LocalMeter& meter) const {
    const std::size_t count = ws.size();
    TAV_ASSERT(count <= L && (L == Elimination::lanes || L == wide_lanes), "a block of lanes");
    const std::uint32_t lanes_in = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
    if (meter.ask()) return halt::stopped;
    std::uint32_t alone = evaluate_lanes(values, ws, L, lanes);  // lanes to solve one by one
    const std::size_t reference = match_lane_patterns(count, L, lanes_in, lanes, alone);
    if (meter.add(block_offsets_.back() * L)) return halt::stopped;
    const auto nowhere = [](std::size_t) { return LaneRow{no_row, 0, 0}; };
    if (reference == count) return write_lanes(values, ws, out, L, lanes, meter, alone, nullptr, nullptr, nowhere);
    // Only the elimination reads the analyses (made on first use when the
    // circuit always runs feed-forward).
    const Analysis* analysed = nullptr;
    if (!lanes.schedule->forward) {
        TAV_TRY(made, analysis(&meter));
        analysed = *made;
    }
    if (!lanes.schedule->forward && !analysed->elimination)
        return write_lanes(values, ws, out, L, lanes, meter, lanes_in, nullptr, nullptr, nowhere);
    if (lanes.schedule->forward) return solve_lanes_forward(values, ws, out, L, lanes, meter, alone);
    // Wide lanes whose waves run round a loop: the elimination takes them in
    // narrow blocks (whose schedule then stays narrow).
    if (L != Elimination::lanes) return solve_lanes_in_narrow_blocks(values, ws, out, lanes, meter);
    return solve_lanes_by_elimination(values, ws, out, lanes, meter, alone, *analysed);
}

error::Result<std::vector<SMatrix>> Circuit::blocks(std::span<const double> values, units::Wavelength wl) const {
    std::vector<Complex> flat;
    TAV_TRY_VOID(halt::unstopped(fill_blocks(values, wl, flat)));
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
    TAV_TRY(solved_system, solved(values, wl));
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
        TAV_TRY(ds, adjoint::derivatives(comp, slice, wl, instances[k].name));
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
    TAV_TRY(j, jacobian(values, wl));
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
