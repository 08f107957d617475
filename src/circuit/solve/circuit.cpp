// src/circuit/solve/circuit.cpp — compiling a netlist into one sparse system per wavelength, and solving it.
#include "circuit/solve/circuit.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include <metis.h>

#include "backend/library_lu.hpp"
#include "checked/apart.hpp"
#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "circuit/components/closed_form.hpp"
#include "circuit/solve/internal.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace circuit::netlist {

// Works on a copy: `Circuit::compile` copies the netlist and the compiled circuit keeps that copy,
// so this netlist stays as it was and can be compiled again.
error::Result<solve::Circuit> Netlist::compile() const { return solve::Circuit::compile(*this); }

}  // namespace circuit::netlist

namespace circuit::solve {

namespace {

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
    // The graph in compressed rows: the neighbours of vertex v are `neighbours[starts[v]]` up to,
    // not including, `neighbours[starts[v + 1]]`. The path 0–1–2 gives starts {0, 1, 3, 4} and
    // neighbours {1, 0, 2, 1}. METIS writes the order to `perm` (perm[i] is the vertex in place i)
    // and its inverse to `iperm`.
    std::vector<idx_t> starts, neighbours, perm, iperm;
    // Set by the thread that runs METIS, and read by the caller only once that thread has finished
    // its work.
    bool ok = false;
};

// METIS's nested dissection of the symmetric pattern (fixed seed): the
// order, an empty one when it fails, or stopped once the meter says stop. The
// library hears no stop, so it runs apart (`checked::run_apart`) while the
// meter asks as it counts; a stopped caller leaves it to finish
// and free its work alone.
halt::Outcome<std::vector<std::uint32_t>> dissection(std::size_t n,
                                                     std::span<const std::pair<std::size_t, std::size_t>> pattern,
                                                     halt::LocalMeter* meter) {
    using Order = std::vector<std::uint32_t>;
    // Keeps the vertex numbers small enough for the casts to `idx_t` below. An empty order tells
    // the caller to go on without a dissection, which is not an error.
    if (n == 0 || n >= (std::size_t{1} << 30)) return Order{};
    // Shared with the job below, which keeps a copy of the pointer. A stopped caller can then
    // return while METIS still reads and writes these vectors; whichever of the two ends last
    // frees them.
    auto job = std::make_shared<Dissection>();
    {
        // METIS wants an undirected graph without self-loops, so diagonal entries are dropped and
        // each other entry is recorded at both of its ends. The inner scope frees these lists
        // before the dissection starts.
        std::vector<std::vector<idx_t>> graph(n);
        for (const auto& [r, c] : pattern)
            if (r != c) {
                graph[r].push_back(static_cast<idx_t>(c));
                graph[c].push_back(static_cast<idx_t>(r));
            }
        job->starts.push_back(0);
        for (auto& g : graph) {
            std::sort(g.begin(), g.end());
            // A pattern holding both (r, c) and (c, r) has put each neighbour in twice.
            g.erase(std::unique(g.begin(), g.end()), g.end());
            job->neighbours.insert(job->neighbours.end(), g.begin(), g.end());
            // Tested before the size is cast for `starts`, so an edge count that `idx_t` can't
            // hold ends in an empty order and not in a wrapped index.
            if (job->neighbours.size() >= static_cast<std::size_t>(std::numeric_limits<idx_t>::max())) return Order{};
            job->starts.push_back(static_cast<idx_t>(job->neighbours.size()));
        }
    }
    job->count = static_cast<idx_t>(n);
    job->perm.resize(n);
    job->iperm.resize(n);
    const halt::Outcome<void> apart = checked::run_apart(
        [job]() noexcept {
            // Counted by the job and not by its caller, so a dissection whose caller has been
            // stopped still counts until METIS returns.
            ++dissecting;
            if (const auto hook = dissection_hook.load()) hook();
            idx_t options[METIS_NOPTIONS];
            METIS_SetDefaultOptions(options);
            // With a fixed seed the same pattern gets the same order, so compiling a circuit again
            // doesn't change its elimination through METIS's random choices.
            options[METIS_OPTION_SEED] = 1;
            job->ok = METIS_NodeND(&job->count, job->starts.data(), job->neighbours.data(), nullptr, options,
                                   job->perm.data(), job->iperm.data()) == METIS_OK;
            --dissecting;
        },
        [&] { return meter != nullptr && meter->ask(); }, dissection_question);
    // Returns before touching `job`: the thread left behind may still be writing to it.
    if (apart.stopped()) return halt::stopped;
    if (!job->ok) return Order{};
    return Order(job->perm.begin(), job->perm.end());
}

}  // namespace

// An absent byte count passes, since there is nothing to compare. The shifts by 20 turn bytes into
// MB for the message: 3221225472 bytes are shown as 3072 MB.
error::Result<void> pivoting_fits(std::optional<std::uint64_t> bytes, std::size_t ports, std::uint64_t machine) {
    if (!bytes || checked::fits(*bytes, machine)) return {};
    return error::invalid("circuit", text::fmt("needs about {} MB to factorize its system of {} ports with pivoting, "
                                               "more than the machine's {} MB",
                                               *bytes >> 20, ports, machine >> 20));
}

std::size_t dissections_running() { return dissecting.load(); }

// Applies to dissections that reach their first step after this call; a null pointer takes the
// hook away again.
void set_dissection_hook(void (*hook)()) { dissection_hook.store(hook); }

namespace {

error::Error netlist_error(netlist::NetlistError e) { return error::Error(error::Netlist{std::move(e)}); }

// The callers put this text inside a "circuit" error of their own. Taking only the reason of an
// invalid value leaves out the heading that error would add; other kinds of error have no such
// part and give their whole text.
std::string reason_of(const error::Error& e) {
    if (const auto* v = e.as<error::InvalidValue>()) return v->reason;
    return e.to_text();
}

}  // namespace

std::string Entry::debug() const {
    if (kind == Kind::One) return "One";
    return "Block { instance: " + std::to_string(instance) + ", q: " + std::to_string(q) + ", p: " + std::to_string(p) +
           ", diagonal: " + (diagonal ? "true" : "false") + " }";
}

// ---- factors --------------------------------------------------------------------

error::Result<void> Factors::solve_internal(std::vector<Complex>& x, std::size_t m, bool transpose) const {
    // Solves in place. `x` holds one row per unknown in internal order, with the m right-hand
    // sides side by side: x[i·m + j]. The compiled elimination works on that layout directly,
    // while the pivoting backend needs it rearranged both ways.
    if (n_ == 0 || m == 0) return {};
    if (eliminated_) {
        analysis_->elimination->solve_in_order(values_, x, m, transpose);
        return {};
    }
    TAV_ASSERT(pivoted_ != nullptr, "a circuit factorization exists");
    // Every right-hand side in one call, column after column in the global
    // port order.
    std::vector<Complex> columns(n_ * m);
    // The backend factorized the matrix in global port order, so rows are renumbered as the layout
    // turns from rows to columns. With n = 3, m = 2 and original[1] = 2, x[3] (row 1, side 1)
    // moves to columns[1·3 + 2] = columns[5].
    const auto& original = analysis_->original_of;
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < m; ++j) columns[j * n_ + original[i]] = x[i * m + j];
    // On failure this returns before anything is copied back, so `x` still holds its right-hand
    // sides; `solve` relies on that.
    TAV_TRY_VOID(pivoted_->solve_columns(columns, m, transpose));
    for (std::size_t i = 0; i < n_; ++i)
        for (std::size_t j = 0; j < m; ++j) x[i * m + j] = columns[j * n_ + original[i]];
    return {};
}

// The same solve for callers who count in global port order: permute in, solve, permute out.
// `work_` is scratch space changed by a const method, so one `Factors` must not be used by two
// threads at once.
error::Result<void> Factors::solve(std::vector<Complex>& x, std::size_t m, bool transpose) const {
    if (n_ == 0 || m == 0) return {};
    work_.resize(x.size());
    const auto& internal = analysis_->internal_of;
    for (std::size_t g = 0; g < n_; ++g)
        for (std::size_t j = 0; j < m; ++j) work_[internal[g] * m + j] = x[g * m + j];
    // The buffer is moved out for the solve and handed back at the end, so repeated solves reuse
    // its memory.
    std::vector<Complex> y(std::move(work_));
    auto r = solve_internal(y, m, transpose);
    for (std::size_t g = 0; g < n_; ++g)
        for (std::size_t j = 0; j < m; ++j) x[g * m + j] = y[internal[g] * m + j];
    work_ = std::move(y);
    // Returned only after the copy back. When the solve fails, `y` still holds the permuted
    // right-hand sides, so `x` gets back the values it came with.
    return r;
}

// ---- compile ----------------------------------------------------------------------

error::Result<Circuit> Circuit::compile(const netlist::Netlist& nl, Factorizer factorizer) {
    // An empty ask never says stop, so the outcome can only be a circuit or an error, and
    // `unstopped` turns it into a plain result.
    return halt::unstopped(compile_until(netlist::Netlist(nl), factorizer, {}));
}

// The steps build on each other and can't be reordered: numbering gives the offsets that linking
// and the block tables use, linking gives the partners and external ports that the entries come
// from, and the solve plan reads the entries. Only the last step can weigh the cost of a
// wavelength, because it needs the plan.
halt::Outcome<Circuit> Circuit::compile_until(netlist::Netlist&& source, Factorizer factorizer,
                                              const halt::Ask& until) {
    halt::LocalMeter meter(until, units_per_question);
    // Only the first problem is reported. The later steps index ports through the resolved
    // connections without checking them again, so a netlist with problems must not get past this
    // line.
    if (auto problems = source.problems(); !problems.empty())
        return error::fail(netlist_error(std::move(problems.front())));
    Circuit c;
    // A stopped compile leaves what it holds to be freed after its caller
    // has the answer.
    const auto give_up = [&] {
        // Moves out both holders of the netlist, as a stop may come before or after `source` has
        // been moved into the circuit.
        reclaim::release_later([&]() noexcept { return std::pair(std::move(c), std::move(source)); });
        return halt::Outcome<Circuit>(halt::stopped);
    };
    // A step's error is the compile's; its stop gives up.
    const auto ends = [&](halt::Outcome<void>& step) -> std::optional<halt::Outcome<Circuit>> {
        // Gives nothing when the step succeeded; otherwise the outcome that `compile_until` must
        // return at once.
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
    // Must be set before the plan, because `analyse` reads it to decide whether to look for a
    // compiled elimination.
    c.factorizer_ = factorizer;
    if (auto step = c.plan_solves(std::move(possible), meter); auto end = ends(step)) return std::move(*end);
    c.choose_lanes();
    // Taken last, when each step has filled its tables.
    c.fixed_bytes_ = c.own_bytes();
    return c;
}

// Gives every port of every instance one global number, instance after instance, and every
// S-matrix value a place in one flat array. Two instances with 2 and 3 ports give offsets_ {0, 2}
// and block_offsets_ {0, 4, 13}, and global port 3 has the owner (1, 1).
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
        // A block takes the square of its port count, so both the square and the running total are
        // checked for overflow before they serve as offsets.
        const auto sq = checked::mul(ports.size(), ports.size());
        const auto next = sq ? checked::add(block_values, *sq) : std::nullopt;
        if (!next) return error::invalid("circuit", "can't assemble its system: too many ports");
        block_values = *next;
        const auto params = inst.component->parameters();
        for (std::size_t i = 0; i < params.size(); ++i) {
            Parameter p = params[i];
            // The instance name keeps equal parameters apart: `length` of instance `a` becomes
            // `a.length`. The default is the value set in the netlist and not the component's own,
            // so solving with `defaults()` gives the circuit as it was described.
            p.name = inst.name + "." + params[i].name;
            p.default_value = inst.values[i];
            parameters_.push_back(std::move(p));
        }
        values_.insert(values_.end(), inst.values.begin(), inst.values.end());
    }
    // A closing offset past the last block, so the size of block k is block_offsets_[k + 1] −
    // block_offsets_[k] for the last instance too.
    block_offsets_.push_back(block_values);
    return {};
}

// Returns one flag per block value for the loop test in `plan_solves`, and fills `steady_` and
// `varying_` on the way. Needs the closed `block_offsets_` from `number_ports`.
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
        // An instance that ignores the wavelength adds nothing to `varying_`: its whole block
        // stays the same across a sweep as long as its parameters do.
        steady_.push_back(instances[k].component->ignores_wavelength());
        if (steady_.back()) continue;
        for (std::size_t v = block_offsets_[k]; v < block_offsets_[k + 1] && v < UINT32_MAX; ++v)
            if (possible[v]) varying_.push_back(static_cast<std::uint32_t>(v));
    }
    return possible;
}

// Turns (instance, local port) pairs into global numbers. With offsets {0, 2}, a connection of (0,
// 1) to (1, 0) makes global ports 1 and 2 each other's partner. Ports without a connection keep an
// empty partner, which `place_entries` tests for.
void Circuit::link_ports() {
    const netlist::Netlist& nl = netlist_;
    partner_.assign(owner_.size(), std::nullopt);
    for (const auto& [ra, rb] : nl.resolved_connections()) {
        const std::size_t ga = offsets_[ra.first] + ra.second, gb = offsets_[rb.first] + rb.second;
        partner_[ga] = gb;
        partner_[gb] = ga;
    }
    // The order of the netlist's external list becomes the order of the circuit's ports, and so of
    // the rows and columns of its S-matrix. Each port takes the outer name but the mode of the
    // inner port it exposes.
    for (std::size_t e = 0; e < nl.external().size(); ++e) {
        const auto [k, q] = nl.resolved_external()[e];
        external_.push_back(offsets_[k] + q);
        ports_.push_back(Port{nl.external()[e].first, nl.port_of(k, q).mode});
    }
}

// Lays out the matrix A of A·x = b, whose unknowns x are the waves leaving each port. The wave
// leaving g enters its partner h, port p of instance k, and adds S_k(q, p) to the wave leaving
// each port q of k; moved to the left side, this puts −S_k(q, p) in column g. With two 2-port
// instances and ports 1 and 2 joined, column 1 holds a one in row 1 and block values in rows 2 and
// 3.
halt::Outcome<void> Circuit::place_entries(halt::LocalMeter& meter) {
    const auto& instances = netlist_.instances();
    const std::size_t p_count = owner_.size();
    for (std::size_t g = 0; g < p_count; ++g) {
        if (meter.add(16)) return halt::stopped;
        // A wave leaving a port without a partner enters no other instance, so its column holds
        // just the one on the diagonal.
        if (!partner_[g]) {
            entries_.push_back(Placed{g, g, Entry{}});
            continue;
        }
        const std::size_t h = *partner_[g];
        const auto [k, p] = owner_[h];
        const std::size_t nk = instances[k].component->ports().size();
        const std::size_t off = offsets_[k];
        // When g belongs to the instance its own wave enters, the loop below already places an
        // entry at (g, g), marked as diagonal, and `eliminate` adds the one to it. Placing another
        // here would give the matrix the same position twice.
        if (g < off || g >= off + nk) entries_.push_back(Placed{g, g, Entry{}});
        for (std::size_t q = 0; q < nk; ++q)
            entries_.push_back(Placed{off + q, g, Entry{Entry::Kind::Block, k, q, p, off + q == g}});
    }
    // Every solve holds a few P × E matrices per thread.
    if (const auto work = checked::mul(p_count, external_.size()); !work || *work > (std::size_t{1} << 24))
        return error::invalid("circuit", text::fmt("can't assemble its system: {} ports with {} external ones need "
                                                   "more memory per wavelength than a solve may take",
                                                   p_count, external_.size()));
    // For each entry, the place of its S-matrix value in the flat block array, row by row: a
    // 3-port instance whose block starts at 4 has its value (q, p) = (2, 1) at 4 + 2·3 + 1 = 11.
    // Entries that are a plain one get 0, which `eliminate` never reads.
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

// Chooses between the two ways to solve. A positive `forward_work_` marks a feed-forward circuit;
// it can't come out as 0 there, since a circuit with ports has at least one block value.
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
    // Reached by circuits with a possible loop, and by those without ports or without external
    // ports. Their analysis is made now, so its errors are errors of the compile.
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
    // Feed-forward circuits have no analysis yet, so they count no elimination slots.
    const std::size_t slots = an != nullptr && an->elimination ? an->elimination->slots() : 0;
    // Bytes for one wavelength, at 16 per complex value. 1000 ports, 4 external ports, 5000
    // entries, 4000 block values and no slots make 16 · (12000 + 5000 + 4000) = 336000.
    const std::size_t lane = 16 * (3 * p_count * external_.size() + slots + entries_.size() + block_values);
    // All lanes together may take 2²⁶ bytes (64 MiB). The wide form below gets a much tighter
    // limit of 2²¹ bytes (2 MiB) and counts only the blocks and one ports-by-externals matrix.
    lanes_ = lane <= (std::size_t{1} << 26) / Elimination::lanes;
    wide_ = 16 * (block_values + p_count * external_.size()) * wide_lanes <= (std::size_t{1} << 21);
    // A wavelength this costly is worth a task of its own.
    if (wavelength_work() > (std::size_t{1} << 20)) lanes_ = false;
}

// The symbolic analyses of the pattern: the pivoting backend's, and the
// compiled elimination's order.
halt::Outcome<std::shared_ptr<const Analysis>> Circuit::analyse(halt::LocalMeter* meter) const {
    // Without a meter nothing is counted and the analysis can't be stopped.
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
        // Counting one place ahead makes the running sum give the starts directly: columns with 1,
        // 3 and 1 entries end as {0, 1, 4, 5}.
        for (const auto& e : entries_) ++analysis->column_starts[e.column + 1];
        for (std::size_t j = 0; j < p_count; ++j) analysis->column_starts[j + 1] += analysis->column_starts[j];
        std::vector<std::size_t> by_column(nnz);
        {
            // The next free place of each column, a copy because `column_starts` itself must stay
            // as it is.
            std::vector<std::size_t> next(analysis->column_starts.begin(), analysis->column_starts.end() - 1);
            for (std::size_t i = 0; i < nnz; ++i) by_column[next[entries_[i].column]++] = i;
        }
        for (std::size_t j = 0; j < p_count; ++j)
            std::sort(by_column.begin() + analysis->column_starts[j],
                      by_column.begin() + analysis->column_starts[j + 1],
                      [&](std::size_t a, std::size_t b) { return entries_[a].row < entries_[b].row; });
        analysis->row_indices.resize(nnz);
        // The inverse of `by_column`: where entry i lies in the column-sorted arrays. `eliminate`
        // uses it to scatter each wavelength's values without sorting again.
        analysis->entry_position.resize(nnz);
        for (std::size_t i = 0; i < nnz; ++i) {
            analysis->row_indices[i] = entries_[by_column[i]].row;
            analysis->entry_position[by_column[i]] = i;
        }
        if (halted(8 * nnz)) return halt::stopped;
        // No wavelength's values exist at this point, so the pattern is analysed with a one in
        // every place.
        const std::vector<Complex> ones(nnz, Complex(1.0, 0.0));
        auto matrix = backend::Matrix::make(p_count, analysis->column_starts, analysis->row_indices, ones, false);
        if (!matrix) return error::invalid("circuit", "can't assemble its system: " + reason_of(matrix.error()));
        auto pivoted = backend::LibraryLu().analyse(*matrix);
        if (!pivoted) return error::invalid("circuit", "can't analyse its system: " + reason_of(pivoted.error()));
        // The analysis can fail in two ways, with an error or with an empty result, and each is an
        // error here because the pivoting path has to exist for every circuit with ports.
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
        // With another factorizer `elimination` stays empty, and `eliminate` then always takes the
        // pivoting backend.
        if (factorizer_ == Factorizer::Compiled) {
            // Minimum degree, at once when it fills little (chains, small
            // circuits); otherwise large circuits also try nested dissection
            // and minimum degree only while it might do better, and the order
            // whose factorization and solves cost less wins.
            // Each ordering counts its work in the meter; the nested
            // dissection (the graph library's, which hears no stop) runs on
            // a thread of its own while this one asks.
            const auto stopping = [&] { return meter != nullptr && meter->stopped(); };
            // The limit for the first try on a large circuit: 1000 ports allow 64000 updates,
            // unless `max_updates` is lower. Circuits below `dissect_from` get the full limit at
            // once, so a second try would gain them nothing.
            const std::size_t light = std::min(max_updates, 64 * p_count);
            analysis->elimination =
                Elimination::analyse(p_count, pattern, p_count >= dissect_from ? light : max_updates, {}, meter);
            if (stopping()) return halt::stopped;
            std::optional<Elimination> dissected;
            if (!analysis->elimination && p_count >= dissect_from) {
                if (meter != nullptr && meter->ask()) return halt::stopped;
                TAV_TRY(order, dissection(p_count, pattern, meter));
                if (!order->empty()) {
                    if (halted(16 * nnz)) return halt::stopped;
                    dissected = Elimination::analyse(p_count, pattern, max_updates, *order, meter);
                    if (stopping()) return halt::stopped;
                }
                // With a dissected order in hand, minimum degree may use up to twice its updates
                // before it is dropped: 3 million updates give a bound of 6 million, or
                // `max_updates` if that is less. Some excess is allowed because fewer slots can
                // still make its total cost lower.
                const std::size_t bound = dissected ? std::min(max_updates, 2 * dissected->updates()) : max_updates;
                analysis->elimination = Elimination::analyse(p_count, pattern, bound, {}, meter);
                if (stopping()) return halt::stopped;
            }
            const std::size_t m = external_.size();
            // Updates stand for the factorization, and slots times right-hand sides for the
            // solves. 100000 updates and 20000 slots with m = 2 cost 100000 + 4 · 20000 · 2 =
            // 260000. On a tie minimum degree is kept.
            const auto cost = [&](const Elimination& el) { return el.updates() + 4 * el.slots() * m; };
            if (dissected && (!analysis->elimination || cost(*dissected) < cost(*analysis->elimination)))
                analysis->elimination = std::move(dissected);
        }
    }
    // Two inverse permutations between global port numbers and elimination steps. Without an
    // elimination both are the identity, so the code that uses them needs no separate case.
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
    // Where b comes from: a unit wave entering external port e, which is port p of instance k,
    // sends S_k(q, p) out of each port q of k. Each pair is (place in b, place in the blocks). For
    // a 2-port instance at offset 2 with its block at 4, p = 1, e = 0, m = 2 and no reordering,
    // the pairs are (4, 5) and (6, 7).
    for (std::size_t e = 0; e < external_.size(); ++e) {
        const auto [k, p] = owner_[external_[e]];
        const std::size_t nk = instances[k].component->ports().size();
        for (std::size_t q = 0; q < nk; ++q)
            analysis->rhs.emplace_back(analysis->internal_of[offsets_[k] + q] * external_.size() + e,
                                       block_offsets_[k] + q * nk + p);
    }
    return std::shared_ptr<const Analysis>(std::move(analysis));
}

// The pointer is borrowed: `symbolic_` owns the analysis, and `eliminate` stores the pointer in
// the `Factors` it fills, so the analysis must outlive them.
halt::Outcome<const Analysis*> Circuit::analysis(halt::LocalMeter* meter) const {
    // Made at compile time, or by the first of the tasks that ask (the
    // others wait for it, and make it themselves when its maker was
    // stopped); once made, read without the lock.
    if (const Analysis* an = symbolic_->made.load(std::memory_order_acquire)) return an;
    std::lock_guard<std::mutex> lock(symbolic_->mutex);
    if (!symbolic_->analysis) {
        // Asked only after the lock is held and the analysis is still absent, so a caller who
        // finds it made gets it even if a stop has come.
        if (meter != nullptr && meter->ask()) return halt::stopped;
        TAV_TRY(made, analyse(meter));
        symbolic_->set(std::move(*made));
    }
    return symbolic_->analysis.get();
}

// Makes ahead of time the analysis that a feed-forward circuit has put off, so that a later solve
// which needs it doesn't pay for it. Does nothing more once the analysis exists.
halt::Outcome<void> Circuit::analyse_now(const halt::Ask& until) const {
    halt::LocalMeter meter(until, units_per_question);
    TAV_TRY_VOID(analysis(&meter));
    return {};
}

// ---- solving ------------------------------------------------------------------------

error::Result<void> Circuit::check_count(std::span<const double> values) const {
    // Has to pass before `fill_blocks`, which cuts `values` into one slice per instance without
    // checking its length.
    if (values.size() != parameters_.size())
        return error::invalid("circuit",
                              text::fmt("has {} parameters, got {} values", parameters_.size(), values.size()));
    return {};
}

// Evaluates every instance at one wavelength and writes its S-matrix, row by row, into its own
// stretch of `blocks`. The first instance that fails ends the call with an error that carries its
// name, and the blocks after it keep whatever they held.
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
        // Such a component writes straight into the shared array and needs no matrix of its own.
        if (comp.fills_in_place()) {
            if (auto r = comp.s_matrix_into(slice, wl, out); !r)
                return error::fail(in_instance(std::move(r.error()), instances[k].name));
            continue;
        }
        auto s = comp.s_matrix(slice, wl);
        if (!s) return error::fail(in_instance(std::move(s.error()), instances[k].name));
        // The stretch was sized from the port count at compile time. Both the stated size and the
        // number of values are checked, because copying a larger matrix would run into the next
        // instance's block.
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

// Looks for the most telling cause first: a bad value in an instance's own matrix, then the wave
// the caller saw overflow, then the first bad wave in the solution. Expects `w.blocks` and `w.x`
// to belong to this same wavelength.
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
    // `w.x` lies in internal order, so the lookup goes through `internal_of` while the search
    // itself follows the global port order.
    for (std::size_t g = 0; g < owner_.size(); ++g)
        for (std::size_t e = 0; e < m; ++e)
            if (const Complex v = w.x[an.internal_of[g] * m + e]; !finite(v))
                return error::Error::invalid("circuit", reason + "; or its values overflow: " + wave(g, e, v));
    return singular(wl);
}

// The path without a meter: check the count, evaluate the blocks, then eliminate. `w` and `lu` are
// overwritten, so a caller may pass the same ones for wavelength after wavelength.
error::Result<void> Circuit::run(std::span<const double> values, units::Wavelength wl, Work& w, Factors& lu) const {
    TAV_TRY_VOID(check_count(values));
    TAV_TRY_VOID(halt::unstopped(fill_blocks(values, wl, w.blocks)));
    return halt::unstopped(eliminate(wl, w, lu, nullptr));
}

// Assembles the matrix from `w.blocks`, factorizes it, solves for all external ports at once and
// refines the result. `w.blocks` must already hold this wavelength's values. On success `w.x` has
// the outgoing waves in internal order and `lu` the factors that gave them.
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
        // A diagonal block entry belongs to a port whose wave returns to its own instance and
        // comes out of it again, so it carries the one as well: s = 0.2 gives 0.8 there and −0.2
        // elsewhere.
        w.values[e] = en.diagonal ? Complex(1.0, 0.0) - s : -s;
    }
    // `lu` may come from an earlier wavelength, so its state is reset before either path fills it.
    lu.n_ = n;
    lu.analysis_ = &an;
    lu.eliminated_ = false;
    lu.pivoted_.reset();
    const auto halted = [&] { return meter != nullptr && meter->stopped(); };
    if (n > 0) {
        if (an.elimination) {
            const Elimination& el = *an.elimination;
            // Cleared in full, because there may be slots that no entry fills and they would
            // otherwise keep the last factorization's numbers.
            lu.values_.assign(el.slots(), Complex(0.0, 0.0));
            for (std::size_t e = 0; e < nnz; ++e) lu.values_[el.entry_slot(e)] = w.values[e];
            // Works on the copy in `lu.values_`. When it gives up, `w.values` is still intact for
            // the pivoting path below and for the refinement.
            lu.eliminated_ = el.factorize(lu.values_, meter);
            // Tested before the fallback, so that a stopped factorization doesn't go on to
            // pivoting.
            if (halted()) return halt::stopped;
        }
        if (!lu.eliminated_) {
            if (meter != nullptr && meter->ask()) return halt::stopped;
            // Refused before anything is allocated when it cannot fit.
            TAV_TRY_VOID(pivoting_fits(an.pivoted_bytes, n, checked::physical_memory()));
            // The backend takes the values in its column-sorted order, matching `column_starts`
            // and `row_indices`.
            std::vector<Complex> csc(nnz);
            for (std::size_t e = 0; e < nnz; ++e) csc[an.entry_position[e]] = w.values[e];
            auto matrix = backend::Matrix::make(n, an.column_starts, an.row_indices, csc, false);
            if (!matrix) return error::invalid("circuit", "can't assemble its system: " + reason_of(matrix.error()));
            // The backend asks the caller's stop between its phases.
            const halt::Ask* until = meter != nullptr ? &meter->asker() : nullptr;
            using Factored = halt::Outcome<std::unique_ptr<backend::Factorization>>;
            auto f = until == nullptr ? Factored(an.pivoted->factorize(*matrix))
                                    : an.pivoted->factorize_until(*matrix, [until] { return (*until)(); });
            // Whatever reason the backend gives, the caller is told that the system is singular at
            // this wavelength.
            if (f.failed()) return error::fail(singular(wl));
            if (f.stopped()) {
                // The backend put its question to the asker directly, so the meter asks once more
                // to learn of the stop itself.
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
    // The solve overwrites its argument, and b is needed again for the residual.
    w.x = w.b;
    // Uses whichever factors were made above; the first solve and the refinement both go through
    // it.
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
    // Forms r = b − A·x, solves A·d = r with the same factors and adds d to x. For a single
    // unknown with A = 0.5, b = 1 and a computed x = 2.02, r is −0.01, d is −0.02 and x becomes 2.
    // The product is written out in real and imaginary parts because this is the innermost loop.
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
    // Only the rows of external ports are tested, as they alone make up the circuit's S-matrix; a
    // wave inside the circuit that isn't finite causes no error by itself.
    for (std::size_t f = 0; f < m; ++f)
        for (std::size_t e = 0; e < m; ++e)
            if (!finite(w.x[an.external_internal[f] * m + e])) return error::fail(not_finite(wl, w, an, overflow));
    return {};
}

// Keeps everything one solve produced: the factors, the matrix entries by global port number, the
// S-matrix and all the waves.
error::Result<SolvedSystem> Circuit::solved(std::span<const double> values, units::Wavelength wl) const {
    Work w;
    SolvedSystem out;
    TAV_TRY_VOID(run(values, wl, w, out.lu));
    const Analysis& an = *out.lu.analysis_;
    const std::size_t m = external_.size();
    out.triplets.reserve(entries_.size());
    for (std::size_t e = 0; e < entries_.size(); ++e)
        out.triplets.push_back({{entries_[e].row, entries_[e].column}, w.values[e]});
    // S(f, e) is the wave leaving external port f when a unit wave enters external port e, so it
    // is read straight from the rows of the external ports.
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

// ---- the component ------------------------------------------------------------------

Provenance Circuit::provenance() const {
    // Takes the lowest fidelity in enum order: a circuit of Compact and Measured parts reports
    // Compact. One without instances reports Analytic. Error and validity range are left absent
    // whatever the instances state.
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

// One instance that isn't reciprocal settles it; a circuit without instances counts as reciprocal.
bool Circuit::reciprocal() const {
    for (const auto& inst : netlist_.instances())
        if (!inst.component->reciprocal()) return false;
    return true;
}

// Takes the derivatives from the pair that `jacobian` returns and drops the rest. On success the
// optional always holds a value.
error::Result<std::optional<std::vector<SMatrix>>> Circuit::derivatives(std::span<const double> values,
                                                                        units::Wavelength wl) const {
    TAV_TRY(j, jacobian(values, wl));
    return std::optional<std::vector<SMatrix>>(std::move(j->second));
}

// In the order of `parameters_`, which is the order the solving methods expect their `values` in.
std::vector<double> Circuit::defaults() const {
    std::vector<double> out;
    for (const auto& p : parameters_) out.push_back(p.default_value);
    return out;
}

std::string Circuit::debug() const {
    // Joins the elements with commas; `f` turns each one into text.
    const auto list = [](const auto& v, auto&& f) {
        std::string s = "[";
        for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + f(v[i]);
        return s + "]";
    };
    // The analysis appears below only as its number of unknowns, so printing a feed-forward
    // circuit doesn't set off the analysis it has put off.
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
