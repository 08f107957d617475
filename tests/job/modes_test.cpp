// The modes job: the effective index of a layer column, the frame and the
// cross-section of the cut, the mode rasters, the nominal solve, the sweeps
// with their stops, and every refusal through the dry run.
#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include <oneapi/tbb/task_arena.h>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "job/dispatch.hpp"
#include "job/fdfd/slab_index.hpp"
#include "job/modes.hpp"
#include "job/scene.hpp"
#include "job/views.hpp"
#include "mode/vector/modes.hpp"
#include "json/write.hpp"
#include "material/material.hpp"
#include "mode/slab.hpp"
#include "run/run.hpp"
#include "stack/stack.hpp"

namespace {

using jobtest::outcome;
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

struct Ran {
    std::string result;
    std::vector<json::Value> events;
};

Ran run_job(const std::string& toml, const run::Stop& stop = run::Stop::make()) {
    TempDir dir;
    const run::Job j = toml_job(toml);
    auto r = run::Run::create(dir.path, j);
    EXPECT_TRUE(r.has_value());
    Ran out;
    out.result = outcome(job::execute(j, *r, stop));
    auto events = run::replay(r->dir());
    EXPECT_TRUE(events.has_value());
    out.events = std::move(*events);
    return out;
}

std::vector<std::string> types(const std::vector<json::Value>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(*e.find("type")->if_string());
    return out;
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
    // The material below is read first: silicon below 1.2 um fails before the core.
    EXPECT_EQ(outcome(job::fdfd::slab_index(column(si, ox, ox), mode::Polarization::Te, {0, 0.22}, 1.0)),
              outcome(si.permittivity(1.0)));
    // The slab's own refusal passes through.
    EXPECT_EQ(outcome(job::fdfd::slab_index_of(nox, nsi, nox, 0, mode::Polarization::Te, 1.55)),
              "invalid slab: the thickness must be positive, got 0 um");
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
    ASSERT_TRUE(direct && *direct);
    const json::Value& m1 = r.events[4];
    EXPECT_EQ(str(m1, "label"), "mode 1 of 2");
    const std::complex<double> n1 = cplx(*m1.find("effective_index"));
    EXPECT_EQ(n1, (**direct)[0].effective_index());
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
    std::printf("n1 = %.17g te %.6f unknowns %g\n", n1.real(), num(*m1.find("te_fraction")), num(*solver.find("unknowns")));
}

}  // namespace
