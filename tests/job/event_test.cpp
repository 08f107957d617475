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
