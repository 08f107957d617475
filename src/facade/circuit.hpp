// src/facade/circuit.hpp — circuits from their JSON description.
//
// The description is one JSON object (or an array of its three values in
// order): `instances` (name → settings, in document order, repeats kept),
// `connections` (pairs of "instance.port", optional) and `ports` (external
// name → "instance.port", in document order). Each instance's settings hold
// its `kind`, the settings its builder reads, and numeric parameter values.
#pragma once

#include <complex>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "circuit/component.hpp"
#include "circuit/components/waveguide.hpp"
#include "circuit/solve/circuit.hpp"
#include "error/error.hpp"
#include "facade/spectrum.hpp"
#include "halt/outcome.hpp"
#include "json/value.hpp"
#include "run/stop.hpp"

namespace facade::circuit {

// The document, every list in document order.
struct Data {
    std::vector<std::pair<std::string, json::Value>> instances;
    std::vector<std::pair<std::string, std::string>> connections;
    std::vector<std::pair<std::string, std::string>> ports;

    // Reads the description; the JSON reader's message on failure.
    static std::expected<Data, std::string> read(std::string_view text);
};

struct Kind;

// One instance while it is built: its settings not yet consumed, by name.
struct Settings {
    std::string kind;
    std::string_view name;
    std::map<std::string, json::Value> rest;
    // The row of its kind once `build` found it, and how many of the row's
    // settings its builder has taken.
    const Kind* row = nullptr;
    std::size_t taken = 0;

    // The component of the instance's kind.
    error::Result<::circuit::ComponentPtr> build();
    // The next of the settings its kind's row lists, in the row's order: a
    // builder names its settings by these.
    std::string_view next_key();
    // A number setting (removed); absent when not given.
    error::Result<std::optional<double>> number(std::string_view key);
    // A text setting (removed); absent when not given.
    error::Result<std::optional<std::string>> text(std::string_view key);
    // The guide settings (the row's next four), with the loss (its fifth)
    // when `with_loss`.
    error::Result<::circuit::components::waveguide::Dispersion> guide(bool with_loss);
    // "instance {name:?} ({kind}): {message}", what "netlist".
    error::Error error(std::string_view message) const;
};

// A description compiled for its wavelengths, every check passed: what its
// spectrum needs before any value is computed.
struct Compiled {
    std::shared_ptr<const ::circuit::solve::Circuit> circuit;
    std::vector<units::Wavelength> wavelengths;
    std::size_t values = 0;  // nλ·n·n, n the external ports
};

// Circuits compiled from their descriptions, kept between calls so that a
// description given again is neither read nor compiled again. A kept
// circuit is the one its description compiles to: the analyses it makes on
// first use are those a fresh one would make, so its spectra, errors and
// messages are the same. At most `entries` circuits holding at most `bytes`
// in all (each counted as its description and `Circuit::held_bytes`), the
// least recently used dropped first; the counts are taken again at every
// look-up, since a kept circuit grows when it makes an analysis. Usable
// from any thread. Descriptions that read files (touchstone instances) are
// never kept: the file may change between calls.
class Kept {
public:
    struct Limits {
        std::size_t entries = 16;
        std::size_t bytes = std::size_t{32} << 20;
    };
    Kept();
    explicit Kept(Limits limits) : limits_(limits) {}
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;

    // The circuit kept for exactly this description, or null.
    std::shared_ptr<const ::circuit::solve::Circuit> find(std::string_view description);
    // Keeps the circuit of this description, unless it alone exceeds the
    // bytes (without memory for its record, it is not kept).
    void keep(std::string_view description, std::shared_ptr<const ::circuit::solve::Circuit> circuit);
    // Counts the kept circuits again and drops the least recently used
    // until the limits hold.
    void trim();
    // A call about to need `needed` bytes of the machine's `machine`, with
    // `in_use` (kept or not; none for another engine's call): the other kept
    // circuits are dropped when, counted beside it, the call would not fit.
    void make_room(std::uint64_t needed, std::uint64_t machine, const ::circuit::solve::Circuit* in_use);
    std::size_t size() const;
    // The bytes counted at the last look-up, keep or trim.
    std::size_t bytes() const;

    // The process's own, used by the Python module: never destroyed, and
    // a forked child starts it empty (the parent's circuits may hold locks
    // that threads the child lacks were holding). Its circuits make room
    // for every engine's call (`checked::room_for`).
    static Kept& process();

private:
    struct Entry {
        std::size_t hash = 0;
        std::string description;
        std::shared_ptr<const ::circuit::solve::Circuit> circuit;
    };
    // Under the lock.
    void trim_locked();
    static void before_fork() noexcept;
    static void after_fork_in_parent() noexcept;
    static void after_fork_in_child() noexcept;

    Limits limits_;
    mutable std::mutex mutex_;
    std::list<Entry> entries_;  // most recently used first
    std::size_t bytes_ = 0;
    // A forked child's inherited circuits: never used nor freed.
    std::list<Entry> inherited_;
};

// Reads, builds and compiles the description and checks that its spectrum
// at the wavelengths (µm) fits in memory, asking `stop` as it works, by
// amount of work: stopped once it says stop, or once it has been asked
// `questions` times (a caller that tries the work where it cannot be
// stopped gives up there after that much). With `kept`, a circuit kept for
// the description is taken instead of compiling it, and a circuit compiled
// is kept.
halt::Outcome<Compiled> compile(std::string_view netlist, std::span<const double> wavelengths, const run::Stop& stop,
                                std::size_t questions = std::numeric_limits<std::size_t>::max(),
                                Kept* kept = nullptr);
// The questions after which a compile tried where no stop can reach it
// gives up: a bound on what an unstoppable try may cost.
inline constexpr std::size_t questions_unstoppable = 32;
// Whether a description this long with this many wavelengths is worth
// compiling at once (given up after `questions_unstoppable` questions),
// rather than on a thread that a stop can reach: reading and building so
// little costs less than handing it over.
bool short_description(std::size_t bytes, std::size_t wavelengths);
// Whether the spectrum is little work for one core, less than the period at
// which a watched call looks for signals (bench/circuit_spectrum.cpp measures
// such spectra): a caller may run it at once rather than hand it to a thread
// that it can interrupt.
bool little(const Compiled& compiled);
// Writes the compiled circuit's S-matrices into `out` (`values` values: S at
// wavelength k, row i, column j at (k·n + i)·n + j), asking `stop` as it
// works: stopped once it says stop.
halt::Outcome<void> solve_into(const Compiled& compiled, std::span<std::complex<double>> out, const run::Stop& stop);

// The S-parameter spectrum of the described circuit at the wavelengths (µm).
error::Result<facade::Spectrum> circuit_spectrum(std::string_view netlist, std::span<const double> wavelengths);
// "circuit" for more wavelengths than a spectrum of one port holds
// (`facade::max_spectrum_values`); asked before the list is copied.
error::Result<void> check_wavelengths(std::size_t count);
// The same, asking `stop` as it works, by amount of work: stopped once it
// says stop.
halt::Outcome<facade::Spectrum> circuit_spectrum(std::string_view netlist, std::span<const double> wavelengths,
                                                 const run::Stop& stop);

}  // namespace facade::circuit
