// The conformance cases: their sample inputs byte for byte, the result
// encodings, and the cases themselves (order, argument forms, scratch files).
#include <cmath>
#include <complex>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facade/conformance/cases.hpp"
#include "facade/conformance/encode.hpp"
#include "facade/conformance/samples.hpp"
#include "facade/job.hpp"
#include "json/write.hpp"
#include "run/io.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fc = facade::conformance;

// Sorting the members makes the text independent of the order in which a builder inserted them,
// and the forced point keeps doubles apart from integers: a double 10 prints as 10.0, while an
// integer 5 stays 5. The expected texts in the tests below rely on both settings, so changing
// either one breaks them even when the values are right.
std::string render(const json::Value& v) {
    return json::to_text(v, json::Style{.sorted_members = true, .point_on_whole = true});
}

TEST(ConformanceSamples, DocumentsByteForByte) {
    const std::string modes = render(fc::modes_job());
    const std::string fdfd = render(fc::fdfd_job());
    const std::string mzi = render(fc::mzi());
    // The text pins number types as well as values: the mode count and the timeout print without a
    // point because they are integers, while step_nm is a double and prints as 40.0.
    EXPECT_EQ(modes,
              R"({"name":"conformance-modes","task":{"kind":"modes","layer":"Si","modes":1,"propagation":"x",)"
              R"("rect":[{"center_um":[0.0,0.0],"layer":"Si","size_um":[10.0,0.5]}],"stack":"soi_220",)"
              R"("step_nm":40.0,"wavelength_um":1.55,"y_um":[-1.0,1.0]},"timeout_minutes":5})");
    EXPECT_EQ(fdfd,
              R"({"name":"conformance-fdfd","task":{"kind":"fdfd","layer":"Si","polarization":"te",)"
              R"("port":[{"side":"left","x_um":-1.5},{"side":"right","x_um":1.5}],)"
              R"("rect":[{"center_um":[0.0,0.0],"layer":"Si","size_um":[6.0,0.5]}],"stack":"soi_220",)"
              R"("step_nm":50.0,"wavelength_um":1.55,"x_um":[-3.0,3.0],"y_um":[-2.0,2.0]},"timeout_minutes":5})");
    // Object members come out sorted, but arrays keep the order of the builder, so the order of
    // the connections is part of what is compared.
    EXPECT_EQ(mzi,
              R"({"connections":[["split.o3","upper.o1"],["split.o4","lower.o1"],["upper.o2","combine.o2"],)"
              R"(["lower.o2","combine.o1"]],"instances":{"combine":{"coupling":0.5,"kind":"coupler"},)"
              R"("lower":{"kind":"waveguide","length":100.0,"loss":2.7,"n_eff":2.44506,"n_g":4.172901,)"
              R"("wavelength_um":1.55},"split":{"coupling":0.5,"kind":"coupler"},"upper":{"kind":"waveguide",)"
              R"("length":150.0,"loss":2.7,"n_eff":2.44506,"n_g":4.172901,"wavelength_um":1.55}},)"
              R"("ports":{"in1":"split.o2","in2":"split.o1","out1":"combine.o3","out2":"combine.o4"}})");
    EXPECT_EQ(modes.size(), 252u);
    EXPECT_EQ(fdfd.size(), 324u);
    EXPECT_EQ(mzi.size(), 515u);
    // Every call builds the same values; the documents are valid jobs.
    EXPECT_EQ(fc::modes_job(), fc::modes_job());
    EXPECT_EQ(fc::mzi(), fc::mzi());
    EXPECT_TRUE(facade::check_job(fc::job(fc::modes_job())));
    EXPECT_TRUE(facade::check_job(fc::job(fc::fdfd_job())));
    // The job carries its document as text, and that text has to equal the output of render, so
    // fc::job must use the same member order and number style. std::get throws if the job holds
    // another form.
    EXPECT_EQ(std::get<facade::JobSource::Text>(fc::job(fc::modes_job()).form).text, modes);
    EXPECT_EQ(std::get<facade::JobSource::Text>(fc::job(fc::modes_job()).form).format, "json");
}

// The grid has 21 x nodes and 16 y nodes, which bound 20 by 15 cells. Rows run along y and the
// entries within a row along x, so a cell is rows[j][i].
TEST(ConformanceSamples, Strip) {
    const fc::Strip s = fc::strip();
    // The sizes are asserted, not just expected, because the loops and the fixed indices below
    // would read out of range on a shorter grid.
    ASSERT_EQ(s.x_um.size(), 21u);
    ASSERT_EQ(s.y_um.size(), 16u);
    ASSERT_EQ(s.rows.size(), 15u);
    int core = 0;
    for (std::size_t j = 0; j < s.rows.size(); ++j) {
        ASSERT_EQ(s.rows[j].size(), 20u);
        for (std::size_t i = 0; i < 20; ++i) {
            // A cell belongs to the core when its upper edges lie within 0.25 in x and 0.11 in y.
            // The small tolerance keeps a node that rounding has pushed just above the limit from
            // dropping its cell.
            const bool in_core = s.x_um[i + 1] <= 0.25 + 1e-12 && s.y_um[j + 1] <= 0.11 + 1e-12;
            EXPECT_EQ(s.rows[j][i], in_core ? 12.0 : 2.085) << i << ", " << j;
            core += s.rows[j][i] == 12.0;
        }
    }
    // Five cells along x (5 * 0.05 = 0.25) times two along y (2 * 0.055 = 0.11) make ten.
    EXPECT_EQ(core, 10);
    // The x nodes keep the rounding error of the product: 3 * 0.05 in doubles is
    // 0.15000000000000002, not 0.15. These checks compare exactly, so computing the nodes another
    // way, or rounding them, would change the sample bytes.
    EXPECT_EQ(render(json::Value(s.x_um[3])), "0.15000000000000002");
    EXPECT_EQ(s.x_um[6], 0.30000000000000004);
    EXPECT_EQ(s.x_um[7], 0.35000000000000003);
    EXPECT_EQ(s.x_um[12], 0.6000000000000001);
    EXPECT_EQ(s.x_um[14], 0.7000000000000001);
    EXPECT_EQ(s.x_um[17], 0.8500000000000001);
    EXPECT_EQ(s.x_um[19], 0.9500000000000001);
    EXPECT_EQ(s.x_um[20], 1.0);
    // The y nodes all come out as their rounded decimals.
    for (std::size_t j = 0; j < s.y_um.size(); ++j) EXPECT_EQ(s.y_um[j], static_cast<double>(j * 55) / 1000.0) << j;
    EXPECT_EQ(render(json::Value(s.y_um[15])), "0.825");
}

using C = std::complex<double>;

TEST(ConformanceEncodings, Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Entry k is (2k, 2k+1), so the numbers in an expected text show which flat entry landed
    // where, and a swapped axis shows up.
    const std::vector<C> z = {{0, 1}, {2, 3}, {4, 5}, {6, 7}, {8, 9}, {10, 11}, {12, 13}, {14, 15}};
    const std::vector<json::Value> three = {json::Value(1.0), json::Value(2.0), json::Value(3.0)};
    using Sh = std::vector<std::size_t>;

    // Three x and two y nodes give six values per component. They are encoded as two rows of
    // three, so y is the outer axis and x the inner one.
    facade::VectorMode vm;
    vm.effective_index = C(2.4, 0);
    vm.te_fraction = 1.0;
    vm.x_um = {0.5, 1.5, 2.5};
    vm.y_um = {0.5, 1.5};
    vm.ex = vm.ey = vm.ez = vm.hx = vm.hy = vm.hz = std::vector<C>(6, C(1, -0.5));
    // Index 5 is the last of the six values, so it lands in row 1, column 2 of hz. JSON has no NaN
    // or infinity, and both parts become null.
    vm.hz[5] = C(nan, inf);
    facade::SlabMode slab{"te", 0, 3.0, {0.0, nan}, {1.0, -inf}};
    // The two nullopt values are the temperature and the composition; they are written as null
    // members, not left out.
    facade::IndexModelInfo model{"m", "Model", true, {"isotropic"}, {0.2, 2.0}, std::nullopt, std::nullopt, "high",
                                 {"a", "b"}};
    facade::IndexModelInfo with{"t", "T", false, {"ordinary", "extraordinary"}, {1.0, 5.0}, 300.0, 0.3, "low", {}};
    // The formula holds non-ASCII UTF-8 bytes, which must pass through unescaped.
    facade::MaterialInfo bare{"x", "X", "X\xe2\x82\x82", {}};
    facade::MaterialInfo full{"x", "X", "X", {model}};
    // Two wavelengths with two ports each way need 2 * 2 * 2 = 8 values, exactly the length of z.
    facade::Spectrum spectrum{{"a", "b"}, {1.5, 1.55}, {z.begin(), z.end()}};
    facade::SParameters sp{{"left", "right"}, {1.5, 1.55}, {z.begin(), z.end()}, {2.5, 2.25, 2.0, 3.0}, "te",
                           {0.05, 0.05}};

    // Each row pairs an encoded value with its exact text. The shape rows fix the edge cases: {0,
    // 3} gives [], {2, 0} gives [[],[]], an empty shape leaves a flat list, and {3, 1} wraps each
    // value on its own. A single complex under shape {1} keeps its outer array, and negative zero
    // keeps its sign.
    const struct {
        json::Value value;
        const char* text;
    } rows[] = {
        {fc::complexes({z.data(), 3}, Sh{3}), "[[0.0,1.0],[2.0,3.0],[4.0,5.0]]"},
        {fc::complexes({z.data(), 1}, Sh{1}), "[[0.0,1.0]]"},
        {fc::complexes(z, Sh{2, 2, 2}),
         "[[[[0.0,1.0],[2.0,3.0]],[[4.0,5.0],[6.0,7.0]]],[[[8.0,9.0],[10.0,11.0]],[[12.0,13.0],[14.0,15.0]]]]"},
        {fc::complexes(z, Sh{2, 4}), "[[[0.0,1.0],[2.0,3.0],[4.0,5.0],[6.0,7.0]],"
                                     "[[8.0,9.0],[10.0,11.0],[12.0,13.0],[14.0,15.0]]]"},
        {fc::nested({}, Sh{0, 3}), "[]"},
        {fc::nested({}, Sh{2, 0}), "[[],[]]"},
        {fc::nested(three, Sh{}), "[1.0,2.0,3.0]"},
        {fc::nested(three, Sh{3, 1}), "[[1.0],[2.0],[3.0]]"},
        {fc::complex(nan, -0.0), "[null,-0.0]"},
        {fc::vector_mode(vm),
         "{\"effective_index\":[2.4,0.0],"
         "\"ex\":[[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]],[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]]],"
         "\"ey\":[[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]],[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]]],"
         "\"ez\":[[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]],[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]]],"
         "\"hx\":[[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]],[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]]],"
         "\"hy\":[[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]],[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]]],"
         "\"hz\":[[[1.0,-0.5],[1.0,-0.5],[1.0,-0.5]],[[1.0,-0.5],[1.0,-0.5],[null,null]]],"
         "\"te_fraction\":1.0,\"x_um\":[0.5,1.5,2.5],\"y_um\":[0.5,1.5]}"},
        {fc::slab_mode(slab),
         "{\"effective_index\":3.0,\"field\":[1.0,null],\"order\":0,\"polarization\":\"te\",\"x_um\":[0.0,null]}"},
        {fc::model(model),
         "{\"accuracy\":\"high\",\"axes\":[\"isotropic\"],\"composition\":null,\"default\":true,\"id\":\"m\","
         "\"name\":\"Model\",\"range_um\":[0.2,2.0],\"sources\":[\"a\",\"b\"],\"temperature_k\":null}"},
        {fc::model(with),
         "{\"accuracy\":\"low\",\"axes\":[\"ordinary\",\"extraordinary\"],\"composition\":0.3,\"default\":false,"
         "\"id\":\"t\",\"name\":\"T\",\"range_um\":[1.0,5.0],\"sources\":[],\"temperature_k\":300.0}"},
        {fc::material(bare), "{\"formula\":\"X\xe2\x82\x82\",\"id\":\"x\",\"models\":[],\"name\":\"X\"}"},
        {fc::material(full), "{\"formula\":\"X\",\"id\":\"x\",\"models\":[{\"accuracy\":\"high\","
                             "\"axes\":[\"isotropic\"],\"composition\":null,\"default\":true,\"id\":\"m\","
                             "\"name\":\"Model\",\"range_um\":[0.2,2.0],\"sources\":[\"a\",\"b\"],"
                             "\"temperature_k\":null}],\"name\":\"X\"}"},
        {fc::s_parameters(sp),
         "{\"cell_um\":[0.05,0.05],\"effective_index\":[[2.5,2.25],[2.0,3.0]],\"polarization\":\"te\","
         "\"ports\":[\"left\",\"right\"],\"s\":[[[[0.0,1.0],[2.0,3.0]],[[4.0,5.0],[6.0,7.0]]],"
         "[[[8.0,9.0],[10.0,11.0]],[[12.0,13.0],[14.0,15.0]]]],\"wavelength_um\":[1.5,1.55]}"},
        {fc::spectrum(spectrum),
         "{\"ports\":[\"a\",\"b\"],\"s\":[[[[0.0,1.0],[2.0,3.0]],[[4.0,5.0],[6.0,7.0]]],"
         "[[[8.0,9.0],[10.0,11.0]],[[12.0,13.0],[14.0,15.0]]]],\"wavelength_um\":[1.5,1.55]}"},
    };
    for (const auto& r : rows) EXPECT_EQ(render(r.value), r.text);
}

TEST(ConformanceEncodings, TooFewValuesIsAProgrammingError) {
    const std::vector<json::Value> two = {json::Value(1.0), json::Value(2.0)};
    const std::size_t shape[] = {3};
    // Shape {3} needs three values and only two are given. The mismatch throws, unlike the
    // failures of fc::conformance, which come back in its return value.
    EXPECT_THROW(fc::nested(two, shape), error::InvariantFailure);
}

// Counts files and folders at every depth below dir, but not dir itself.
std::size_t entries(const std::filesystem::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
    return n;
}

TEST(ConformanceCases, OrderFormsAndScratchFiles) {
    test_support::TempDir tmp;
    auto first = fc::conformance(tmp.path);
    ASSERT_TRUE(first) << first.error().to_text();
    std::vector<std::string> names;
    for (const fc::Case& c : *first) {
        names.push_back(c.name);
        // The prefix length includes the slash, so for run_job the first eight characters must be
        // "run_job/".
        EXPECT_EQ(c.name.substr(0, c.function.size() + 1), c.function + "/");
        // A run's folder and elapsed time differ from call to call, so run_job names those two
        // members to be ignored; the other cases must ignore nothing.
        const std::vector<std::string> ignore =
            c.function == "run_job" ? std::vector<std::string>{"dir", "seconds"} : std::vector<std::string>{};
        EXPECT_EQ(c.ignore, ignore);
        // Arguments must be a JSON object, whereas a result may be any JSON value, such as the
        // bare null of check_job.
        EXPECT_TRUE(json::parse(c.args) && json::parse(c.args)->is_object()) << c.name;
        EXPECT_TRUE(json::parse(c.result)) << c.name;
    }
    // The order matters beyond this comparison, since the checks below pick cases by position: 2
    // is refractive_index/si-one and 15 is write_touchstone/mzi.
    const std::vector<std::string> expected = {
        "materials/catalogue", "refractive_index/si", "refractive_index/si-one",
        "refractive_index/linbo3-extraordinary", "refractive_index/algaas-0.3", "group_index/sio2",
        "slab_modes/book-te", "slab_modes/book-tm", "slab_modes/thick-te", "vector_modes/strip-quarter",
        "check_job/modes", "run_job/modes", "fdfd_s_parameters/straight", "circuit_spectrum/mzi", "read_touchstone/mzi", "write_touchstone/mzi"};
    EXPECT_EQ(names, expected);
    const auto& c = *first;
    EXPECT_EQ(c[0].args, "{}");
    // A scalar wavelength gives a single pair as result; the one-element list in case 4 gives an
    // array of pairs, hence the extra bracket there.
    EXPECT_EQ(c[2].args, R"({"material":"si","wavelength_um":1.55})");
    EXPECT_EQ(c[2].result.substr(0, 2), "[3");  // one [re, im] pair, not an array of pairs
    EXPECT_EQ(c[4].args, R"({"composition":0.3,"material":"algaas","wavelength_um":[1.55]})");
    EXPECT_EQ(c[4].result.substr(0, 3), "[[3");
    EXPECT_EQ(c[10].result, "null");
    // The waveguides of the mzi sample have a wavelength_um of their own, so the search runs from
    // the end. Members are sorted, which puts the top-level one last, and the substring reaches
    // the closing brace.
    EXPECT_EQ(c[13].args.substr(c[13].args.rfind("\"wavelength_um\"")),
              R"("wavelength_um":[1.54,1.542,1.544,1.546,1.548,1.55,1.552,1.554,1.556,1.558,1.56]})");
    EXPECT_NE(c[9].args.find(R"("count":2,)"), std::string::npos);
    EXPECT_NE(c[15].args.find(R"("significant_digits":12,)"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_regular_file(tmp.path / "mzi.s4p"));
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "written-by-binding.s4p"));
    // The result is a JSON string, so it is decoded before being compared with the content of the
    // file that the call wrote.
    EXPECT_EQ(*json::parse(c[15].result)->if_string(), run::read_file(tmp.path / "written-by-core.s4p").value());

    // A second call: the same cases but for the run folder and the elapsed
    // time; one more run folder, the Touchstone files replaced.
    auto second = fc::conformance(tmp.path);
    ASSERT_TRUE(second);
    for (std::size_t i = 0; i < c.size(); ++i) {
        EXPECT_EQ((*second)[i].name, c[i].name);
        EXPECT_EQ((*second)[i].args, c[i].args);
        // For run_job the whole result is skipped here, as its text contains the folder and the
        // time.
        if (c[i].function != "run_job") {
            EXPECT_EQ((*second)[i].result, c[i].result) << c[i].name;
        }
    }
    // Only direct children of runs are counted, one folder per call, so the files inside a run do
    // not matter.
    std::size_t runs = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(tmp.path / "runs")) ++runs;
    EXPECT_EQ(runs, 2u);
}

TEST(ConformanceCases, ScratchThatIsNoFolderFailsBeforeAnyWrite) {
    test_support::TempDir tmp;
    const auto missing = tmp.path / "missing";
    auto r = fc::conformance(missing);
    ASSERT_FALSE(r);
    const auto* io = r.error().as<error::Io>();
    ASSERT_NE(io, nullptr) << r.error().to_text();
    // The error names the scratch path itself, and its reason is the system's text for a path that
    // does not exist.
    EXPECT_EQ(io->path, missing.string());
    EXPECT_EQ(io->reason, "No such file or directory");
    // A missing scratch folder is reported, not created.
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto file = tmp.write("file", "x");
    r = fc::conformance(file);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().as<error::Io>(), nullptr);
    EXPECT_EQ(r.error().to_text(), file.string() + ": Not a directory");
    // The one entry is the file made by this test, so neither failed call left anything behind.
    EXPECT_EQ(entries(tmp.path), 1u);
}

}  // namespace
