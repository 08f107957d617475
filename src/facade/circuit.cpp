// src/facade/circuit.cpp — compiling a circuit description and its
// spectrum: the netlist built from the document, the circuit compiled (or
// taken from those kept), and the checks that its spectrum fits in memory.
#include "facade/circuit.hpp"

#include <algorithm>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "circuit/netlist/netlist.hpp"
#include "circuit/solve/circuit.hpp"
#include "circuit/spectrum.hpp"
#include "error/try.hpp"
#include "facade/circuit_kinds.hpp"
#include "halt/meter.hpp"
#include "json/write.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace facade::circuit {

// ---- the spectrum -----------------------------------------------------------------

error::Result<void> check_wavelengths(std::size_t count) {
    if (count > facade::max_spectrum_values)
        return error::invalid("circuit", text::fmt("{} wavelengths are more than the {} S-matrix values that one "
                                                   "spectrum holds",
                                                   count, facade::max_spectrum_values));
    return {};
}

error::Result<facade::Spectrum> circuit_spectrum(std::string_view description, std::span<const double> wavelengths) {
    return halt::unstopped(circuit_spectrum(description, wavelengths, run::Stop::make()));
}

namespace {

// The memory a spectrum holds at its peak: the flat matrices the solves
// write into, the wavelengths, one task's buffers and pivoting
// factorization on every thread that runs one, and the circuit's analyses
// when a solve may have to make them.
std::optional<std::size_t> spectrum_bytes(const ::circuit::solve::Circuit& c, std::size_t wavelengths) {
    const std::size_t e = c.ports().size();
    const std::size_t tasks = (wavelengths + c.wavelengths_per_task() - 1) / c.wavelengths_per_task();
    const auto result = checked::product<std::size_t>(wavelengths, e * e * 16 + 16);
    // Each task's buffers, and its pivoting factorization when it may make
    // one; and on each thread that runs tasks, its allocator arena, which
    // grows by at least its top pad (128 KiB) when the thread first
    // allocates.
    constexpr std::size_t arena_pad = std::size_t{128} << 10;
    const auto per_task = checked::add(c.task_bytes(), c.pivoted_bytes());
    const auto buffers =
        checked::mul(std::min(tasks, std::max<std::size_t>(pool::threads(), 1)),
                     (per_task ? checked::add<std::size_t>(*per_task, arena_pad) : std::nullopt)
                         .value_or(SIZE_MAX));
    if (!result || !buffers) return std::nullopt;
    const auto both = checked::add(*result, *buffers);
    return both ? checked::add(*both, c.analysis_bytes()) : std::nullopt;
}

}  // namespace

// ---- compiling ----------------------------------------------------------------------

namespace {

// The checks of a compiled circuit against its wavelengths: what a spectrum
// needs beside it must fit in memory. `stopping` is asked after an analysis
// made now; `given_up` ends a stopped check.
template <class Stopping, class GivenUp>
halt::Outcome<Compiled> fit_to_memory(std::shared_ptr<const ::circuit::solve::Circuit> circuit,
                                      std::vector<units::Wavelength> ws, Stopping& stopping, const halt::Ask& until,
                                      Kept* kept, GivenUp&& given_up) {
    const ::circuit::solve::Circuit& c = *circuit;
    // The result must fit in memory before anything is computed.
    const std::size_t e = c.ports().size();
    const auto values = checked::product(ws.size(), e, e);
    if (!values || *values > facade::max_spectrum_values)
        return error::invalid("circuit", text::fmt("has {} external ports: {} wavelengths of them are more "
                                                   "S-matrix values than can be held",
                                                   e, ws.size()));
    // And so must the solves' buffers beside it: counted from the
    // analyses once made, and made now when the bound that stands for
    // them before is too large.
    auto needed = spectrum_bytes(c, ws.size());
    const std::uint64_t machine = checked::physical_memory();
    if ((!needed || !checked::fits(*needed, machine)) && c.analysis_bytes() != 0) {
        auto made = c.analyse_now(until);
        if (stopping()) {
            reclaim::release_later([&]() noexcept { return std::move(circuit); });
            return given_up();
        }
        if (!made) return error::fail(std::move(made).error());
        needed = spectrum_bytes(c, ws.size());
    }
    // Circuits kept for later calls stay beside the spectrum unless
    // they would push it over.
    if (kept != nullptr && needed && checked::fits(*needed, machine)) kept->make_room(*needed, machine, &c);
    if (!needed || !checked::fits(*needed, machine))
        return error::invalid("circuit",
                              text::fmt("needs about {} for {} wavelengths of its {} ports on {} threads, "
                                        "more than the machine's {}",
                                        text::bytes_or_more(needed),
                                        ws.size(), c.port_count(), pool::threads(), text::bytes(machine)));
    return Compiled{std::move(circuit), std::move(ws), *values};
}

// The netlist of the document: its instances built, their values set, their
// connections made and their ports exposed, in document order; `edited` is
// asked at each edit (stopped once it says stop). `reads_files`: whether the
// circuit depends on files besides its description.
template <class Edited>
halt::Outcome<void> build_netlist(Data& data, ::circuit::netlist::Netlist& netlist, Edited& edited,
                                  bool& reads_files) {
    netlist.reserve(data.instances.size(), data.connections.size());
    struct Pending {
        std::size_t instance;
        std::string parameter;
        double value;
    };
    std::vector<Pending> pending;
    for (auto& [name, value] : data.instances) {
        if (edited()) return halt::stopped;
        json::Object* object = value.if_object();
        TAV_ASSERT(object != nullptr, "instance settings are objects");
        Settings s;
        s.name = name;
        for (auto& m : *object) s.rest.insert_or_assign(std::move(m.key), std::move(m.value));
        const auto kind = s.rest.find("kind");
        if (kind == s.rest.end() || !kind->second.is_string())
            return error::invalid("netlist", text::fmt("instance {:?} needs its kind, one of {}", name, kind_list()));
        s.kind = *kind->second.if_string();
        s.rest.erase(kind);
        const Kind* k = find_kind(s.kind);
        reads_files = reads_files || (k != nullptr && k->reads_files);
        TAV_TRY(component, s.build());
        for (const auto& [key, v] : s.rest) {
            if (!v.is_number())
                return error::fail(
                    s.error(text::fmt("the value of {} must be a number, not {}", key, json::to_text(v))));
            pending.push_back(Pending{netlist.instances().size(), key, *v.number()});
        }
        TAV_TRY_VOID(netlist.add(name, std::move(*component)));
    }
    for (const auto& p : pending) {
        if (edited()) return halt::stopped;
        TAV_TRY_VOID(netlist.set(p.instance, p.parameter, p.value));
    }
    for (const auto& [a, b] : data.connections) {
        if (edited()) return halt::stopped;
        TAV_TRY_VOID(netlist.connect(a, b));
    }
    for (const auto& [name, target] : data.ports) {
        if (edited()) return halt::stopped;
        TAV_TRY_VOID(netlist.expose(name, target));
    }
    return {};
}

}  // namespace

halt::Outcome<Compiled> compile(std::string_view description, std::span<const double> wavelengths,
                                const run::Stop& stop, std::size_t questions, Kept* kept) {
    using Out = halt::Outcome<Compiled>;
    using ::circuit::solve::Circuit;
    std::size_t asked = 0;
    const auto stopping = [&] { return asked++ >= questions || stop.reason().has_value(); };
    if (kept != nullptr) {
        if (auto circuit = kept->find(description)) {
            // Asked as a fresh compile asks once it has read the description.
            if (stopping()) return halt::stopped;
            TAV_TRY(each, units::Wavelength::um_each(wavelengths));
            const halt::Ask ask(stopping);
            return fit_to_memory(std::move(circuit), std::move(*each), stopping, ask, kept,
                                 [] { return Out(halt::stopped); });
        }
    }
    // Edits between two questions: each adds one instance or one setting,
    // small beside the question's own cost.
    constexpr std::size_t edits_per_question = 1024;
    halt::LocalMeter edits(stopping, static_cast<double>(edits_per_question));
    const auto edited = [&] { return edits.add(1); };
    auto data = Data::read(description);
    if (!data) return error::fail(error::Error::parse("netlist", std::move(data.error())));
    ::circuit::netlist::Netlist netlist;
    // A stopped compile leaves the document and the netlist to be freed
    // after its caller has the answer (freeing a large one takes a time of
    // its own, which the circuit_chain kind of bench/py_interrupt_latency.py
    // sees).
    const auto given_up = [&] {
        reclaim::release_later([&]() noexcept { return std::pair(std::move(*data), std::move(netlist)); });
        return Out(halt::stopped);
    };
    if (stopping()) return given_up();
    bool reads_files = false;
    auto built = build_netlist(*data, netlist, edited, reads_files);
    if (built.stopped()) return given_up();
    if (built.failed()) return halt::failure_of(std::move(built));
    TAV_TRY(each, units::Wavelength::um_each(wavelengths));
    std::vector<units::Wavelength> ws = std::move(*each);
    if (stopping()) return given_up();
    // The circuit takes the netlist over (it keeps its own copy otherwise).
    const halt::Ask ask(stopping);
    auto compiled = Circuit::compile_until(std::move(netlist), Circuit::Factorizer::Compiled, ask);
    if (stopping()) {
        if (compiled) reclaim::release_later([&]() noexcept { return std::move(*compiled); });
        return given_up();
    }
    if (!compiled) return error::fail(std::move(compiled).error());
    auto circuit = std::make_shared<const Circuit>(std::move(*compiled));
    if (kept != nullptr && !reads_files) kept->keep(description, circuit);
    return fit_to_memory(std::move(circuit), std::move(ws), stopping, ask, kept, given_up);
}

bool short_description(std::size_t bytes, std::size_t wavelengths) {
    // A chain of 130 guides; the wavelengths' conversion.
    return bytes <= 16 * 1024 && wavelengths <= std::size_t{1} << 18;
}

bool little(const Compiled& compiled) {
    // 2²⁵ units: short enough for one core that spreading it over the pool
    // would cost more than it saves (bench/circuit_spectrum.cpp measures
    // chains and meshes).
    const auto work = checked::mul(compiled.wavelengths.size(), compiled.circuit->wavelength_work());
    return work && *work <= (std::size_t{1} << 25);
}

halt::Outcome<void> solve_into(const Compiled& compiled, std::span<std::complex<double>> out, const run::Stop& stop) {
    TAV_ASSERT(out.size() == compiled.values, "one value per wavelength and port pair");
    const halt::Ask stopping = stop.ask();
    auto solved = ::circuit::Spectrum::values_of(*compiled.circuit, compiled.wavelengths, compiled.circuit->values(),
                                                 out, stopping);
    if (stopping()) return halt::stopped;
    if (!solved) return error::fail(std::move(solved).error());
    return {};
}

halt::Outcome<facade::Spectrum> circuit_spectrum(std::string_view description, std::span<const double> wavelengths,
                                                 const run::Stop& stop) {
    TAV_TRY(compiled, compile(description, wavelengths, stop));
    // The solves write every S-matrix straight into the flat values handed on.
    facade::Spectrum out;
    out.s.resize(compiled->values);
    TAV_TRY_VOID(solve_into(*compiled, out.s, stop));
    for (const auto& p : compiled->circuit->ports()) out.ports.push_back(p.name);
    out.wavelengths.assign(wavelengths.begin(), wavelengths.end());
    return out;
}

}  // namespace facade::circuit
