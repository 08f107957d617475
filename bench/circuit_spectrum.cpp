// Circuit spectra: an MZI of two ideal couplers and two guides at 10^4 and
// 10^5 wavelengths, a chain of 100 guides at 10^4 wavelengths (compiled
// circuit through `Spectrum::of`, and the whole description through the
// facade), the chain's derivatives with respect to all 100 lengths at 10^4
// wavelengths, and the compiled elimination against the pivoting backend.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "circuit/components/coupler.hpp"
#include "circuit/components/waveguide.hpp"
#include "circuit/netlist/netlist.hpp"
#include "circuit/solve/circuit.hpp"
#include "circuit/spectrum.hpp"
#include "facade/circuit.hpp"
#include "pool/pool.hpp"

namespace {

using namespace circuit;
using circuit::solve::Circuit;

// The result is dereferenced unchecked, so callers must pass micrometre values that Wavelength::um
// accepts; the ones here lie between 1.5 and 1.6.
units::Wavelength wl(double um) { return *units::Wavelength::um(um); }

// The values 1.55, 2.4 and 4.2 return as wavelength_um, n_eff and n_g in the JSON texts below.
// Change them together, or the library and facade benchmarks no longer describe the same guides.
components::waveguide::Dispersion guide() { return {wl(1.55), 2.4, 4.2, 0, 0, std::nullopt}; }

// The component is const and shared, so a netlist can hold one object under many names; a guide's
// own length is set on the netlist instance, not here.
ComponentPtr waveguide() {
    return std::make_shared<const components::waveguide::Waveguide>(components::waveguide::Waveguide::make(guide()));
}

// Arm a is 150 long and arm b 50, so the two paths differ by 100. mzi_text() describes the same
// circuit as JSON and must follow any change made here.
netlist::Netlist mzi() {
    netlist::Netlist n;
    const auto c = std::make_shared<const components::coupler::Coupler>(components::coupler::Coupler::make());
    (void)n.add("c1", c);
    (void)n.add("a", waveguide());
    (void)n.add("b", waveguide());
    (void)n.add("c2", c);
    (void)n.set("a", "length", 150);
    (void)n.set("b", "length", 50);
    (void)n.connect("c1.o4", "a.o1");
    (void)n.connect("a.o2", "c2.o1");
    (void)n.connect("c1.o3", "b.o1");
    (void)n.connect("b.o2", "c2.o2");
    (void)n.expose("in0", "c1.o1");
    (void)n.expose("in1", "c1.o2");
    (void)n.expose("out0", "c2.o4");
    (void)n.expose("out1", "c2.o3");
    return n;
}

// Lengths rise from 5.0 for g0 to 14.9 for g99, so no two guides are alike although all share one
// component.
netlist::Netlist chain() {
    netlist::Netlist n;
    const auto w = waveguide();
    for (int i = 0; i < 100; ++i) {
        const std::string name = "g" + std::to_string(i);
        (void)n.add(name, w);
        (void)n.set(name, "length", 5.0 + 0.1 * i);
        // The link runs back to the guide added in the previous pass, so both ends exist when it
        // is made; g0 has no predecessor and is skipped.
        if (i) (void)n.connect("g" + std::to_string(i - 1) + ".o2", name + ".o1");
    }
    (void)n.expose("in0", "g0.o1");
    (void)n.expose("out0", "g99.o2");
    return n;
}

// An even grid from 1.5 to 1.6 with both ends included: n = 3 gives 1.5, 1.55 and 1.6. The step
// divides by n − 1, so n must be at least 2.
std::vector<units::Wavelength> wavelengths(std::size_t n) {
    std::vector<units::Wavelength> w;
    for (std::size_t i = 0; i < n; ++i) w.push_back(wl(1.5 + 0.1 * double(i) / double(n - 1)));
    return w;
}

// Building and compiling happen once, before the timed loop; only the evaluation over range(0)
// wavelengths is measured. Passing the netlist as a function lets every circuit share this body.
void spectrum(benchmark::State& state, netlist::Netlist (*make)(), Circuit::Factorizer f) {
    const Circuit c = *Circuit::compile(make(), f);
    const auto w = wavelengths(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // The spectrum is a local of the loop body, so allocating and freeing its storage counts
        // towards each iteration.
        auto s = Spectrum::of(c, w, c.values());
        benchmark::DoNotOptimize(s);
    }
    state.counters["threads"] = static_cast<double>(pool::threads());
}

// One thread: the cost per wavelength, less sensitive to the machine's load.
void one_thread(benchmark::State& state, netlist::Netlist (*make)()) {
    const Circuit c = *Circuit::compile(make());
    const auto w = wavelengths(static_cast<std::size_t>(state.range(0)));
    // The arena has a single slot, which the calling thread takes, so parallel work started inside
    // execute() runs on that thread alone. It is made before the loop to keep its set-up out of
    // the time.
    oneapi::tbb::task_arena arena(1);
    for (auto _ : state) {
        arena.execute([&] {
            auto s = Spectrum::of(c, w, c.values());
            benchmark::DoNotOptimize(s);
        });
    }
}
void BM_MziSpectrumOneThread(benchmark::State& s) { one_thread(s, mzi); }
void BM_ChainSpectrumOneThread(benchmark::State& s) { one_thread(s, chain); }
BENCHMARK(BM_MziSpectrumOneThread)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainSpectrumOneThread)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The flat values alone, written into one buffer that starts a cache line
// (what the Python module does): no matrix per wavelength.
void flat_values(benchmark::State& state, netlist::Netlist (*make)(), std::size_t threads) {
    const Circuit c = *Circuit::compile(make());
    const auto w = wavelengths(static_cast<std::size_t>(state.range(0)));
    // Alignment expressed in Complex elements rather than bytes, the unit of the skip computed
    // below.
    const std::size_t line = Spectrum::out_alignment / sizeof(Complex);
    // One S-matrix of ports × ports entries per wavelength, plus one cache line of slack so that
    // the start can be moved forward to a boundary.
    std::vector<Complex> held(w.size() * c.ports().size() * c.ports().size() + line);
    // Elements to skip to reach the next boundary. If a line holds 4 elements and the buffer
    // starts 3 past a boundary, this gives (4 − 3) % 4 = 1; if it is already aligned, the outer
    // remainder turns 4 into 0.
    const std::size_t skip = (line - reinterpret_cast<std::uintptr_t>(held.data()) / sizeof(Complex) % line) % line;
    // The skip is at most line − 1, so the span stays inside the buffer, and its size is exactly
    // the number of values without the slack.
    const std::span<Complex> out(held.data() + skip, held.size() - line);
    // A thread count of 0 stands for the pool's own count, here and in the counter below.
    oneapi::tbb::task_arena arena(static_cast<int>(threads == 0 ? pool::threads() : threads));
    for (auto _ : state) {
        arena.execute([&] {
            // Every iteration overwrites the same output buffer, so its allocation is not part of
            // the time, unlike in spectrum().
            auto s = Spectrum::values_of(c, w, c.values(), out);
            benchmark::DoNotOptimize(s);
        });
    }
    state.counters["threads"] = static_cast<double>(threads == 0 ? pool::threads() : threads);
}
void BM_MziValuesOneThread(benchmark::State& s) { flat_values(s, mzi, 1); }
void BM_MziValues(benchmark::State& s) { flat_values(s, mzi, 0); }
void BM_ChainValuesOneThread(benchmark::State& s) { flat_values(s, chain, 1); }
void BM_ChainValues(benchmark::State& s) { flat_values(s, chain, 0); }
BENCHMARK(BM_MziValuesOneThread)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MziValues)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainValuesOneThread)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainValues)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MziSpectrum(benchmark::State& s) { spectrum(s, mzi, Circuit::Factorizer::Compiled); }
// Same circuit and wavelengths as BM_MziSpectrum, with only the factorizer changed, so at 10000
// wavelengths the two times compare the backends directly.
void BM_MziSpectrumPivoted(benchmark::State& s) { spectrum(s, mzi, Circuit::Factorizer::Pivoted); }
void BM_ChainSpectrum(benchmark::State& s) { spectrum(s, chain, Circuit::Factorizer::Compiled); }
void BM_ChainSpectrumPivoted(benchmark::State& s) { spectrum(s, chain, Circuit::Factorizer::Pivoted); }
// Real time is used because the work is spread over pool threads, whose CPU time the calling
// thread's clock would miss.
BENCHMARK(BM_MziSpectrum)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MziSpectrumPivoted)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainSpectrum)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChainSpectrumPivoted)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The chain's S-matrix and its derivatives with respect to all 100 lengths
// (and losses) at every wavelength, in parallel like a spectrum.
void BM_ChainJacobian(benchmark::State& state) {
    const Circuit c = *Circuit::compile(chain());
    const auto w = wavelengths(static_cast<std::size_t>(state.range(0)));
    // One slot per wavelength: chunks running in parallel write to different elements and need no
    // lock.
    std::vector<double> sink(w.size());
    for (auto _ : state) {
        pool::for_chunks(w.size(), 16, [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) {
                auto j = c.jacobian(c.values(), w[k]);
                // Keeping a single derivative per wavelength makes the result used while the full
                // Jacobian is dropped at once, so memory does not grow with 100 sets of
                // derivatives at every wavelength.
                sink[k] = j->second[0].values[1].real();
            }
        });
        benchmark::DoNotOptimize(sink);
    }
}
BENCHMARK(BM_ChainJacobian)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole description: read, build, compile and solve.
std::string mzi_text() {
    return R"({"instances": {"c1": {"kind": "coupler"},
      "a": {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 150},
      "b": {"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 50},
      "c2": {"kind": "coupler"}},
     "connections": [["c1.o4", "a.o1"], ["a.o2", "c2.o1"], ["c1.o3", "b.o1"], ["b.o2", "c2.o2"]],
     "ports": {"in0": "c1.o1", "in1": "c1.o2", "out0": "c2.o4", "out1": "c2.o3"}})";
}

void BM_MziDescription(benchmark::State& state) {
    const std::string text = mzi_text();
    std::vector<double> w;
    // The same grid as wavelengths(), but as plain micrometre numbers, which the facade takes;
    // again at least two points are needed.
    for (std::int64_t i = 0; i < state.range(0); ++i) w.push_back(1.5 + 0.1 * double(i) / double(state.range(0) - 1));
    for (auto _ : state) {
        // The text is parsed and the circuit compiled anew in every iteration, so the gap to
        // BM_MziSpectrum includes that fixed cost, which weighs less at 100000 wavelengths than at
        // 10000.
        auto s = facade::circuit::circuit_spectrum(text, w);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_MziDescription)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A side × side mesh of couplers joined to their four neighbours; every
// other coupler is turned over (its north and south swapped), so that waves
// run round the cells: a circuit full of loops. The border ports are exposed.
netlist::Netlist mesh(std::size_t side) {
    netlist::Netlist n;
    const auto c = std::make_shared<const components::coupler::Coupler>(components::coupler::Coupler::make());
    const auto name = [](std::size_t i, std::size_t j) { return "c" + std::to_string(i) + "_" + std::to_string(j); };
    // The parity of i + j decides the turn. Coupler (0,0) is even, so its south is o3, which meets
    // the north of the odd (1,0), also o3; that one's south o2 then meets o2 of (2,0). Vertical
    // links thus join ports of equal name, while horizontal ones run from o4 to o1.
    const auto north = [&](std::size_t i, std::size_t j) { return name(i, j) + ((i + j) % 2 ? ".o3" : ".o2"); };
    const auto south = [&](std::size_t i, std::size_t j) { return name(i, j) + ((i + j) % 2 ? ".o2" : ".o3"); };
    // All couplers are added first, because the links below reach forward to the next column and
    // the next row.
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) (void)n.add(name(i, j), c);
    for (std::size_t i = 0; i < side; ++i)
        for (std::size_t j = 0; j < side; ++j) {
            // Each coupler links only to its right and lower neighbour, so every link is made
            // once. The four edges expose 4 × side ports: 80 for a side of 20, against 1600
            // coupler ports in all.
            if (j + 1 < side) (void)n.connect(name(i, j) + ".o4", name(i, j + 1) + ".o1");
            else (void)n.expose("e" + std::to_string(i), name(i, j) + ".o4");
            if (i + 1 < side) (void)n.connect(south(i, j), north(i + 1, j));
            else (void)n.expose("s" + std::to_string(j), south(i, j));
            if (j == 0) (void)n.expose("w" + std::to_string(i), name(i, j) + ".o1");
            if (i == 0) (void)n.expose("n" + std::to_string(j), north(i, j));
        }
    return n;
}

void BM_MeshOneWavelength(benchmark::State& state) {
    const Circuit c = *Circuit::compile(mesh(static_cast<std::size_t>(state.range(0))));
    // Solves directly through the circuit, without Spectrum; BM_MeshSpectrumOne measures one
    // wavelength of the same mesh through Spectrum::of.
    for (auto _ : state) benchmark::DoNotOptimize(c.solve(c.values(), wl(1.55)));
    state.counters["ports"] = static_cast<double>(c.port_count());
    state.counters["external"] = static_cast<double>(c.ports().size());
}
BENCHMARK(BM_MeshOneWavelength)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshCompile(benchmark::State& state) {
    const auto n = mesh(static_cast<std::size_t>(state.range(0)));
    // The netlist is built once outside the loop, so only compiling it, and discarding the result,
    // is timed.
    for (auto _ : state) benchmark::DoNotOptimize(Circuit::compile(n));
}
BENCHMARK(BM_MeshCompile)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshSpectrumOne(benchmark::State& state) {
    const Circuit c = *Circuit::compile(mesh(static_cast<std::size_t>(state.range(0))));
    // Two points are made because the grid cannot have just one; the loop then uses the first,
    // 1.5.
    const auto w = wavelengths(2);
    for (auto _ : state) benchmark::DoNotOptimize(Spectrum::of(c, std::span(w).first(1), c.values()));
}
BENCHMARK(BM_MeshSpectrumOne)->Arg(20)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MeshSpectrum(benchmark::State& state) {
    const Circuit c = *Circuit::compile(mesh(static_cast<std::size_t>(state.range(0))));
    const auto w = wavelengths(32);
    for (auto _ : state) benchmark::DoNotOptimize(Spectrum::of(c, w, c.values()));
    state.counters["threads"] = static_cast<double>(pool::threads());
}
// The iteration count is fixed at one, so the reported time is a single measurement rather than an
// average.
BENCHMARK(BM_MeshSpectrum)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A description of n chained guides at one wavelength: reading, building the
// netlist and compiling dominate.
void BM_LongChainDescription(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::string text = R"({"instances": {)";
    // The inner parentheses build a std::string first; the separator, a plain character pointer,
    // could not be added to another literal. It is empty for the first entry, so the JSON list has
    // no leading comma.
    for (std::size_t i = 0; i < n; ++i)
        text += (i ? ", " : "") + ("\"g" + std::to_string(i) + "\": ") +
                R"({"kind": "waveguide", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "length": 5})";
    text += R"(}, "connections": [)";
    // Starts at 1 because n guides have n − 1 joints; the separator is therefore left out at i =
    // 1, not 0.
    for (std::size_t i = 1; i < n; ++i)
        text += (i > 1 ? ", " : "") + ("[\"g" + std::to_string(i - 1) + ".o2\", \"g" + std::to_string(i) + ".o1\"]");
    text += R"(], "ports": {"in0": "g0.o1", "out0": "g)" + std::to_string(n - 1) + R"(.o2"}})";
    const std::vector<double> w{1.55};
    for (auto _ : state) {
        auto s = facade::circuit::circuit_spectrum(text, w);
        // A failed call is reported with its error text, so that the time of an early return is
        // not taken for a result.
        if (!s) state.SkipWithError(s.error().to_text().c_str());
        benchmark::DoNotOptimize(s);
    }
}
// The same chain's phases through the library: building the netlist,
// compiling it, and solving at one wavelength.
netlist::Netlist long_chain(std::size_t n) {
    // No length is set here, so the guides keep the component's default, whereas the JSON text
    // gives each a length of 5. n must be at least 1, since the last guide is named by n − 1.
    netlist::Netlist nl;
    const auto w = waveguide();
    for (std::size_t i = 0; i < n; ++i) (void)nl.add("g" + std::to_string(i), w);
    for (std::size_t i = 1; i < n; ++i)
        (void)nl.connect("g" + std::to_string(i - 1) + ".o2", "g" + std::to_string(i) + ".o1");
    (void)nl.expose("in0", "g0.o1");
    (void)nl.expose("out0", "g" + std::to_string(n - 1) + ".o2");
    return nl;
}
void BM_LongChainNetlist(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(long_chain(static_cast<std::size_t>(state.range(0))));
}
void BM_LongChainCompile(benchmark::State& state) {
    const auto nl = long_chain(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Circuit::compile(nl));
}
void BM_LongChainSolve(benchmark::State& state) {
    // Building and compiling the chain stay outside the loop; BM_LongChainNetlist and
    // BM_LongChainCompile time those stages separately.
    const Circuit c = *Circuit::compile(long_chain(static_cast<std::size_t>(state.range(0))));
    for (auto _ : state) benchmark::DoNotOptimize(c.solve(c.values(), wl(1.55)));
}
BENCHMARK(BM_LongChainNetlist)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongChainCompile)->Arg(20000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_LongChainSolve)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
// Read at 100000 guides beside the three stages above, this shows roughly what reading the text
// adds.
BENCHMARK(BM_LongChainDescription)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
