// src/circuit/solve/circuit.hpp — a compiled netlist: one sparse system per
// wavelength whose unknowns are the outgoing waves at every instance port.
//
// For instance k with S-matrix S_k the outgoing waves are
// b[offsets[k] + q] = Σ_p S_k[q][p]·a[offsets[k] + p]; a connected port
// receives what its partner sends (a[g] = b[h]) and an external port the
// excitation. Eliminating a leaves A·X = B with one column per external
// port; the external S-matrix is read off X. The pattern of A is fixed at
// compile time and analysed once; every wavelength makes its own numeric
// factorization from the shared analysis.
#pragma once

#include <cstddef>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/direct.hpp"
#include "circuit/component.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "circuit/netlist/netlist.hpp"
#include "circuit/solve/elimination.hpp"

namespace circuit::solve {

// The recipe for one entry of A.
struct Entry {
    enum class Kind { One, Block };
    Kind kind = Kind::One;
    std::size_t instance = 0;  // Block: instance k
    std::size_t q = 0;         // Block: local port of k the row stands for
    std::size_t p = 0;         // Block: local port of k connected to the column's port
    bool diagonal = false;     // Block: row equals column

    std::string debug() const;
};

struct Placed {
    std::size_t row;
    std::size_t column;
    Entry entry;
};

struct Analysis;

// The numeric factors of A at one wavelength: the compiled elimination, or
// the pivoting factorization of the direct-solver backend when the
// elimination's pivots are unsafe.
class Factors {
public:
    // X ← A⁻¹X (or A⁻ᵀX) for a P × m matrix stored by rows, rows in the
    // circuit's global port order.
    error::Result<void> solve(std::vector<Complex>& x, std::size_t m, bool transpose) const;

private:
    friend class Circuit;
    // The same with rows in the analysis's internal order.
    error::Result<void> solve_internal(std::vector<Complex>& x, std::size_t m, bool transpose) const;

    const Analysis* analysis_ = nullptr;
    bool eliminated_ = false;
    std::vector<Complex> values_;
    std::unique_ptr<backend::Factorization> pivoted_;
    std::size_t n_ = 0;
    mutable std::vector<Complex> work_;  // scratch of the solves
};

// The solution of the system at one wavelength.
struct SolvedSystem {
    std::vector<std::pair<std::pair<std::size_t, std::size_t>, Complex>> triplets;  // A, in entries order
    Factors lu;
    std::vector<Complex> solution;  // X, P × E by rows
    SMatrix s;                      // E × E
};

// The shared symbolic analyses of a circuit's pattern. Solves number the
// unknowns internally in elimination order (the global port order when there
// is no compiled elimination).
struct Analysis {
    std::optional<Elimination> elimination;
    std::vector<std::size_t> internal_of;       // global port → internal index
    std::vector<std::size_t> original_of;       // internal index → global port
    std::vector<std::size_t> entry_row;         // entry → internal row
    std::vector<std::size_t> entry_column;      // entry → internal column
    std::vector<backend::Index> column_starts;  // the pattern in compressed columns
    std::vector<backend::Index> row_indices;
    std::vector<std::size_t> entry_position;    // entry → position in compressed columns
    std::shared_ptr<const backend::Analysis> pivoted;
    // The bytes one pivoting factorization holds at its peak (the library's
    // estimate); nothing when it could not be made.
    std::optional<std::uint64_t> pivoted_bytes;
    std::vector<std::size_t> external_internal;  // internal index of each external port
    // Right-hand sides: (internal row · E + external port, index in the flat blocks).
    std::vector<std::pair<std::size_t, std::size_t>> rhs;
};

// The check every pivoting factorization of a system of `ports` unknowns
// passes before it allocates: its estimated peak `bytes` (nothing: not
// known, left to the library) must fit in the machine's `machine` bytes.
error::Result<void> pivoting_fits(std::optional<std::uint64_t> bytes, std::size_t ports, std::uint64_t machine);

// The graph library's nested dissections running now, each on a helper
// thread (the one a stopped analysis left behind included).
std::size_t dissections_running();
// Tests: a function each nested dissection's thread calls before the
// library runs (none by default), to hold it there.
void set_dissection_hook(void (*hook)());

class Circuit final : public Component {
public:
    // The order in which the outgoing waves follow from the inputs when no
    // wave returns to where it came from (defined with the solver).
    struct Schedule;

    // How every wavelength is factorized: the compiled elimination (falling
    // back to the pivoting backend when its pivots are unsafe), or always the
    // pivoting backend (for comparisons).
    enum class Factorizer { Compiled, Pivoted };

    // Compiles a complete netlist (every port connected or exposed).
    static error::Result<Circuit> compile(const netlist::Netlist& netlist,
                                          Factorizer factorizer = Factorizer::Compiled);
    // The same, taking the netlist over instead of copying it, and asking
    // `until` as it works, by amount of work: stopped once it says stop.
    static halt::Outcome<Circuit> compile_until(netlist::Netlist&& netlist, Factorizer factorizer,
                                                const halt::Ask& until);

    error::Result<SolvedSystem> solved(std::span<const double> values, units::Wavelength wavelength) const;
    error::Result<SMatrix> solve(std::span<const double> values, units::Wavelength wavelength) const;
    error::Result<SMatrix> s_matrix_with(std::span<const double> values, units::Wavelength wavelength) const {
        return solve(values, wavelength);
    }
    // Every instance's S-matrix in instance order, or the first error.
    error::Result<std::vector<SMatrix>> blocks(std::span<const double> values, units::Wavelength wavelength) const;
    // The incoming waves at every port for a P × E solution.
    std::vector<Complex> incoming(std::span<const Complex> solution) const;
    // The external S-matrix and its derivative for every circuit parameter.
    error::Result<std::pair<SMatrix, std::vector<SMatrix>>> jacobian(std::span<const double> values,
                                                                     units::Wavelength wavelength) const;

    std::string debug() const override;
    std::string_view kind() const override { return "circuit"; }
    std::span<const Port> ports() const override { return ports_; }
    std::span<const Parameter> parameters() const override { return parameters_; }
    error::Result<SMatrix> s_matrix(std::span<const double> values, units::Wavelength wavelength) const override {
        return solve(values, wavelength);
    }
    halt::Outcome<void> s_matrices(std::span<const double> values, std::span<const units::Wavelength> wavelengths,
                                   std::span<Complex> out, halt::LocalMeter& meter,
                                   bool bypass_caches = false) const override;
    std::size_t wavelengths_per_task() const override;
    // Work units (about one complex multiply-add each) of one wavelength:
    // its feed-forward evaluation when the waves run feed-forward whatever
    // the values, else its elimination, factorization and solves (at least
    // what a feed-forward evaluation takes).
    std::size_t wavelength_work() const;
    std::size_t task_bytes() const override;
    // The bytes one pivoting factorization of the system holds at its peak
    // (the library's estimate): every wavelength's factorization when there
    // is no compiled elimination, the careful path's otherwise. Counted for
    // circuits with loops, whose analyses are made at compile time; 0 for
    // the others, whose pivoting factorizations (rare: values that are not
    // finite) are each checked against the machine's memory as they are
    // made.
    std::size_t pivoted_bytes() const;
    // The memory the symbolic analyses take when they are made on first use
    // (a bound); 0 once they exist.
    std::size_t analysis_bytes() const;
    // The memory the circuit holds, in bytes: its own lists, its netlist
    // (estimated from the instances' ports, parameters and names), the
    // analyses once made and the kept schedule. It grows when an analysis
    // is made on first use.
    std::size_t held_bytes() const;
    // Makes the analyses now if they wait for their first use, asking
    // `until` as it works (stopped once it says stop): the memory checks
    // then count what they hold rather than a bound.
    halt::Outcome<void> analyse_now(const halt::Ask& until) const;
    // The S-matrix at one wavelength, counting the work in `meter` (stopped
    // once it says stop).
    halt::Outcome<SMatrix> solve(std::span<const double> values, units::Wavelength wavelength,
                                 halt::LocalMeter& meter) const;
    Provenance provenance() const override;
    bool reciprocal() const override;
    error::Result<std::optional<std::vector<SMatrix>>> derivatives(std::span<const double> values,
                                                                   units::Wavelength wavelength) const override;
    std::vector<double> defaults() const override;

    // The instance values at compile time, concatenated in instance order.
    const std::vector<double>& values() const { return values_; }
    const netlist::Netlist& netlist() const { return netlist_; }
    const std::vector<std::size_t>& offsets() const { return offsets_; }
    const std::vector<std::size_t>& parameter_offsets() const { return parameter_offsets_; }
    const std::vector<std::size_t>& external() const { return external_; }
    const std::vector<Placed>& entries() const { return entries_; }
    std::size_t port_count() const { return owner_.size(); }

private:
    struct Work;
    Circuit() = default;
    // The steps of `compile_until`, in order, on the netlist taken over.
    // Numbers every instance's ports, parameters and block values (global
    // port order, circuit parameters, the flat blocks' offsets).
    halt::Outcome<void> number_ports(halt::LocalMeter& meter);
    // The block values that may be nonzero in some lane (returned, one flag
    // each), and those that may change with the wavelength (`varying_`).
    std::vector<char> sort_block_values();
    // Each connected port's partner, and each external port's global port.
    void link_ports();
    // The matrix recipe, column by column, and each Block entry's value.
    halt::Outcome<void> place_entries(halt::LocalMeter& meter);
    // The feed-forward schedule when every wavelength runs feed-forward,
    // else the symbolic analyses.
    halt::Outcome<void> plan_solves(std::vector<char> possible, halt::LocalMeter& meter);
    // Whether wavelengths are solved in lanes, and how wide.
    void choose_lanes();
    error::Result<void> check_count(std::span<const double> values) const;
    // Every instance's S-matrix into `blocks`, counting the work in `meter`
    // (when given) as it goes: stopped once it says stop.
    halt::Outcome<void> fill_blocks(std::span<const double> values, units::Wavelength wavelength,
                                    std::vector<Complex>& blocks, halt::LocalMeter* meter = nullptr) const;
    error::Result<void> run(std::span<const double> values, units::Wavelength wavelength, Work& w,
                            Factors& lu) const;
    // The elimination of `run` once w.blocks holds the instances' S-matrices.
    // A wave that is not finite: at global port `port`, for excitation
    // `excitation`.
    struct Wave {
        std::size_t port = 0;
        std::size_t excitation = 0;
        Complex value;
    };
    // `overflow`: the first wave that is not finite when no wave runs round
    // a loop (a solution that is not finite then overflowed; it cannot be a
    // resonance).
    halt::Outcome<void> eliminate(units::Wavelength wavelength, Work& w, Factors& lu, halt::LocalMeter* meter,
                                  const std::optional<Wave>& overflow = std::nullopt) const;
    error::Error singular(units::Wavelength wavelength) const;
    // `singular`, for a solution that holds a value that is not finite,
    // with the first instance block, or the wave where the values overflow
    // (`overflow`, else the first outgoing wave in port order) that is not
    // finite.
    error::Error not_finite(units::Wavelength wavelength, const Work& w, const Analysis& an,
                            const std::optional<Wave>& overflow) const;
    // The symbolic analyses, made on first use by a circuit that runs
    // feed-forward (it needs them only for its derivatives and for values
    // that are not finite), or their error; the maker counts its work in
    // `meter` (when given): stopped once it says stop.
    halt::Outcome<const Analysis*> analysis(halt::LocalMeter* meter = nullptr) const;
    // Makes them: the pivoting backend's, and the compiled elimination's
    // order unless the factorizer is the backend alone. A meter that says
    // stop ends the work stopped.
    halt::Outcome<std::shared_ptr<const Analysis>> analyse(halt::LocalMeter* meter = nullptr) const;
    // The feed-forward schedule for the blocks' pattern of exact zeros
    // (`nonzero`, one flag per block value): false when, for some input, the
    // waves run round a loop.
    bool schedule(std::vector<char> nonzero, Schedule& out) const;
    // The steps of `schedule` (`port_counts`: each instance's ports; `stack`:
    // scratch, left empty). The ports whose outgoing wave some input reaches.
    std::vector<char> reached_ports(const std::vector<char>& nonzero, std::span<const std::size_t> port_counts,
                                    std::vector<std::uint32_t>& stack) const;
    // The reached ports in an order where each follows the waves it takes
    // (appended to `order`); false when some wave runs round a loop.
    bool feed_order(const std::vector<char>& nonzero, std::span<const std::size_t> port_counts,
                    const std::vector<char>& reached, std::vector<std::uint32_t>& stack,
                    std::vector<std::uint32_t>& order) const;
    // The schedule's terms, outputs and excitation ranges for that order.
    void write_terms(std::span<const std::size_t> port_counts, std::vector<std::uint32_t> order,
                     Schedule& out) const;
    // The schedule of a pattern, the last one made when it is the same.
    std::shared_ptr<const Schedule> schedule_for(const std::vector<char>& nonzero) const;
    // The compiled elimination's factor slots and update operations at one
    // wavelength: from the analyses once made (none without the compiled
    // elimination); before, a bound for any order.
    struct Fill {
        std::size_t slots = 0, updates = 0;
    };
    Fill fill() const;
    struct Schedules {
        std::mutex mutex;
        std::shared_ptr<const Schedule> last;
    };
    struct Lanes;
    // The widest block of wavelengths a component evaluates at once.
    static constexpr std::size_t wide_lanes = 32;
    // Solves up to `stride` wavelengths at once (Elimination::lanes, or
    // `wide_lanes` once a block has been evaluated feed-forward), each
    // external S-matrix written straight into `out`; a wavelength that needs
    // the careful path (a component error, unsafe pivots, a non-finite
    // result, another pattern of zeros than the first lane's) is solved
    // alone by `solve`.
    halt::Outcome<void> solve_lanes(std::span<const double> values, std::span<const units::Wavelength> wavelengths,
                                    std::span<Complex> out, std::size_t stride, Lanes& lanes,
                                    halt::LocalMeter& meter) const;
    // The steps of `solve_lanes`. Every lane's blocks into `lanes`; the
    // lanes an instance fails on, to solve alone.
    std::uint32_t evaluate_lanes(std::span<const double> values, std::span<const units::Wavelength> wavelengths,
                                 std::size_t stride, Lanes& lanes) const;
    // The schedule of the first lane's pattern of zeros into `lanes`, with
    // the lanes whose pattern differs added to `alone`; that lane (`count`
    // when every lane is alone).
    std::size_t match_lane_patterns(std::size_t count, std::size_t stride, std::uint32_t lanes_in, Lanes& lanes,
                                    std::uint32_t& alone) const;
    // Writes each lane's external S-matrix into `out` from the solution in
    // `yr`, `yi` (rows placed by `row_of`), then solves the lanes in `alone`
    // and those with a value that is not finite one by one.
    template <class RowOf>
    halt::Outcome<void> write_lanes(std::span<const double> values, std::span<const units::Wavelength> wavelengths,
                                    std::span<Complex> out, std::size_t stride, Lanes& lanes,
                                    halt::LocalMeter& meter, std::uint32_t alone, const double* yr,
                                    const double* yi, const RowOf& row_of) const;
    // A block whose schedule runs feed-forward.
    halt::Outcome<void> solve_lanes_forward(std::span<const double> values,
                                            std::span<const units::Wavelength> wavelengths, std::span<Complex> out,
                                            std::size_t stride, Lanes& lanes, halt::LocalMeter& meter,
                                            std::uint32_t alone) const;
    // A wide block whose waves run round a loop, as narrow blocks.
    halt::Outcome<void> solve_lanes_in_narrow_blocks(std::span<const double> values,
                                                     std::span<const units::Wavelength> wavelengths,
                                                     std::span<Complex> out, Lanes& lanes,
                                                     halt::LocalMeter& meter) const;
    // A narrow block solved by the elimination of `analysed`, with one step
    // of refinement.
    halt::Outcome<void> solve_lanes_by_elimination(std::span<const double> values,
                                                   std::span<const units::Wavelength> wavelengths,
                                                   std::span<Complex> out, Lanes& lanes, halt::LocalMeter& meter,
                                                   std::uint32_t alone, const Analysis& analysed) const;
    // Solves one wavelength into `slot` (E·E values), or keeps its error
    // when it is the first; stopped once the meter says stop.
    halt::Outcome<void> solve_into(std::span<const double> values, units::Wavelength wavelength,
                                   std::span<Complex> slot, std::optional<error::Error>& first,
                                   halt::LocalMeter& meter) const;

    // held_bytes() but the analyses and the schedule: what compile made.
    std::size_t own_bytes() const;

    netlist::Netlist netlist_;
    std::vector<std::size_t> offsets_;
    std::vector<std::size_t> parameter_offsets_;
    std::vector<std::pair<std::size_t, std::size_t>> owner_;
    std::vector<std::optional<std::size_t>> partner_;
    std::vector<std::size_t> external_;
    std::vector<Port> ports_;
    std::vector<Parameter> parameters_;
    std::vector<double> values_;
    std::vector<Placed> entries_;
    Factorizer factorizer_ = Factorizer::Compiled;
    // The analyses, behind a pointer (the circuit moves): made by `compile`,
    // or on first use by a circuit that runs feed-forward.
    struct Deferred {
        std::mutex mutex;
        std::shared_ptr<const Analysis> analysis;
        // `analysis` once made, for readers that need not take the lock.
        std::atomic<const Analysis*> made{nullptr};
        void set(std::shared_ptr<const Analysis> a) {
            analysis = std::move(a);
            made.store(analysis.get(), std::memory_order_release);
        }
    };
    std::shared_ptr<Deferred> symbolic_ = std::make_shared<Deferred>();
    std::vector<std::size_t> block_offsets_;  // start of each instance's n_k² values in a flat buffer
    std::vector<std::size_t> entry_block_;        // Block entry → its value's index in the flat blocks
    std::vector<char> steady_;                    // per instance, whether it ignores the wavelength
    std::vector<std::uint32_t> varying_;          // the block values of the other instances
    // Whether several wavelengths are solved at once in lanes (their
    // buffers are small enough).
    bool lanes_ = false;
    // Whether blocks evaluated feed-forward take wide_lanes wavelengths at
    // once (their buffers are small enough to stay in cache).
    bool wide_ = false;
    // The feed-forward evaluation's work per wavelength when the waves run
    // feed-forward whatever the values (the analyses then wait for their
    // first use); 0 otherwise.
    std::size_t forward_work_ = 0;
    // The schedule shared by the solves (behind a pointer: the circuit moves).
    std::shared_ptr<Schedules> schedules_ = std::make_shared<Schedules>();
    std::size_t fixed_bytes_ = 0;  // own_bytes(), once compiled
};

}  // namespace circuit::solve
