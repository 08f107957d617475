// The modes job: the effective index of a layer column, the frame and the
// cross-section of the cut, the mode rasters, the nominal solve, the sweeps
// with their stops, and every refusal through the dry run.
#include <algorithm>
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include <gtest/gtest.h>

#include "checked/memory.hpp"
#include "helpers.hpp"
#include "job/dispatch.hpp"
#include "job/modes.hpp"
#include "job/scene.hpp"
#include "job/slab_index.hpp"
#include "job/views.hpp"
#include "mode/vector/modes.hpp"
#include "json/write.hpp"
#include "material/material.hpp"
#include "mode/slab.hpp"
#include "reclaim/reclaim.hpp"
#include "run/run.hpp"
#include "stack/stack.hpp"

namespace {

using jobtest::outcome;
using jobtest::Ran;
using jobtest::run_job;
using jobtest::types;
using jobtest::TempDir;
using jobtest::toml_job;
const std::string t = "can't read task: ";

// A 500 nm by 220 nm silicon wire on a coarse grid: a few thousand unknowns.
const std::string wire = R"(name = "wire"
[task]
kind = "modes"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [-1, 1]
z_um = [1.5, 2.8]
step_nm = 50
[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [0.5, 10]
)";

std::string wavelength_sweep(long points) {
    return wire + "[task.sweep]\nparameter = \"wavelength\"\nfrom = 1.5\nto = 1.6\npoints = " +
           std::to_string(points) + "\n";
}

double num(const json::Value& v) { return *v.number(); }
std::string str(const json::Value& e, const char* key) { return *e.find(key)->if_string(); }
std::complex<double> cplx(const json::Value& v) {
    const auto& a = *v.if_array();
    return {num(a[0]), num(a[1])};
}

// ---------------------------------------------------------------- slab index

TEST(SlabIndex, Columns) {
    const material::Material si = material::silicon(), ox = material::silica();
    auto column = [&](const material::Material& below, const material::Material& core, const material::Material& above) {
        return [&](double z) -> const material::Material& { return z < 0 ? below : (z <= 0.22 ? core : above); };
    };
    const double nsi = std::sqrt(si.model().permittivity(1.55).real());
    const double nox = std::sqrt(ox.model().permittivity(1.55).real());
    // A silicon core in silica guides: the fundamental index lies between,
    // and TE (E in the layers' plane) sees more of the core than TM.
    auto te = job::fdfd::slab_index(column(ox, si, ox), mode::Polarization::Te, {0, 0.22}, 1.55);
    auto tm = job::fdfd::slab_index(column(ox, si, ox), mode::Polarization::Tm, {0, 0.22}, 1.55);
    ASSERT_TRUE(te && tm);
    EXPECT_GT(*te, nox);
    EXPECT_LT(*te, nsi);
    EXPECT_GT(*te, *tm + 0.5);
    // The symmetric slab's TE dispersion relation holds at the index found.
    const double k0 = 2 * M_PI / 1.55;
    const double kappa = k0 * std::sqrt(nsi * nsi - *te * *te), gamma = k0 * std::sqrt(*te * *te - nox * nox);
    EXPECT_NEAR(std::tan(kappa * 0.22 / 2), gamma / kappa, 1e-9);
    // Silica all through: the middle is no higher than its neighbours.
    auto flat = job::fdfd::slab_index(column(ox, ox, ox), mode::Polarization::Te, {0, 0.22}, 1.55);
    ASSERT_TRUE(flat);
    EXPECT_EQ(*flat, nox);
    // A core above the material below but not the one above.
    auto leaky = job::fdfd::slab_index(column(ox, ox, si), mode::Polarization::Te, {0, 0.22}, 1.55);
    ASSERT_TRUE(leaky);
    EXPECT_EQ(*leaky, nox);
    // An asymmetric slab below its fundamental mode's cut-off keeps the core's index.
    auto cut_off = job::fdfd::slab_index_of(1.0, 1.45, 1.44, 0.05, mode::Polarization::Te, 1.55);
    ASSERT_TRUE(cut_off);
    EXPECT_EQ(*cut_off, 1.45);
    // A core metres thick (core_nm is any number a job gives) guides some
    // 10^7 modes; the fundamental alone is solved, its index just below the
    // core's (all the modes took minutes and their memory).
    auto thick = job::fdfd::slab_index_of(nox, nsi, nox, 5.92e6, mode::Polarization::Tm, 1.55);
    ASSERT_TRUE(thick);
    EXPECT_LT(*thick, nsi);
    EXPECT_GT(*thick, nsi * (1 - 1e-12));
    // The material below is read first: silicon below 1.2 um fails before the core.
    EXPECT_EQ(outcome(job::fdfd::slab_index(column(si, ox, ox), mode::Polarization::Te, {0, 0.22}, 1.0)),
              outcome(si.permittivity(1.0)));
    // The slab's own refusal passes through.
    EXPECT_EQ(outcome(job::fdfd::slab_index_of(nox, nsi, nox, 0, mode::Polarization::Te, 1.55)),
              "invalid slab: the thickness must be positive, got 0 um");
}

// ---------------------------------------------------------------- frame and views

// The nodes across of the soi_220 cross-section over [-3, 3] at 0.5 µm.
std::vector<double> nodes_across(const job::Frame& f) {
    auto s = job::draw(stack::LayerStack::soi_220(), f.rect, f.circle, f.ring);
    EXPECT_TRUE(s);
    auto c = job::cross_section(*s, f.rect, f.circle, f.ring, f.plane_y, -3, 3, 1, 3, 0.5, 1.55);
    EXPECT_TRUE(c) << outcome(c);
    return c ? c->x() : std::vector<double>{};
}

TEST(ModesViews, FrameAndBreakpoints) {
    const std::vector<job::RectSpec> rects{{"Si", {3, 1}, {2, 0.5}}};
    const job::Frame f = job::Frame::make(job::Axis::X, 3, rects, {}, {});
    EXPECT_EQ(f.rect[0].center_um, (job::Pair{1, -3}));
    EXPECT_EQ(f.rect[0].size_um, (job::Pair{0.5, 2}));
    EXPECT_EQ(f.plane_y, -3);
    EXPECT_EQ(nodes_across(f), (std::vector<double>{-3, -2.5, -2, -1.5, -1, -0.5, 0, 0.5, 0.75, 1.25, 1.75, 2.25,
                                                     2.75, 3}));
    // An edge on the plane gives no breakpoint: the nodes stay regular.
    const std::vector<job::RectSpec> edge{{"Si", {0.25, 1}, {0.5, 2}}};
    EXPECT_EQ(nodes_across(job::Frame::make(job::Axis::Y, 0, edge, {}, {})).size(), 13u);
    // A ring cut through its hole meets four edges, one cut through the band two.
    const std::vector<job::RingSpec> ring{{"Si", {0.1, 0}, 1.0, 0.4}};
    auto through = nodes_across(job::Frame::make(job::Axis::Y, 0, {}, {}, ring));
    auto has = [](const std::vector<double>& v, double b) {
        return std::any_of(v.begin(), v.end(), [b](double x) { return std::fabs(x - b) < 1e-12; });
    };
    for (double b : {-1.1, -0.7, 0.9, 1.3}) EXPECT_TRUE(has(through, b)) << b;
    auto band = nodes_across(job::Frame::make(job::Axis::Y, 1.0, {}, {}, ring));
    const double w = std::sqrt(1.2 * 1.2 - 1.0);
    for (double b : {0.1 - w, 0.1 + w}) EXPECT_TRUE(has(band, b)) << b;
    EXPECT_FALSE(has(band, -0.7));
    // Too few nodes and a wavelength out of range are the section's and the
    // materials' refusals.
    auto s = job::draw(stack::LayerStack::soi_220(), {}, {}, {});
    EXPECT_EQ(outcome(job::cross_section(*s, {}, {}, {}, 0, 0, 0.01, 1, 3, 0.05, 1.55)),
              "invalid cross-section: needs at least 3 nodes along x, got 2");
    EXPECT_EQ(outcome(job::cross_section(*s, {}, {}, {}, 0, 0, 1, 1, 3, 0.05, 0.5)),
              outcome(material::silicon().permittivity(0.5)));
    // A section whose operator could never fit is refused before its cells
    // are allocated (4 million nodes a side: petabytes).
    EXPECT_EQ(outcome(job::cross_section(*s, {}, {}, {}, 0, 0, 4000, 0, 4000, 0.001, 1.55)),
              "invalid cross-section: a section of 4000001 x 4000001 nodes is too large to solve on this machine: "
              "take a larger step_nm or smaller windows");
}

TEST(ModesViews, Rasters) {
    // A 2 x 2 cell section with hand-made fields.
    std::vector<mode::vector::Permittivity> cells(4, mode::vector::Permittivity::isotropic(2.0));
    auto section = mode::vector::CrossSection::make({0, 1, 2}, {0, 1, 2}, cells);
    ASSERT_TRUE(section);
    mode::fields::Fields f;
    f.area = {1, 1, 1, 1};
    f.e.assign(4, {std::complex<double>(0, 0), std::complex<double>(0, 0), std::complex<double>(0, 0)});
    // All zero: zeros, named by the across letter.
    auto [zname, zero] = job::signed_field(f, *section, 0, 2, 0, 2, 1, "y");
    EXPECT_EQ(zname, "Ey");
    EXPECT_EQ(zero.values, (std::vector<float>{0, 0, 0, 0}));
    EXPECT_EQ(job::intensity(f, *section, 0, 2, 0, 2, 1).values, (std::vector<float>{0, 0, 0, 0}));
    // Height component stronger: "Ez", turned so the strongest cell is +1.
    f.e[1][1] = {0, -2};  // cell (0, 1)
    f.e[2][1] = {0, 1};   // cell (1, 0)
    f.e[3][0] = {1, 0};
    auto [name, field] = job::signed_field(f, *section, 0, 2, 0, 2, 1, "x");
    EXPECT_EQ(name, "Ez");
    // Raster value (i, j) at j·nx + i; cell (i, j) at i·2 + j.
    EXPECT_EQ(field.values, (std::vector<float>{0, -0.5f, 1, 0}));
    const raster::Raster bright = job::intensity(f, *section, 0, 2, 0, 2, 1);
    EXPECT_EQ(bright.values, (std::vector<float>{0, 0.25f, 1, 0.25f}));
    EXPECT_EQ(bright.x0, 0);
    EXPECT_EQ(bright.y1, 2);
    // A window narrower than half the step has one sample across.
    EXPECT_EQ(job::intensity(f, *section, 0, 0.4, 0, 2, 1).nx, 1u);
    // Rounding to three decimals: -0.0004 becomes 0 (not -0).
    raster::Raster r;
    r.values = {-0.0004f, 0.12345f, -0.5f};
    job::round3(r);
    EXPECT_FALSE(std::signbit(r.values[0]));
    EXPECT_EQ(r.values[1], 0.123f);
    EXPECT_EQ(r.values[2], -0.5f);
}

// ---------------------------------------------------------------- refusals

TEST(ModesJob, Refusals) {
    struct Case {
        std::string toml;
        std::string expected;
    };
    std::string no_layer = wire;
    no_layer.replace(no_layer.find("layer = \"Si\"\nx_um"), 12, "layer = \"Core\"");
    const std::vector<Case> cases = {
        {wire, "ok"},
        {wavelength_sweep(1000000000), t + "a sweep of 1000000000 points is more than 10000: every point is a solve of "
                                           "its own, so take fewer points or split the sweep into several jobs"},
        {wavelength_sweep(10000), "ok"},
        {no_layer, t + "the stack has no layer Core: BOX or Si"},
        {wire + "[task.sweep]\nparameter = \"width\"\nfrom = 0.4\nto = 0.6\npoints = 2\nrect = 1\n",
         t + "the width sweep's rect 1 isn't there: rect counts from 0, so it is rectangle 2 of the job's 1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(job::check(toml_job(c.toml))), c.expected) << c.toml;
    }
    std::string negative = wire;
    negative.replace(negative.find("1.55"), 4, "-1");
    EXPECT_EQ(outcome(job::check(toml_job(negative))), "invalid wavelength: must be positive and finite, got -1 um");
    const Ran ran = run_job(negative);
    EXPECT_EQ(ran.result, "invalid wavelength: must be positive and finite, got -1 um");
    EXPECT_EQ(types(ran.events), (std::vector<std::string>{"started"}));
    // modes_above with a wavelength sweep reaching past silicon's table.
    std::string far = wire;
    far.insert(far.find("[[task.rect]]"), "modes_above = 2\n");
    far += "[task.sweep]\nparameter = \"wavelength\"\nfrom = 1.5\nto = 20\npoints = 3\n";
    EXPECT_EQ(outcome(job::check(toml_job(far))), outcome(material::silicon().permittivity(20)));

    // The point function refuses again what validation refuses first.
    const run::Job j = toml_job(wire + "[task.sweep]\nparameter = \"width\"\nfrom = 0.4\nto = 0.6\npoints = 2\n");
    auto setup = job::modes_setup(j, [] { return false; });
    ASSERT_TRUE(setup);
    const run::Stop stop = run::Stop::make();
    job::ModesSetup bad_rect = *setup;
    bad_rect.task.sweep->rect = 3;
    EXPECT_EQ(outcome(job::modes_sweep_point(bad_rect, j, stop, 0)), t + "the width sweep's rect 3 isn't there");
    job::ModesSetup bad_name = *setup;
    bad_name.task.sweep->parameter = "Width";
    EXPECT_EQ(outcome(job::modes_sweep_point(bad_name, j, stop, 0)),
              t + "unknown sweep parameter \"Width\": wavelength, width or a parameter of [task.parameters]");
    job::ModesSetup bad_wavelength = *setup;
    bad_wavelength.task.sweep = job::SweepSpec{"wavelength", -1, 1, 2, std::nullopt};
    EXPECT_EQ(outcome(job::modes_sweep_point(bad_wavelength, j, stop, 0)),
              "invalid wavelength: must be positive and finite, got -1 um");
}

// ---------------------------------------------------------------- nominal solve

TEST(ModesJob, NominalEvents) {
    const Ran r = run_job(wire);
    ASSERT_EQ(r.result, "ok");
    ASSERT_EQ(types(r.events), (std::vector<std::string>{"started", "scene", "permittivity", "solver", "mode",
                                                         "mode_field", "mode", "mode_field", "solve_error",
                                                         "solve_error", "finished"}));
    const json::Value& scene = r.events[1];
    EXPECT_EQ(json::to_text(*scene.find("x_um")), "[-1,1]");
    EXPECT_EQ(json::to_text(*scene.find("y_um")), "[-2,0]");  // a square ending at the cut
    const json::Value& perm = r.events[2];
    EXPECT_EQ(str(perm, "view"), "cross-section at y = 0 um");
    EXPECT_EQ(json::to_text(*perm.find("axes")), R"(["x","z"])");
    const json::Value& solver = r.events[3];
    EXPECT_EQ(str(solver, "module"), "mode::vector");
    EXPECT_EQ(json::to_text(*solver.find("cells")), "[40,27]");
    EXPECT_EQ(json::to_text(solver.find("details")->if_array()->at(0)), R"(["modes asked for","2"])");

    // The job's modes are the solver's on the job's cross-section, digit for digit.
    auto s = job::draw(stack::LayerStack::soi_220(), std::vector<job::RectSpec>{{"Si", {0, 0}, {0.5, 10}}}, {}, {});
    ASSERT_TRUE(s);
    const std::vector<job::RectSpec> rects{{"Si", {0, 0}, {0.5, 10}}};
    auto section = job::cross_section(*s, rects, {}, {}, 0, -1, 1, 1.5, 2.8, 0.05, 1.55);
    ASSERT_TRUE(section);
    EXPECT_EQ(num(*solver.find("unknowns")), static_cast<double>(section->unknowns()));
    auto direct = mode::vector::modes_until(*section, 2, std::nullopt, [] { return false; }, 1.55);
    ASSERT_TRUE(direct);
    const json::Value& m1 = r.events[4];
    EXPECT_EQ(str(m1, "label"), "mode 1 of 2");
    const std::complex<double> n1 = cplx(*m1.find("effective_index"));
    EXPECT_EQ(n1, (*direct)[0].effective_index());
    // A quasi-TE silicon wire: n_eff between the oxide and the slab's TE index.
    EXPECT_GT(n1.real(), 2.0);
    EXPECT_LT(n1.real(), 2.9);
    EXPECT_GT(num(*m1.find("te_fraction")), 0.9);
    EXPECT_GE(n1.real(), cplx(*r.events[6].find("effective_index")).real());
    const json::Value& field = r.events[5];
    EXPECT_EQ(str(field, "component"), "Ex");
    double peak = 0;
    for (const auto& v : *m1.find("intensity")->find("values")->if_array()) peak = std::max(peak, num(v));
    EXPECT_EQ(peak, 1.0);
    const json::Value& res = r.events[8];
    EXPECT_TRUE(res.find("point")->is_null());
    EXPECT_EQ(num(*res.find("value")), 1.55);
    EXPECT_LT(num(*res.find("error")), 1e-8);
}

TEST(ModesJob, AlongX) {
    // The same wire turned to run along x, cut at x = 2: the frame maps it
    // onto the same cross-section, so the modes agree to the last digit.
    std::string along_x = wire;
    along_x.replace(along_x.find("x_um = [-1, 1]"), 14, "propagation = \"x\"\ncut_x_um = 2\ny_um = [-1, 1]");
    along_x.replace(along_x.find("center_um = [0, 0]\nsize_um = [0.5, 10]"), 38,
                    "center_um = [2, 0]\nsize_um = [10, 0.5]");
    const Ran x = run_job(along_x);
    const Ran y = run_job(wire);
    ASSERT_EQ(x.result, "ok");
    ASSERT_EQ(types(x.events), (std::vector<std::string>{"started", "scene", "cut", "permittivity", "solver", "mode",
                                                         "mode_field", "mode", "mode_field", "solve_error",
                                                         "solve_error", "finished"}));
    EXPECT_EQ(json::to_text(x.events[2]), R"({"at_um":2,"normal":"x","type":"cut"})");
    EXPECT_EQ(json::to_text(*x.events[1].find("x_um")), "[0,2]");
    EXPECT_EQ(str(x.events[3], "view"), "cross-section at x = 2 um");
    EXPECT_EQ(json::to_text(*x.events[3].find("axes")), R"(["y","z"])");
    EXPECT_EQ(num(*x.events[5].find("cut_y_um")), 2);
    EXPECT_EQ(str(x.events[6], "component"), "Ey");
    EXPECT_EQ(json::to_text(*x.events[5].find("effective_index")), json::to_text(*y.events[4].find("effective_index")));
    EXPECT_EQ(json::to_text(*x.events[3].find("raster")), json::to_text(*y.events[2].find("raster")));
}

TEST(ModesJob, ThresholdSearch) {
    // Every mode above 2.0: the wire's ground mode and nothing of the
    // oxide's continuum; the first detail names the threshold.
    std::string above = wire;
    above.insert(above.find("[[task.rect]]"), "modes_above = 2.0\n");
    const Ran r = run_job(above);
    ASSERT_EQ(r.result, "ok");
    const json::Value& solver = r.events[3];
    EXPECT_EQ(json::to_text(solver.find("details")->if_array()->at(0)),
              R"(["modes asked for","every one with n_eff above 2"])");
    const Ran nearest = run_job(wire);
    std::size_t modes = 0;
    for (const auto& e : r.events)
        if (str(e, "type") == "mode") {
            ++modes;
            EXPECT_GT(cplx(*e.find("effective_index")).real(), 2.0);
        }
    ASSERT_GE(modes, 1u);
    EXPECT_NEAR(cplx(*r.events[4].find("effective_index")).real(),
                cplx(*nearest.events[4].find("effective_index")).real(), 1e-9);
}

// ---------------------------------------------------------------- sweeps

// The events of the sweep points: everything after "sweep", less "finished".
std::vector<std::string> point_lines(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    bool in = false;
    for (const auto& e : events) {
        const std::string type = str(e, "type");
        if (type == "finished") break;
        if (in) out.push_back(json::to_text(e));
        if (type == "sweep") in = true;
    }
    return out;
}

TEST(ModesSweep, Wavelength) {
    const Ran r = run_job(wavelength_sweep(2));
    ASSERT_EQ(r.result, "ok");
    const auto ty = types(r.events);
    const std::vector<std::string> tail(ty.begin() + 10, ty.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"sweep", "sweep_point", "sweep_mode", "sweep_mode", "solve_error",
                                              "solve_error", "sweep_point", "sweep_mode", "sweep_mode", "solve_error",
                                              "solve_error", "finished"}));
    EXPECT_EQ(json::to_text(r.events[10]), R"({"from":1.5,"parameter":"wavelength","points":2,"to":1.6,"type":"sweep"})");
    const json::Value& p1 = r.events[16];
    EXPECT_EQ(num(*p1.find("value")), (1.6 - 1.5) + 1.5);
    EXPECT_EQ(num(*p1.find("wavelength_um")), num(*p1.find("value")));
    // Longer wavelengths reach further into the oxide: n_eff falls.
    const double n0 = cplx(r.events[11].find("effective_indices")->if_array()->at(0)).real();
    const double n1 = cplx(p1.find("effective_indices")->if_array()->at(0)).real();
    EXPECT_GT(n0, n1);
    // Sweep rasters: twice the step, three decimals.
    const json::Value& sm = r.events[12];
    EXPECT_EQ(num(*sm.find("point")), 0);
    EXPECT_EQ(str(sm, "label"), "mode 1 of 2");
    EXPECT_EQ(str(sm, "component"), "Ex");
    EXPECT_EQ(num(*sm.find("intensity")->find("nx")), 20);
    for (const auto& v : *sm.find("field")->find("values")->if_array())
        EXPECT_EQ(std::round(num(v) * 1000), num(v) * 1000) << json::to_text(v);
    EXPECT_EQ(num(*r.events[14].find("point")), 0);
}

TEST(ModesSweep, SameEventsOnOneAndAllThreads) {
    const std::string job = wavelength_sweep(5);
    Ran one;
    oneapi::tbb::task_arena single(1);
    single.execute([&] { one = run_job(job); });
    const Ran all = run_job(job);
    ASSERT_EQ(one.result, "ok");
    ASSERT_EQ(all.result, "ok");
    const auto a = point_lines(one.events), b = point_lines(all.events);
    EXPECT_EQ(a.size(), 5u * 5u);
    EXPECT_EQ(a, b);
}

TEST(ModesSweep, WidthAndParameter) {
    // A width sweep of the wire, and the same widths given through a parameter.
    const Ran w = run_job(wire + "[task.sweep]\nparameter = \"width\"\nfrom = 0.4\nto = 0.6\npoints = 2\n");
    ASSERT_EQ(w.result, "ok");
    std::string param = wire;
    param.replace(param.find("size_um = [0.5, 10]"), 19, "size = [\"w\", \"10 um\"]");
    param += "[task.parameters]\nw = \"500 nm\"\n[task.sweep]\nparameter = \"w\"\nfrom = \"400 nm\"\nto = 0.6\npoints = 2\n";
    const Ran p = run_job(param);
    ASSERT_EQ(p.result, "ok");
    const auto wt = point_lines(w.events), pt = point_lines(p.events);
    const std::vector<std::string> kinds = types(w.events);
    EXPECT_EQ(std::vector<std::string>(kinds.begin() + 11, kinds.begin() + 14),
              (std::vector<std::string>{"sweep_point", "sweep_shapes", "sweep_permittivity"}));
    const json::Value& shapes = w.events[12];
    EXPECT_EQ(json::to_text(shapes.find("shapes")->if_array()->at(0).find("outline")->if_array()->at(0)),
              "[-0.2,-5]");
    const json::Value& perm = w.events[13];
    EXPECT_EQ(str(perm, "view"), "cross-section at y = 0 um");
    EXPECT_EQ(num(*perm.find("raster")->find("nx")), 20);
    // The same geometry at every point: the same values and modes.
    ASSERT_EQ(wt.size(), pt.size());
    for (std::size_t k = 0; k < wt.size(); ++k) {
        json::Value a = *json::parse(wt[k]), b = *json::parse(pt[k]);
        if (str(a, "type") == "sweep_point") {
            EXPECT_EQ(json::to_text(*a.find("effective_indices")), json::to_text(*b.find("effective_indices")));
        } else {
            EXPECT_EQ(json::to_text(*a.find("value")), json::to_text(*b.find("value")));
        }
    }
    // Wider wire, higher index.
    const double n0 = cplx(w.events[11].find("effective_indices")->if_array()->at(0)).real();
    double n1 = 0;
    for (const auto& e : w.events)
        if (str(e, "type") == "sweep_point" && num(*e.find("value")) == 0.6)
            n1 = cplx(e.find("effective_indices")->if_array()->at(0)).real();
    EXPECT_GT(n1, n0);
}

TEST(ModesSweep, StopDuringAPointDropsIt) {
    // One thread, so points run one by one: a stop asked while point 1 runs
    // ends the sweep with point 0's events only.
    oneapi::tbb::task_arena single(1);
    single.execute([&] {
        TempDir dir;
        const run::Job j = toml_job(wavelength_sweep(4));
        auto r = run::Run::create(dir.path, j);
        ASSERT_TRUE(r);
        const run::Stop stop = run::Stop::make();
        auto setup = job::modes_setup(j, [] { return false; });
        ASSERT_TRUE(setup);
        auto swept = r->sweep(stop, 0, 4, 1, [&](std::size_t p) {
            if (p == 1) stop.request();
            return job::modes_sweep_point(*setup, j, stop, p);
        });
        ASSERT_TRUE(swept);
        auto events = run::replay(r->dir());
        ASSERT_TRUE(events);
        EXPECT_EQ(types(*events),
                  (std::vector<std::string>{"sweep_point", "sweep_mode", "sweep_mode", "solve_error", "solve_error"}));
    });
    // A point asked for after the stop answers nothing.
    const run::Job j = toml_job(wavelength_sweep(4));
    auto setup = job::modes_setup(j, [] { return false; });
    ASSERT_TRUE(setup);
    const run::Stop stop = run::Stop::make();
    stop.request();
    auto p = job::modes_sweep_point(*setup, j, stop, 0);
    EXPECT_TRUE(p.stopped());
}

// A shape sweep's point stopped in its side view hands both structures it
// drew, plain and framed, to the deferred release, as one stopped while it
// draws the framed one does (freeing 600,000 shapes takes tens of ms), and
// so does the view with the rows it made.
TEST(ModesSweep, AStopInAShapePointsSideViewDefersItsStructures) {
    // Nine wires over an 80 um window at 10 nm: too few shapes for the
    // drawing to ask, enough tests for the side view to, so that the point's
    // second question is the side view's first.
    std::string text = wire;
    text.replace(text.find("x_um = [-1, 1]"), 14, "x_um = [-40, 40]");
    text.replace(text.find("step_nm = 50"), 12, "step_nm = 10");
    for (int i = -35; i <= 35; i += 10)
        text += "[[task.rect]]\nlayer = \"Si\"\ncenter_um = [" + std::to_string(i) + ", 0]\nsize_um = [0.3, 10]\n";
    text += "[task.sweep]\nparameter = \"width\"\nfrom = 0.4\nto = 0.6\npoints = 2\n";
    const run::Job j = toml_job(text);
    auto setup = job::modes_setup(j, [] { return false; });
    ASSERT_TRUE(setup);
    const job::ModesSetup& s = *setup;
    auto st = job::named_stack(s.task.stack, s.task.core_nm, s.task.bottom_oxide_um);
    ASSERT_TRUE(st);
    auto framed = job::draw(*st, s.frame.rect, s.frame.circle, s.frame.ring);
    ASSERT_TRUE(framed);
    std::size_t side = 0;
    auto view = framed->side_view_until(s.frame.plane_y, s.across[0], s.across[1], s.z[0], s.z[1], 2 * s.step,
                                        s.wavelength, [&side] { return ++side == 0; });
    ASSERT_TRUE(view.done());
    ASSERT_GE(side, 1u);
    reclaim::Releases releases;
    {
        const reclaim::Releases::Bind bind(releases);
        releases.defer();
        std::size_t asked = 0;
        auto point = job::modes_sweep_point(s, j, [&asked] { return ++asked >= 2; }, 0);
        EXPECT_TRUE(point.stopped());
        EXPECT_EQ(asked, 2u);
    }
    EXPECT_EQ(releases.kept(), 3u);
}

TEST(ModesJob, StopsEarly) {
    // A deadline already passed: the solve stops at once, the job succeeds
    // with the scene, the view and the solver, and says why.
    const Ran late = run_job(wavelength_sweep(4), run::Stop::after_seconds(0.0));
    ASSERT_EQ(late.result, "ok");
    EXPECT_EQ(str(late.events.back(), "stopped"), "timeout");
    for (const auto& e : late.events) EXPECT_NE(str(e, "type"), "mode");
}

}  // namespace
