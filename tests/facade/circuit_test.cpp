// Circuits from their JSON description: the document reader, every
// instance kind, the order of the checks and the spectrum.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "checked/memory.hpp"
#include "facade/circuit.hpp"
#include "facade/circuit_kinds.hpp"
#include "facade/modes.hpp"
#include "fdfd/memory.hpp"
#include "halt/ask.hpp"
#include "json/read.hpp"
#include "mode/vector/memory.hpp"
#include "pool/pool.hpp"
#include "support/temp_dir.hpp"

namespace {

using facade::circuit::circuit_spectrum;

const std::vector<double> one = {1.55};

std::string fails(std::string_view doc, std::vector<double> w = one) {
    auto r = circuit_spectrum(doc, w);
    if (r) return "(no error)";
    return r.error().to_text();
}

constexpr const char* guide = R"("wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2)";

std::string doc(const std::string& instances, const std::string& connections, const std::string& ports) {
    return "{\"instances\": {" + instances + "}, \"connections\": [" + connections + "], \"ports\": {" + ports + "}}";
}

// A waveguide named w with its ports exposed as a, b, plus settings.
std::string wg(const std::string& extra = "") {
    return doc(std::string(R"("w": {"kind": "waveguide", )") + guide + extra + "}", "",
               R"("a": "w.o1", "b": "w.o2")");
}

// The spectrum of a compile, or its error's text ("stopped" for nothing),
// with the circuit compiled or taken.
struct Outcome {
    std::string text;
    const ::circuit::solve::Circuit* circuit = nullptr;
};
Outcome outcome(const std::string& d, const std::vector<double>& w, facade::circuit::Kept* kept,
                const run::Stop& stop = run::Stop::make()) {
    auto c = facade::circuit::compile(d, w, stop, std::numeric_limits<std::size_t>::max(), kept);
    if (c.failed()) return {c.error().to_text()};
    if (c.stopped()) return {"stopped"};
    std::vector<std::complex<double>> s(c->values);
    auto r = facade::circuit::solve_into(*c, s, stop);
    if (r.failed()) return {r.error().to_text(), c->circuit.get()};
    std::string bits(reinterpret_cast<const char*>(s.data()), s.size() * sizeof(s[0]));
    return {bits, c->circuit.get()};
}

TEST(CircuitDescription, MessagesInCheckOrder) {
    const std::string kinds =
        "waveguide, bend, phase-shifter, coupler, directional-coupler, y-branch, ring-all-pass, ring-add-drop, "
        "terminator, touchstone, fixed";
    struct Case {
        std::string doc;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"[1]", "can't read netlist: invalid type: integer `1`, expected an object in `instances` at line 1 column 2"},
        {"7", "can't read netlist: invalid type: integer `7`, expected struct Data at line 1 column 1"},
        {R"({"instances": {}})", "can't read netlist: missing field `ports` at line 1 column 16"},
        {R"({"instances": {}, "ports": {}, "comment": 1})",
         "can't read netlist: unknown field `comment`, expected one of `instances`, `connections`, `ports` at line 1 "
         "column 40"},
        {R"({"instances": {}, "instances": {}, "ports": {}})",
         "can't read netlist: duplicate field `instances` at line 1 column 29"},
        {R"({"instances": [], "ports": {}})",
         "can't read netlist: invalid type: sequence, expected an object in `instances` at line 1 column 14"},
        {R"({"instances": {}, "connections": {"a.o1": "b.o1"}, "ports": {}})",
         "can't read netlist: invalid type: map, expected a sequence in `connections` at line 1 column 33"},
        {R"({"instances": {}, "ports": ["a.o1"]})",
         "can't read netlist: invalid type: sequence, expected an object in `ports` at line 1 column 27"},
        {R"({"instances": {}, "connections": [["a.o1"]], "ports": {}})",
         "can't read netlist: invalid length 1, expected a pair of port references at line 1 column 41"},
        {R"({"instances": {"w": {}}, "ports": {}})",
         "invalid netlist: instance \"w\" needs its kind, one of " + kinds},
        {R"({"instances": {"w\n": {"kind": 3}}, "ports": {}})",
         "invalid netlist: instance \"w\\n\" needs its kind, one of " + kinds},
        {R"({"instances": {"w": {"kind": "Waveguide"}}, "ports": {}})",
         "invalid netlist: instance \"w\" (Waveguide): no kind \"Waveguide\"; the kinds are " + kinds},
        {R"({"instances": {"w": {"kind": "waveguide", "n_eff": 2.4}}, "ports": {}})",
         "invalid netlist: instance \"w\" (waveguide): needs wavelength_um"},
        {R"({"instances": {"w": {"kind": "waveguide", "wavelength_um": 0, "n_eff": 2.4}}, "ports": {}})",
         "invalid wavelength: must be positive and finite, got 0 um"},
        {R"({"instances": {"w": {"kind": "waveguide", "wavelength_um": 1.55, "n_g": 2.4}}, "ports": {}})",
         "invalid netlist: instance \"w\" (waveguide): needs n_eff"},
        {R"({"instances": {"w": {"kind": "waveguide", "wavelength_um": "1.55"}}, "ports": {}})",
         "invalid netlist: instance \"w\" (waveguide): wavelength_um must be a number, not \"1.55\""},
        {R"({"instances": {"b": {"kind": "bend"}}, "ports": {}})",
         "invalid netlist: instance \"b\" (bend): needs radius_um"},
        {R"({"instances": {"b": {"kind": "bend", "radius_um": 0, "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4}}, "ports": {}})",
         "invalid bend: the radius must be positive, got 0 um"},
        {R"({"instances": {"c": {"kind": "coupler", "excess_loss_db": -1}}, "ports": {}})",
         "invalid coupler: the excess loss must be at least 0 dB, got -1"},
        {R"({"instances": {"d": {"kind": "directional-coupler", "coupling_per_um": 0, "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4}}, "ports": {}})",
         "invalid directional coupler: the even supermode's index must be above the odd one's, got 2.4 and 2.4"},
        {R"({"instances": {"r": {"kind": "ring-all-pass", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 0}}, "ports": {}})",
         "invalid ring: needs a positive effective and group index and a loss of at least 0, got 2.4, 0 and 0 dB/cm"},
        {R"({"instances": {"r": {"kind": "ring-add-drop", "wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4, "round_trip_loss_db": -1e-300}}, "ports": {}})",
         "invalid ring: the loss per round trip must be at least 0 dB, got -0." + std::string(299, '0') + "1"},
        {R"({"instances": {"t": {"kind": "touchstone"}}, "ports": {}})",
         "invalid netlist: instance \"t\" (touchstone): needs its file"},
        {R"({"instances": {"t": {"kind": "touchstone", "file": "x.s2p"}}, "ports": {}})",
         "invalid netlist: instance \"t\" (touchstone): needs its file's convention, \"physics\" or \"engineering\""},
        {R"({"instances": {"t": {"kind": "touchstone", "file": 5}}, "ports": {}})",
         "invalid netlist: instance \"t\" (touchstone): file must be a string, not 5"},
        {R"({"instances": {"f": {"kind": "fixed"}}, "ports": {}})",
         "invalid netlist: instance \"f\" (fixed): needs its ports"},
        {R"({"instances": {"f": {"kind": "fixed", "ports": ["a", 1]}}, "ports": {}})",
         "invalid netlist: instance \"f\" (fixed): ports must be a list of names: invalid type: integer `1`, expected "
         "a string"},
        {R"({"instances": {"f": {"kind": "fixed", "ports": ["a"]}}, "ports": {}})",
         "invalid netlist: instance \"f\" (fixed): needs its S-matrix, s"},
        {R"({"instances": {"f": {"kind": "fixed", "ports": ["a"], "s": [[[1]]]}}, "ports": {}})",
         "invalid netlist: instance \"f\" (fixed): s must be rows of [re, im] pairs: invalid length 1, expected an "
         "array of two numbers"},
        {R"({"instances": {"f": {"kind": "fixed", "ports": ["a", "b"], "s": [[[1, 0]]]}}, "ports": {}})",
         "invalid S-matrix: has 1 ports, but 2 names"},
        {R"({"instances": {"f": {"kind": "fixed", "ports": ["a", "a"], "s": [[[0, 0], [0, 0]], [[0, 0], [0, 0]]]}}, "ports": {}})",
         "invalid netlist: f's component: two ports named a"},
        // A text setting is reported before the bad instance name.
        {R"({"instances": {"w.1": {"kind": "terminator", "comment": "x"}}, "ports": {}})",
         "invalid netlist: instance \"w.1\" (terminator): the value of comment must be a number, not \"x\""},
        {R"({"instances": {"w.1": {"kind": "terminator"}}, "ports": {}})",
         "invalid netlist: \"w.1\": a name must be non-empty, without dots or whitespace"},
        {R"({"instances": {"t": {"kind": "terminator"}, "t": {"kind": "terminator"}}, "ports": {}})",
         "invalid netlist: two instances named t"},
        // A bad setting on the first instance comes after a bad kind on a later one.
        {R"({"instances": {"t": {"kind": "terminator", "x": 1}, "u": {"kind": "nope"}}, "ports": {}})",
         "invalid netlist: instance \"u\" (nope): no kind \"nope\"; the kinds are " + kinds},
        {wg(R"(, "loss_db_per_cm": 1)"),
         "invalid netlist: w has no parameter loss_db_per_cm; its parameters are length, loss"},
        {wg(R"(, "length": -1)"), "invalid netlist: w.length must be from 0 to 100000, got -1"},
        {doc(std::string(R"("w": {"kind": "waveguide", )") + guide + "}", R"(["w.o1", "w.o1"])", ""),
         "invalid netlist: w.o1 is connected to itself"},
        {doc(std::string(R"("w": {"kind": "waveguide", )") + guide + "}", R"(["w.o1", "w.o2"])", R"("a": "w.o1")"),
         "invalid netlist: w.o1 is used twice: it is already connected to w.o2"},
        {doc(std::string(R"("w": {"kind": "waveguide", )") + guide + "}", R"(["w.o1", "x"])", ""),
         "invalid netlist: \"x\": a port is written instance.port"},
        {doc(std::string(R"("w": {"kind": "waveguide", )") + guide + "}", "", R"("a": "w.o1", "a": "w.o2")"),
         "invalid netlist: two external ports named a"},
        {doc(std::string(R"("w": {"kind": "waveguide", )") + guide + "}", "", R"("a": "w.o1")"),
         "invalid netlist: w.o2 is neither connected nor exposed"},
    };
    for (const auto& c : cases) EXPECT_EQ(fails(c.doc), c.message) << c.doc;
}

TEST(CircuitDescription, WavelengthsAreJudgedAfterTheDescription) {
    EXPECT_EQ(fails(wg(R"(, "length": -1)"), {0.0}), "invalid netlist: w.length must be from 0 to 100000, got -1");
    EXPECT_EQ(fails(wg(), {1.5, 0.0}), "invalid wavelength: must be positive and finite, got 0 um");
    // A dangling port is found at compile, after the wavelengths.
    const std::string open = doc(std::string(R"("w": {"kind": "waveguide", )") + guide + "}", "", R"("a": "w.o1")");
    EXPECT_EQ(fails(open, {-1.0}), "invalid wavelength: must be positive and finite, got -1 um");
}

TEST(CircuitDescription, MachZehnderSpectrum) {
    const std::string mzi = std::string(R"({
      "instances": {
        "c1": {"kind": "coupler"}, "c2": {"kind": "coupler", "coupling": 0.5},
        "a": {"kind": "waveguide", )") + guide + R"(, "length": 150, "n_eff": 2},
        "b": {"kind": "waveguide", )" + guide + R"(, "length": 50, "n_eff": 2}
      },
      "connections": [["c1.o4", "a.o1"], ["a.o2", "c2.o1"], ["c1.o3", "b.o1"], ["b.o2", "c2.o2"]],
      "ports": {"out1": "c2.o4", "in1": "c1.o1", "in2": "c1.o2", "out2": "c2.o3"}
    })";
    const std::vector<double> w = {1.56, 1.5, 1.56};
    auto r = circuit_spectrum(mzi, w);
    ASSERT_TRUE(r.has_value()) << r.error().to_text();
    EXPECT_EQ(r->ports, (std::vector<std::string>{"out1", "in1", "in2", "out2"}));
    EXPECT_EQ(r->wavelengths, w);
    ASSERT_EQ(r->s.size(), 3u * 16u);
    for (std::size_t k = 0; k < 3; ++k) {
        const double l = w[k];
        const double n = 2 + (l - 1.55) * (2 - 4.2) / 1.55;  // the repeated n_eff member: last value
        const auto e = [&](double len) { return std::exp(std::complex<double>(0, 2 * M_PI * n / l * len)); };
        // S[out1][in1] at row 0, column 1.
        EXPECT_NEAR(std::abs(r->s[k * 16 + 0 * 4 + 1] - 0.5 * (e(150) - e(50))), 0, 1e-12);
    }
    EXPECT_EQ(r->s[0], r->s[32]);
    auto none = circuit_spectrum(mzi, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->ports.size(), 4u);
    EXPECT_TRUE(none->s.empty());
    // With a stop: the same spectrum while nobody asks, nothing once asked
    // (a bad description still reports its error first).
    const run::Stop stop = run::Stop::make();
    auto same = circuit_spectrum(mzi, w, stop);
    ASSERT_TRUE(same.done());
    EXPECT_EQ(same->s, r->s);
    stop.request();
    auto stopped = circuit_spectrum(mzi, w, stop);
    EXPECT_TRUE(stopped.stopped());
    EXPECT_TRUE(circuit_spectrum("{", w, stop).failed());
}

TEST(CircuitDescription, EveryKindBuildsAndTheArrayFormReads) {
    const std::string all = std::string(R"([{
        "w": {"kind": "waveguide", )") + guide + R"(},
        "b": {"kind": "bend", "radius_um": 5, )" + guide + R"(, "loss_db_per_cm": 2},
        "p": {"kind": "phase-shifter", "phase": 1},
        "c": {"kind": "coupler", "excess_loss_db": 0.1},
        "d": {"kind": "directional-coupler", "coupling_per_um": 0.05, )" + guide + R"(},
        "y": {"kind": "y-branch"},
        "r": {"kind": "ring-all-pass", )" + guide + R"(, "round_trip_loss_db": 0},
        "q": {"kind": "ring-add-drop", )" + guide + R"(, "coupling_drop": 0.2},
        "t": {"kind": "terminator"},
        "f": {"kind": "fixed", "ports": ["u", "v"], "s": [[[0, 0], [1, 0]], [[1, 0], [0, 0]]]}
      },
      [["w.o2", "b.o1"], ["b.o2", "p.o1"], ["p.o2", "c.o1"], ["c.o4", "d.o1"], ["c.o3", "y.o2"],
       ["d.o4", "r.in"], ["r.through", "q.in"], ["q.through", "f.u"], ["y.o3", "t.o1"]],
      {"in": "w.o1", "c2": "c.o2", "d2": "d.o2", "d3": "d.o3", "y1": "y.o1", "qa": "q.add", "qd": "q.drop",
       "f": "f.v"}
    ])";
    auto r = circuit_spectrum(all, one);
    ASSERT_TRUE(r.has_value()) << r.error().to_text();
    EXPECT_EQ(r->ports.size(), 8u);
    for (const auto& z : r->s) EXPECT_TRUE(std::isfinite(z.real()) && std::isfinite(z.imag()));
}

// Each row of the kinds table against its builder: given every builder
// setting of every kind, the builder reads exactly the settings its row
// lists and makes a component with the row's ports.
TEST(CircuitDescription, EachKindsRowAgreesWithItsBuilder) {
    const std::string every = R"({"wavelength_um": 1.55, "n_eff": 2.4, "n_g": 4.2, "dispersion_ps_per_nm_km": 1,
        "loss_db_per_cm": 2, "radius_um": 5, "excess_loss_db": 0.1, "coupling_per_um": 0.05,
        "round_trip_loss_db": 0.1, "ports": ["u", "v"], "s": [[[0, 0], [1, 0]], [[1, 0], [0, 0]]]})";
    std::size_t tried = 0;
    for (const auto& kind : facade::circuit::kinds()) {
        if (kind.reads_files) continue;  // the touchstone test covers it
        SCOPED_TRACE(std::string(kind.name));
        auto parsed = json::parse(every);
        ASSERT_TRUE(parsed.has_value());
        facade::circuit::Settings s;
        s.kind = std::string(kind.name);
        s.name = "x";
        std::set<std::string> read;
        for (auto& m : *parsed->if_object()) {
            read.insert(m.key);
            s.rest.insert_or_assign(std::move(m.key), std::move(m.value));
        }
        auto built = s.build();
        ASSERT_TRUE(built.has_value()) << built.error().to_text();
        for (const auto& [key, v] : s.rest) read.erase(key);
        EXPECT_EQ(read, std::set<std::string>(kind.settings.begin(), kind.settings.end()));
        std::vector<std::string> ports;
        for (const auto& p : (*built)->ports()) ports.push_back(p.name);
        if (kind.ports.empty()) continue;  // the instance names them
        EXPECT_EQ(ports, std::vector<std::string>(kind.ports.begin(), kind.ports.end()));
        ++tried;
    }
    EXPECT_EQ(tried, 9u);
}

TEST(CircuitDescription, TouchstoneInstance) {
    test_support::TempDir dir;
    const auto path = dir.path / "thru.s2p";
    {
        std::ofstream f(path);
        f << "# GHZ S RI R 50\n190000 0 0 1 0 1 0 0 0\n200000 0 0 0 1 0 1 0 0\n";
    }
    const std::string d = R"({"instances": {"m": {"kind": "touchstone", "file": ")" + path.string() +
                          R"(", "convention": "Physics"}}, "ports": {"a": "m.o1", "b": "m.o2"}})";
    const double lambda = 299792458.0 / 195000e9 * 1e6;
    auto r = circuit_spectrum(d, std::vector<double>{lambda});
    ASSERT_TRUE(r.has_value()) << r.error().to_text();
    EXPECT_NEAR(std::abs(r->s[2]), std::abs(std::complex<double>(0.5, 0.5)), 1e-6);
    const std::string bad = R"({"instances": {"m": {"kind": "touchstone", "file": ")" + path.string() +
                            R"(", "convention": "rf"}}, "ports": {"a": "m.o1", "b": "m.o2"}})";
    // The file may change between calls: such a circuit is never kept.
    facade::circuit::Kept kept;
    EXPECT_EQ(outcome(d, std::vector<double>{lambda}, &kept).text,
              outcome(d, std::vector<double>{lambda}, nullptr).text);
    EXPECT_EQ(kept.size(), 0u);
    EXPECT_EQ(fails(bad), "invalid time convention: is \"physics\" (e^(-iwt), tavrinel's) or \"engineering\" "
                          "(e^(+jwt), most RF tools'), not \"rf\" (instance \"m\")");
}

// A Mach-Zehnder interferometer of two couplers and guides of 150 and 50 µm.
const std::string mzi = doc(std::string(R"("c1": {"kind": "coupler"}, "c2": {"kind": "coupler"}, )") +
                                R"("a": {"kind": "waveguide", )" + guide + R"(, "length": 150}, )" +
                                R"("b": {"kind": "waveguide", )" + guide + R"(, "length": 50})",
                            R"(["c1.o4", "a.o1"], ["a.o2", "c2.o1"], ["c1.o3", "b.o1"], ["b.o2", "c2.o2"])",
                            R"("in1": "c1.o1", "in2": "c1.o2", "out1": "c2.o4", "out2": "c2.o3")");

// A side × side mesh of couplers whose waves run round its cells, the
// border ports exposed.
std::string mesh_of(int side) {
    std::string instances, connections, ports;
    const auto cell = [](int i, int j) { return "c" + std::to_string(i) + "_" + std::to_string(j); };
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            instances += (instances.empty() ? "\"" : ", \"") + cell(i, j) + R"(": {"kind": "coupler"})";
            const auto link = [&](const std::string& a, const std::string& b) {
                connections += (connections.empty() ? "[\"" : ", [\"") + a + "\", \"" + b + "\"]";
            };
            const auto expose = [&](const std::string& name, const std::string& at) {
                ports += (ports.empty() ? "\"" : ", \"") + name + "\": \"" + at + "\"";
            };
            const std::string north = (i + j) % 2 ? ".o3" : ".o2", south = (i + j) % 2 ? ".o2" : ".o3";
            if (j + 1 < side) link(cell(i, j) + ".o4", cell(i, j + 1) + ".o1");
            else expose("e" + std::to_string(i), cell(i, j) + ".o4");
            if (i + 1 < side) link(cell(i, j) + south, cell(i + 1, j) + ((i + 1 + j) % 2 ? ".o3" : ".o2"));
            else expose("s" + std::to_string(j), cell(i, j) + south);
            if (j == 0) expose("w" + std::to_string(i), cell(i, j) + ".o1");
            if (i == 0) expose("n" + std::to_string(j), cell(i, j) + north);
        }
    return doc(instances, connections, ports);
}

// A row of `rings` rings, each closed over its own coupler: two ports, a
// loop in every ring.
std::string ring_row(int rings) {
    std::string instances, connections;
    for (int i = 0; i < rings; ++i) {
        const std::string c = "c" + std::to_string(i), r = "r" + std::to_string(i);
        instances += (i ? ", \"" : "\"") + c + R"(": {"kind": "coupler", "coupling": 0.2}, ")" + r +
                     R"(": {"kind": "waveguide", )" + guide + R"(, "length": 20, "loss": 1})";
        connections += (i ? ", [\"" : "[\"") + c + ".o3\", \"" + r + ".o1\"], [\"" + r + ".o2\", \"" + c + ".o2\"]";
        if (i) connections += ", [\"c" + std::to_string(i - 1) + ".o4\", \"" + c + ".o1\"]";
    }
    return doc(instances, connections, R"("in": "c0.o1", "out": "c)" + std::to_string(rings - 1) + R"(.o4")");
}

// Python runs a short description's compile, and a spectrum of little work,
// at once, the others on a thread it can interrupt; either way the solves
// write into room not set. A description of 16 KiB with 2^18 wavelengths is
// short, a byte or a wavelength more is not; a spectrum of 2^25 units of
// work is little, one more wavelength is not. On either side of the last,
// every value of room holding NaNs is written, with the bits of the
// spectrum written into zeros.
TEST(CircuitDescription, SpectraEitherSideOfLittleWorkWriteEveryValue) {
    using facade::circuit::short_description;
    EXPECT_TRUE(short_description(16 * 1024, std::size_t{1} << 18));
    EXPECT_FALSE(short_description(16 * 1024 + 1, std::size_t{1} << 18));
    EXPECT_FALSE(short_description(16 * 1024, (std::size_t{1} << 18) + 1));
    const std::string row = ring_row(12);
    const run::Stop stop = run::Stop::make();
    const auto probe = facade::circuit::compile(row, one, stop);
    ASSERT_TRUE(probe.done());
    const std::size_t little = (std::size_t{1} << 25) / probe->circuit->wavelength_work();
    ASSERT_GT(little, 1000u);
    ASSERT_LT(little, 200000u);
    for (const std::size_t count : {little, little + 1}) {
        std::vector<double> w(count);
        for (std::size_t k = 0; k < count; ++k) w[k] = 1.5 + 0.1 * static_cast<double>(k) / static_cast<double>(count);
        const auto c = facade::circuit::compile(row, w, stop);
        ASSERT_TRUE(c.done());
        EXPECT_EQ(facade::circuit::little(*c), count == little);
        std::vector<std::complex<double>> s(c->values, std::complex<double>(std::nan(""), std::nan("")));
        ASSERT_TRUE(facade::circuit::solve_into(*c, s, stop).done());
        const auto zeros = circuit_spectrum(row, w);
        ASSERT_TRUE(zeros.has_value()) << zeros.error().to_text();
        EXPECT_EQ(std::memcmp(s.data(), zeros->s.data(), s.size() * sizeof(s[0])), 0) << count;
    }
}

// A compile given a number of questions gives up (nothing) once asked that
// many times: a short description full of loops does, after little of its
// analysis, and compiles whole when asked without a bound; a short MZI
// compiles within the bound.
TEST(CircuitDescription, CompilesGiveUpAfterTheirQuestions) {
    const int side = 12;
    const std::string mesh = mesh_of(side);
    ASSERT_TRUE(facade::circuit::short_description(mesh.size(), one.size()));
    const run::Stop stop = run::Stop::make();
    const auto given_up = facade::circuit::compile(mesh, one, stop, 4);
    ASSERT_FALSE(given_up.failed()) << given_up.error().to_text();
    EXPECT_TRUE(given_up.stopped());
    const auto whole = facade::circuit::compile(mesh, one, stop);
    ASSERT_TRUE(whole.done());
    EXPECT_EQ(whole->circuit->ports().size(), 4u * side);
    const auto quick = facade::circuit::compile(mzi, one, stop, facade::circuit::questions_unstoppable);
    ASSERT_FALSE(quick.failed()) << quick.error().to_text();
    EXPECT_TRUE(quick.done());
}

// A kept circuit gives the bits and messages a fresh compile gives, though
// it has made the analyses a fresh one makes on first use; the second call
// takes it.
TEST(CircuitDescription, KeptCircuitsGiveWhatFreshOnesGive) {
    // A loop-free pair of fixed blocks whose product overflows: the
    // feed-forward value is not finite, so the elimination, and the
    // analysis it waits for, are made on first use.
    const std::string huge = R"([[0, 0], [1e200, 0]], [[1e200, 0], [0, 0]])";
    const std::string overflowing =
        doc(R"("f": {"kind": "fixed", "ports": ["a", "b"], "s": [)" + huge + R"(]}, )" +
                R"("g": {"kind": "fixed", "ports": ["a", "b"], "s": [)" + huge + "]}",
            R"(["f.b", "g.a"])", R"("in": "f.a", "out": "g.b")");
    std::vector<double> many;
    for (int k = 0; k < 37; ++k) many.push_back(1.5 + 0.003 * k);
    struct Case {
        std::string doc;
        std::vector<double> wavelengths;
    };
    const std::vector<Case> cases = {{mzi, many},          {mzi, {1.55, 0.0}},      {mesh_of(6), many},
                                     {overflowing, one},   {overflowing, many},     {wg(), {1.55, -1.0}}};
    for (const auto& c : cases) {
        facade::circuit::Kept kept;
        // Kept by a first call at one wavelength.
        const Outcome first = outcome(c.doc, one, &kept);
        ASSERT_EQ(kept.size(), 1u);
        const std::size_t before = kept.bytes();
        const Outcome fresh = outcome(c.doc, c.wavelengths, nullptr);
        for (int again = 0; again < 2; ++again) {
            const Outcome taken = outcome(c.doc, c.wavelengths, &kept);
            EXPECT_EQ(taken.text, fresh.text);
            EXPECT_TRUE(taken.circuit == nullptr || taken.circuit == first.circuit);
        }
        // What it made since is counted at the next look-up.
        EXPECT_NE(kept.find(c.doc), nullptr);
        EXPECT_GE(kept.bytes(), before);
        if (c.doc == overflowing) {
            EXPECT_GT(kept.bytes(), before);
        }
        // A stop asked before is heard by a kept circuit as by a fresh one.
        const run::Stop stopped = run::Stop::make();
        stopped.request();
        EXPECT_EQ(outcome(c.doc, c.wavelengths, &kept, stopped).text, "stopped");
    }
}

// At most so many circuits, so many bytes, the least recently used dropped
// first; a circuit that grows past the bytes is dropped at the next count;
// circuits that read files are never kept.
TEST(CircuitDescription, KeptCircuitsAreBounded) {
    const std::string a = mzi, b = mesh_of(3), c = wg();
    facade::circuit::Kept two({2, std::size_t{1} << 30});
    for (const auto* d : {&a, &b, &a, &c}) outcome(*d, one, &two);
    EXPECT_EQ(two.size(), 2u);
    EXPECT_EQ(two.find(b), nullptr);
    EXPECT_NE(two.find(a), nullptr);
    EXPECT_NE(two.find(c), nullptr);

    facade::circuit::Kept small({16, 64});
    const Outcome taken = outcome(a, one, &small);
    EXPECT_EQ(taken.text, outcome(a, one, nullptr).text);
    EXPECT_EQ(small.size(), 0u);
    EXPECT_EQ(small.bytes(), 0u);

    // The mesh's analyses are made at compile time; a loop-free chain makes
    // them on first need, and grows.
    const std::string chain = doc(std::string(R"("u": {"kind": "waveguide", )") + guide + R"(}, "v": {"kind": "waveguide", )" +
                                      guide + "}",
                                  R"(["u.o2", "v.o1"])", R"("a": "u.o1", "b": "v.o2")");
    facade::circuit::Kept sized;
    outcome(chain, one, &sized);
    const std::size_t bytes = sized.bytes();
    ASSERT_GT(bytes, 0u);
    facade::circuit::Kept exact({16, bytes});
    outcome(chain, one, &exact);
    ASSERT_EQ(exact.size(), 1u);
    ASSERT_TRUE(exact.find(chain)->analyse_now({}).done());
    exact.trim();
    EXPECT_EQ(exact.size(), 0u);
    EXPECT_EQ(exact.bytes(), 0u);
}

// The circuits kept for later calls are counted beside a call's spectrum:
// on a machine where the call fits alone but not beside them they are
// dropped (the call's own stays kept); a call refused alone leaves them, and
// on a machine with room for all they stay.
TEST(CircuitDescription, KeptCircuitsMakeRoomForACall) {
    std::vector<double> many;
    for (int k = 0; k < 37; ++k) many.push_back(1.5 + 0.003 * k);
    const std::string fresh = outcome(mzi, many, nullptr).text;
    const auto refused = [&](std::uint64_t machine, facade::circuit::Kept* kept) {
        const checked::AssumedMemory assumed(machine);
        return outcome(mzi, many, kept).text.find("needs about") != std::string::npos;
    };
    // The least machine on which the spectrum fits alone.
    std::uint64_t lo = 1, least = std::uint64_t{1} << 40;
    ASSERT_TRUE(refused(lo, nullptr));
    ASSERT_FALSE(refused(least, nullptr));
    while (least - lo > 1) {
        const std::uint64_t mid = lo + (least - lo) / 2;
        (refused(mid, nullptr) ? lo : least) = mid;
    }
    const std::string other = mesh_of(6);
    facade::circuit::Kept kept;
    outcome(other, one, &kept);
    ASSERT_GT(kept.bytes(), 0u);
    EXPECT_TRUE(refused(least - 1, &kept));
    EXPECT_NE(kept.find(other), nullptr);
    {
        const checked::AssumedMemory assumed(least);
        EXPECT_EQ(outcome(mzi, many, &kept).text, fresh);
    }
    EXPECT_EQ(kept.find(other), nullptr);
    EXPECT_NE(kept.find(mzi), nullptr);
    outcome(other, one, &kept);
    EXPECT_FALSE(refused(least + kept.bytes(), &kept));
    EXPECT_NE(kept.find(other), nullptr);
    EXPECT_NE(kept.find(mzi), nullptr);
}

// The process's kept circuits make room for every engine's call the same
// way: on a machine where the call fits alone but not beside them they are
// dropped; a call refused alone, or one with room beside them, leaves them.
TEST(CircuitDescription, KeptCircuitsMakeRoomForEveryEnginesCall) {
    using Check = halt::Ask;
    struct Case {
        const char* engine;
        std::uint64_t needed;
        Check check;
    };
    const std::uint64_t solve = static_cast<std::uint64_t>(
        std::ceil(mode::vector::solve_memory(4000, 8000, 2, true, pool::threads()).peak));
    const std::vector<Case> cases{
        {"fdfd", 3u << 20, [] { return fdfd::memory::check(3u << 20, "the solve").has_value(); }},
        {"vector modes", solve,
         [] { return mode::vector::check_solve_memory(80, 50, 8000, 2, true).has_value(); }},
        {"cross-section", 3000u * (36 * 32 + 16), [] { return facade::check_section_cells(60, 50).has_value(); }},
    };
    facade::circuit::Kept& kept = facade::circuit::Kept::process();
    const std::string other = mesh_of(6);
    for (const Case& c : cases) {
        outcome(other, one, &kept);
        ASSERT_NE(kept.find(other), nullptr);
        const std::uint64_t held = kept.bytes();
        ASSERT_GT(held, 0u);
        const auto on = [&](std::uint64_t machine) {
            const checked::AssumedMemory assumed(machine);
            return c.check();
        };
        EXPECT_FALSE(on(c.needed - 1)) << c.engine;
        EXPECT_NE(kept.find(other), nullptr) << c.engine;
        EXPECT_TRUE(on(c.needed + held)) << c.engine;
        EXPECT_NE(kept.find(other), nullptr) << c.engine;
        EXPECT_TRUE(on(c.needed + held - 1)) << c.engine;
        EXPECT_EQ(kept.find(other), nullptr) << c.engine;
    }
}

TEST(CircuitDescription, SizesAreBounded) {
    std::string deep(200, '[');
    EXPECT_NE(fails(deep).find("can't read netlist"), std::string::npos);
    std::string many = "{\"instances\": {";
    for (int i = 0; i <= 100000; ++i) many += (i ? ", \"" : "\"") + std::to_string(i) + "\": {}";
    many += "}, \"ports\": {}}";
    EXPECT_EQ(fails(many).substr(0, 48), "can't read netlist: more than 100000 instances a");
    // A system whose solves would hold too many values per wavelength.
    std::string wide = "{\"instances\": {";
    for (int i = 0; i < 4100; ++i) wide += (i ? ", \"t" : "\"t") + std::to_string(i) + "\": {\"kind\": \"terminator\"}";
    wide += "}, \"ports\": {";
    for (int i = 0; i < 4100; ++i) wide += (i ? ", \"p" : "\"p") + std::to_string(i) + "\": \"t" + std::to_string(i) + ".o1\"";
    wide += "}}";
    EXPECT_EQ(fails(wide), "invalid circuit: can't assemble its system: 4100 ports with 4100 external ones need more "
                           "memory per wavelength than a solve may take");
    std::string big(17u << 20, ' ');
    EXPECT_EQ(fails(big), "can't read netlist: the description is longer than 16777216 bytes");
}

}  // namespace
