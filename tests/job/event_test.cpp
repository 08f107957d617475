// Lines of the events log: exact texts, key orders of every variant, and
// the JSON rules for non-finite numbers and absent values.
#include <cmath>
#include <cstring>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <atomic>

#include <oneapi/tbb/task_arena.h>

#include "job/event.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using job::Event;

std::string line(const Event& e) {
    std::string out;
    e.write_json(out);
    return out;
}

raster::Raster small_raster() {
    raster::Raster r;
    r.nx = 2;
    r.ny = 1;
    r.x0 = 0;
    r.x1 = 0.5;
    r.y0 = -1;
    r.y1 = 1;
    r.values = {2.085f, 12.0f};
    return r;
}

TEST(Event, ExactLines) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    job::Scene empty_scene;
    empty_scene.x_um = {0, 1};
    empty_scene.y_um = {-1, 1};
    empty_scene.z_um = {1, 3.22};
    empty_scene.wavelength_um = 1.55;
    empty_scene.substrate = {"Si", 12.1};
    empty_scene.cladding = {"SiO2", 2.085};
    empty_scene.layers = {{"BOX", {0, 2}, {"SiO2", 2.085}, {"SiO2", 2.085}}};

    job::Scene one_shape = empty_scene;
    one_shape.layers.clear();
    one_shape.shapes = {{"Si", {{0, 0}, {1, 0}, {1, 1}}}};

    const std::vector<std::pair<Event, std::string>> cases = {
        {job::Started{"conformance-modes", "modes"}, R"({"type":"started","job":"conformance-modes","kind":"modes"})"},
        {job::Finished{std::nullopt, 0.25}, R"({"type":"finished","stopped":null,"seconds":0.25})"},
        {job::Finished{"requested", 3}, R"({"type":"finished","stopped":"requested","seconds":3})"},
        {job::Finished{"timeout", inf}, R"({"type":"finished","stopped":"timeout","seconds":null})"},
        {job::SolveError{std::nullopt, 1.55, "eigen-residual, mode 1 of 2", 1e-12},
         R"({"type":"solve_error","point":null,"value":1.55,"measure":"eigen-residual, mode 1 of 2","error":0.000000000001})"},
        {job::SolveError{3, nan, "m", -inf}, R"({"type":"solve_error","point":3,"value":null,"measure":"m","error":null})"},
        {empty_scene,
         R"({"type":"scene","x_um":[0,1],"y_um":[-1,1],"z_um":[1,3.22],"wavelength_um":1.55,)"
         R"("substrate":{"material":"Si","eps":12.1},"cladding":{"material":"SiO2","eps":2.085},)"
         R"("layers":[{"name":"BOX","z_um":[0,2],"material":{"material":"SiO2","eps":2.085},)"
         R"("background":{"material":"SiO2","eps":2.085}}],"shapes":[]})"},
        {one_shape,
         R"({"type":"scene","x_um":[0,1],"y_um":[-1,1],"z_um":[1,3.22],"wavelength_um":1.55,)"
         R"("substrate":{"material":"Si","eps":12.1},"cladding":{"material":"SiO2","eps":2.085},)"
         R"("layers":[],"shapes":[{"layer":"Si","outline":[[0,0],[1,0],[1,1]]}]})"},
        {job::Permittivity{"top view of layer Si", {"x", "y"}, 1.55, small_raster()},
         R"({"type":"permittivity","view":"top view of layer Si","axes":["x","y"],"wavelength_um":1.55,)"
         R"("raster":{"nx":2,"ny":1,"x0":0,"x1":0.5,"y0":-1,"y1":1,"values":[2.085,12]}})"},
        {job::Mode{"mode 1 of 2", 1.55, {2.4, -0.001}, 0.98, small_raster(), 2},
         R"({"type":"mode","label":"mode 1 of 2","wavelength_um":1.55,"effective_index":[2.4,-0.001],)"
         R"("te_fraction":0.98,"intensity":{"nx":2,"ny":1,"x0":0,"x1":0.5,"y0":-1,"y1":1,"values":[2.085,12]},)"
         R"("cut_y_um":2})"},
        {job::SweepPermittivity{3, 0.45, {"side view at y = 0", {"x", "z"}, 1.55, small_raster()}},
         R"({"type":"sweep_permittivity","point":3,"value":0.45,"view":"side view at y = 0","axes":["x","z"],)"
         R"("wavelength_um":1.55,"raster":{"nx":2,"ny":1,"x0":0,"x1":0.5,"y0":-1,"y1":1,"values":[2.085,12]}})"},
        {job::SParameters{1.55, {"a", "b"}, {2.5}, {{{1, 0}, {0, -1}}}},
         R"({"type":"s_parameters","wavelength_um":1.55,"ports":["a","b"],"effective_indices":[2.5],)"
         R"("s":[[[1,0],[0,-1]]]})"},
        {job::Solver{"mode::vector", {10, 20}, 0.05, 1200, {{"nodes", "a \"b\"\nc"}}},
         R"({"type":"solver","module":"mode::vector","cells":[10,20],"step_um":0.05,"unknowns":1200,)"
         R"("details":[["nodes","a \"b\"\nc"]]})"},
        {job::FdtdProgress{7, 1.5, 10, 0.5, std::nullopt, 0.1, 0, 1e9},
         R"({"type":"fdtd_progress","step":7,"time_um":1.5,"until_um":10,"decay":0.5,"fraction":null,)"
         R"("steps_seconds":0.1,"frames_seconds":0,"cell_updates_per_second":1000000000})"},
    };
    for (const auto& [event, expected] : cases) EXPECT_EQ(line(event), expected);
}

TEST(Event, RasterValuesNonFiniteBecomeNull) {
    raster::Raster r = small_raster();
    r.values = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    const std::string l = line(job::Permittivity{"v", {"x", "z"}, 1, r});
    EXPECT_NE(l.find(R"("values":[null,null])"), std::string::npos) << l;
    EXPECT_TRUE(json::parse(l).has_value());
}

// Every variant: its tag, then its keys in the documented order, nothing
// else, and the line reads back as JSON.
TEST(Event, TagsAndKeyOrderOfEveryVariant) {
    struct Case {
        Event event;
        std::string tag;
        std::vector<std::string> keys;
    };
    const std::vector<Case> cases = {
        {job::Started{}, "started", {"job", "kind"}},
        {job::Scene{}, "scene", {"x_um", "y_um", "z_um", "wavelength_um", "substrate", "cladding", "layers", "shapes"}},
        {job::Permittivity{}, "permittivity", {"view", "axes", "wavelength_um", "raster"}},
        {job::Mode{}, "mode", {"label", "wavelength_um", "effective_index", "te_fraction", "intensity", "cut_y_um"}},
        {job::SweepPoint{}, "sweep_point", {"parameter", "value", "wavelength_um", "effective_indices", "te_fractions"}},
        {job::Field{}, "field", {"label", "wavelength_um", "z_um", "intensity"}},
        {job::SParameters{}, "s_parameters", {"wavelength_um", "ports", "effective_indices", "s"}},
        {job::Finished{}, "finished", {"stopped", "seconds"}},
        {job::ModeField{}, "mode_field", {"label", "wavelength_um", "component", "values"}},
        {job::SweepShapes{}, "sweep_shapes", {"point", "value", "shapes"}},
        {job::SweepPermittivity{}, "sweep_permittivity", {"point", "value", "view", "axes", "wavelength_um", "raster"}},
        {job::SweepMode{},
         "sweep_mode",
         {"point", "value", "label", "wavelength_um", "effective_index", "te_fraction", "intensity", "component", "field",
          "cut_y_um"}},
        {job::Sweep{}, "sweep", {"parameter", "from", "to", "points"}},
        {job::SweepField{}, "sweep_field", {"point", "value", "label", "wavelength_um", "z_um", "intensity"}},
        {job::Cut{}, "cut", {"normal", "at_um"}},
        {job::Solver{}, "solver", {"module", "cells", "step_um", "unknowns", "details"}},
        {job::SolveError{}, "solve_error", {"point", "value", "measure", "error"}},
        {job::FdtdFrame{},
         "fdtd_frame",
         {"step", "time_um", "field", "z_um", "nx", "ny", "x_um", "y_um", "peak", "data"}},
        {job::FdtdProgress{},
         "fdtd_progress",
         {"step", "time_um", "until_um", "decay", "fraction", "steps_seconds", "frames_seconds",
          "cell_updates_per_second"}},
        {job::FdtdSpectrum{},
         "fdtd_spectrum",
         {"monitor", "kind", "quantity", "wavelengths_um", "series", "time_um", "last"}},
        {job::FdtdResonances{}, "fdtd_resonances", {"monitor", "position_um", "component", "resonances"}},
    };
    ASSERT_EQ(cases.size(), std::variant_size_v<Event::Kind>);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(c.event.kind().index(), i) << c.tag;
        EXPECT_EQ(c.event.tag(), c.tag);
        const std::string l = line(c.event);
        EXPECT_EQ(l.find('\n'), std::string::npos);
        auto v = json::parse(l);
        ASSERT_TRUE(v.has_value()) << l;
        const json::Object& o = *v->if_object();
        std::vector<std::string> keys;
        for (const json::Member& m : o) keys.push_back(m.key);
        std::vector<std::string> expected{"type"};
        expected.insert(expected.end(), c.keys.begin(), c.keys.end());
        EXPECT_EQ(keys, expected) << l;
        EXPECT_EQ(*o.find("type")->if_string(), c.tag);
    }
}

// A large raster is formatted in parallel chunks; the text must be the one
// the raster's own JSON form gives, value for value.
TEST(Event, LargeRasterMatchesTheRastersOwnJson) {
    raster::Raster r;
    r.nx = 300;
    r.ny = 301;
    r.x0 = -1.5;
    r.x1 = 2;
    r.y0 = 0;
    r.y1 = 1e-7;
    std::mt19937 g(7);
    std::uniform_real_distribution<float> eps(1, 13);
    r.values.resize(r.nx * r.ny);
    for (std::size_t i = 0; i < r.values.size(); ++i) {
        std::uint32_t bits = g();
        float any;
        std::memcpy(&any, &bits, sizeof any);
        r.values[i] = i % 5 == 0 ? any : eps(g);
    }
    r.values[0] = std::numeric_limits<float>::quiet_NaN();
    r.values[70000] = -std::numeric_limits<float>::infinity();
    r.values[70001] = 3e38f;
    const std::string expected = json::to_text(r.to_json());
    const std::string l = line(job::Permittivity{"v", {"x", "y"}, 1.55, r});
    const std::string prefix = R"({"type":"permittivity","view":"v","axes":["x","y"],"wavelength_um":1.55,"raster":)";
    ASSERT_TRUE(l.starts_with(prefix));
    EXPECT_EQ(l.substr(prefix.size()), expected + "}");
}

TEST(Event, FormattingALargeRasterAsksTheStop) {
    raster::Raster r;
    r.nx = 400;
    r.ny = 300;
    r.values.assign(r.nx * r.ny, 2.25f);
    const job::Event e(job::Permittivity{"v", {"x", "y"}, 1.55, r});
    std::string whole;
    e.write_json(whole);
    // Never stopping: the same line; the predicate is asked per chunk.
    std::atomic<int> asked{0};
    std::string line;
    EXPECT_TRUE(e.write_json_until(line, [&] {
        ++asked;
        return false;
    }));
    EXPECT_EQ(line, whole);
    EXPECT_GT(asked.load(), 0);
    // Stopping: the line is left unfinished and reported so.
    line.clear();
    EXPECT_FALSE(e.write_json_until(line, [] { return true; }));
    // The outlines of a scene of many shapes too.
    job::Scene scene;
    for (int i = 0; i < 600; ++i) scene.shapes.push_back(job::SceneShape{"Si", std::vector<job::Pair>(64, {0.5, 1})});
    std::string full;
    job::Event(scene).write_json(full);
    line.clear();
    EXPECT_TRUE(job::Event(scene).write_json_until(line, [] { return false; }));
    EXPECT_EQ(line, full);
    line.clear();
    EXPECT_FALSE(job::Event(scene).write_json_until(line, [] { return true; }));
    // A small raster is written whole without asking.
    r.nx = r.ny = 10;
    r.values.assign(100, 1.0f);
    line.clear();
    EXPECT_TRUE(job::Event(job::Permittivity{"v", {"x", "y"}, 1.55, r}).write_json_until(line, [] { return true; }));
}

// A large raster's values are formatted in chunks of 2^15, each pass asking
// the stop before every chunk. On one thread the questions come in order:
// a stop at any of them ends the line there, and the line has not grown
// past the text before its values: its room is laid out by the chunks
// themselves, after their questions, never filled at once before them.
TEST(Event, ALargeRastersLineGrowsOnlyByChunksAskedFor) {
    constexpr std::size_t grain = std::size_t{1} << 15, chunks = 6;
    raster::Raster r;
    r.nx = 5 * grain + 7;
    r.ny = 1;
    r.values.resize(r.nx);
    for (std::size_t i = 0; i < r.nx; ++i) r.values[i] = 1.0f + static_cast<float>(i % 977) / 64.0f;
    const job::Event e(job::Permittivity{"v", {"x", "y"}, 1.55, r});
    std::string whole;
    e.write_json(whole);
    const std::size_t head = whole.find("\"values\":[") + 10;
    oneapi::tbb::task_arena(1).execute([&] {
        std::size_t asked = 0;
        std::string line;
        ASSERT_TRUE(e.write_json_until(line, [&] { return ++asked == 0; }));
        EXPECT_EQ(line, whole);
        ASSERT_EQ(asked, 2 * chunks);  // once per chunk in each of the two passes
        for (std::size_t k = 1; k <= 2 * chunks; ++k) {
            asked = 0;
            line.clear();
            EXPECT_FALSE(e.write_json_until(line, [&] { return ++asked == k; })) << k;
            EXPECT_EQ(asked, k);
            // None of the values' text: at most the three brackets that
            // close the raster, the event and the line after them.
            EXPECT_LE(line.size(), head + 3) << "a stop at question " << k;
        }
    });
}

// Every event that carries rasters, at sizes on both sides of the serial
// limit and across several chunks. The values are the longest texts a float
// takes and the label is long, so that the line outgrows the room reserved
// for it (16 bytes a value) while the chunks lay it out: the string then
// reallocates into more room than was asked for, and none of that room may
// end up in the line. Each line must read as JSON, hold each raster's own
// JSON text (the serial path's), and end where the event ends.
struct RasterEvent {
    const char* name;
    std::size_t rasters;  // how many rasters of the size it carries
    job::Event (*make)(const std::string& label, const raster::Raster& r);
};

const RasterEvent raster_events[] = {
    {"permittivity", 1, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::Permittivity{l, {"x", "y"}, 1.55, r};
     }},
    {"mode", 1, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::Mode{l, 1.55, {2.4, -1e-9}, 0.97, r, 0.11};
     }},
    {"field", 1, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::Field{l, 1.55, 0.11, r};
     }},
    {"mode_field", 1, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::ModeField{l, 1.55, "Ex", r};
     }},
    {"sweep_permittivity", 1, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::SweepPermittivity{3, 0.25, job::Permittivity{l, {"x", "z"}, 1.5, r}};
     }},
    {"sweep_mode", 2, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::SweepMode{3, 0.25, l, 1.55, {2.4, 0}, 0.5, r, "Ey", r, 0.11};
     }},
    {"sweep_field", 1, [](const std::string& l, const raster::Raster& r) -> job::Event {
         return job::SweepField{3, 0.25, job::Field{l, 1.55, 0.11, r}};
     }},
};

raster::Raster long_valued_raster(std::size_t n) {
    raster::Raster r;
    r.nx = n;
    r.ny = 1;
    r.x0 = -1.25;
    r.x1 = 3.5;
    r.y0 = 0;
    r.y1 = 0.01;
    std::mt19937 g(11);
    std::uniform_int_distribution<int> exponent(-37, -11);
    std::uniform_real_distribution<float> mantissa(1.0f, 9.99f);
    r.values.resize(n);
    // Negative with nine significant digits and a two-digit exponent:
    // "-1.23456791e-30", fifteen characters and a comma.
    for (auto& v : r.values) v = -mantissa(g) * std::pow(10.0f, static_cast<float>(exponent(g)));
    return r;
}

TEST(Event, RasterLinesAreWholeOnBothSidesOfEverySizeLimit) {
    const std::string label(700, 'L');
    for (const std::size_t n : {job::kSerialValues, job::kSerialValues + 1, 3 * job::kValuesChunk + 5}) {
        const raster::Raster r = long_valued_raster(n);
        const std::string values_text = json::to_text(r.to_json());
        for (const RasterEvent& c : raster_events) {
            const job::Event e = c.make(label, r);
            // Into an empty line and after text already held (a buffer the
            // caller reuses), on one thread and on the pool.
            for (const std::string& before : {std::string(), std::string(5000, 'p')}) {
                for (const int threads : {1, 4}) {
                    if (threads > 1 && n <= job::kSerialValues) continue;
                    std::string l = before;
                    oneapi::tbb::task_arena(threads).execute([&] { e.write_json(l); });
                    const std::string what = std::string(c.name) + " of " + std::to_string(n) + " values, " +
                                             std::to_string(threads) + " threads, " +
                                             std::to_string(before.size()) + " bytes before";
                    ASSERT_TRUE(l.starts_with(before)) << what;
                    const std::string_view line = std::string_view(l).substr(before.size());
                    ASSERT_EQ(line.find('\xFF'), std::string_view::npos) << what;
                    ASSERT_EQ(line.find('\0'), std::string_view::npos) << what;
                    const auto parsed = json::parse(line);
                    ASSERT_TRUE(parsed) << what << ": " << parsed.error().to_text();
                    EXPECT_EQ(*parsed->find("type")->if_string(), c.name) << what;
                    // Each raster is its own JSON text, in place.
                    std::size_t at = 0, found = 0;
                    while ((at = line.find(values_text, at)) != std::string_view::npos) {
                        ++found;
                        at += values_text.size();
                    }
                    EXPECT_EQ(found, c.rasters) << what;
                    EXPECT_EQ(line.back(), '}') << what;
                }
            }
        }
    }
}

// A stop that lands inside the chunked pass of any raster event leaves what
// the line held before untouched, holds no byte that was not written, and
// reports stopped; a stop that never comes gives the whole line. On the pool the questions come from several
// threads at once.
TEST(Event, AStopInsideTheChunkedPassLeavesNoPartOfTheLine) {
    const raster::Raster r = long_valued_raster(3 * job::kValuesChunk + 5);
    const std::string label(700, 'L');
    const std::string before = "previous line";
    for (const RasterEvent& c : raster_events) {
        const job::Event e = c.make(label, r);
        std::string whole = before;
        e.write_json(whole);
        for (const int threads : {1, 4}) {
            for (int k : {1, 4, 5, 8, 9, 16}) {
                std::atomic<int> asked{0};
                std::string l = before;
                halt::Outcome<void> out;
                oneapi::tbb::task_arena(threads).execute([&] {
                    out = e.write_json_until(l, [&] { return ++asked >= k; });
                });
                const std::string what = std::string(c.name) + " stopped at question " + std::to_string(k) +
                                         " on " + std::to_string(threads) + " threads";
                if (out.stopped()) {
                    // The caller drops the unfinished line; what it holds is
                    // still only bytes that were written.
                    ASSERT_TRUE(l.starts_with(before)) << what;
                    EXPECT_EQ(l.find('\xFF'), std::string::npos) << what;
                    EXPECT_EQ(l.find('\0'), std::string::npos) << what;
                    EXPECT_LE(l.size(), whole.size()) << what;
                } else {
                    ASSERT_TRUE(out) << what;
                    EXPECT_EQ(l, whole) << what;
                    EXPECT_LT(asked.load(), k) << what;
                }
            }
        }
    }
}

TEST(Event, NestedRecordsOfFdtdEvents) {
    job::FdtdSpectrum s{"m1", "flux", "T", {1.5, 1.6}, {{"a", {0.5, 0.25}}}, 100, true};
    EXPECT_EQ(line(s), R"({"type":"fdtd_spectrum","monitor":"m1","kind":"flux","quantity":"T","wavelengths_um":[1.5,1.6],)"
                       R"("series":[{"label":"a","values":[0.5,0.25]}],"time_um":100,"last":true})");
    job::FdtdResonances r{"p", {0, 1, 2}, "Ez", {{1.55, 0.645, 1000, 0.001, 2, 1e-6}}};
    EXPECT_EQ(line(r), R"({"type":"fdtd_resonances","monitor":"p","position_um":[0,1,2],"component":"Ez",)"
                       R"("resonances":[{"wavelength_um":1.55,"frequency":0.645,"q":1000,"decay":0.001,"amplitude":2,)"
                       R"("error":0.000001}]})");
}

}  // namespace
