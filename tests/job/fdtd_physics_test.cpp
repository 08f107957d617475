// tests/job/fdtd_physics_test.cpp — fdtd jobs beyond 2-D TE against
// conservation of energy: what a plane wave or a beam launches crosses a
// flux plane downstream, in either polarization, and a 3-D guide carries its
// TM mode whole.
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json/write.hpp"
#include "text/text.hpp"

using namespace jobtest;

namespace {

// The values of the last "fdtd_spectrum" event of a monitor (its first
// series: a flux, or a mode monitor's power towards +normal).
std::vector<double> final_flux(const Ran& r, const std::string& monitor) {
    std::vector<double> out;
    for (const auto& e : r.events) {
        if (*e.find("type")->if_string() != "fdtd_spectrum" || *e.find("monitor")->if_string() != monitor) continue;
        out.clear();
        for (const auto& v : *e.find("series")->if_array()->at(0).find("values")->if_array()) out.push_back(*v.number());
    }
    return out;
}

// A 2-D job in oxide (the Si layer without shapes), polarization `pol`,
// with a flux monitor "f" at x = 2.5 um and the sources given.
std::string oxide(const std::string& pol, const std::string& head, const std::string& sources) {
    return "name = \"p\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "polarization = \"" + pol + "\"\nx_um = [0, 4]\nstep_nm = 40\npml_cells = 15\n" + head +
           "[task.spectrum]\nfrom_um = 1.5\nto_um = 1.6\npoints = 3\n[task.stop]\nfraction = 1e-6\n" + sources +
           "[[task.monitor]]\ntype = \"flux\"\nname = \"f\"\nnormal = \"x\"\nat_um = 2.5\n";
}

}  // namespace

// The flux of a beam over its incident power: its angular spectrum makes a
// p beam (TE in 2-D) carry more than the paraxial ½·√ε·w0·√(π/2) and an s
// beam (TM) less, by 1.5% each at this waist; normalised by what its plane
// waves carry, both polarizations agree and lose only the grid's share.
TEST(FdtdPhysics, BeamFluxOverIncidentPowerAlikeInTeAndTm) {
    const std::string beam =
        "[[task.source]]\ntype = \"beam\"\nnormal = \"x\"\nat_um = 1.2\ncenter_um = [0]\nwaist_um = 1\n";
    std::vector<std::vector<double>> flux;
    for (const std::string pol : {"te", "tm"}) {
        const Ran r = run_job(oxide(pol, "y_um = [-2.5, 2.5]\n", beam));
        ASSERT_EQ(r.result, "ok") << pol;
        flux.push_back(final_flux(r, "f"));
        ASSERT_EQ(flux.back().size(), 3u);
        // 40 nm: 0.9933; 20 nm: 0.9983 (second order towards 1).
        for (double f : flux.back()) EXPECT_NEAR(f, 0.9933, 2e-3) << pol;
    }
    for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(flux[0][j], flux[1][j], 5e-4) << j;
}

// A plane wave across a periodic y in either polarization: the flux inside
// its box over the incident power ½·√ε·S·(cross-section) is 1 to the grid's
// dispersion (1.007 at 40 nm, 26 cells a wavelength in oxide).
TEST(FdtdPhysics, PlaneWaveFluxInTeAndTm) {
    const std::string wave = "[[task.source]]\ntype = \"plane_wave\"\ndirection = \"+x\"\nx_um = [1, 3.2]\n";
    for (const std::string pol : {"te", "tm"}) {
        const Ran r = run_job(oxide(pol, "y_um = [0, 1]\nboundaries = {y = \"periodic\"}\n", wave));
        ASSERT_EQ(r.result, "ok") << pol;
        const auto flux = final_flux(r, "f");
        ASSERT_EQ(flux.size(), 3u);
        for (double f : flux) EXPECT_NEAR(f, 1.007, 1.5e-3) << pol;
    }
}


// A 3-D beam along x on a grid that a swap of y and z maps onto itself: the
// s beam and the p beam are each other's mirror images, so the flux plane
// downstream catches the same share of either (it loses to the window's
// sides what the narrow beam spreads beyond them).
TEST(FdtdPhysics, BeamsInSAndPAreMirrorImagesIn3d) {
    std::vector<std::vector<double>> flux;
    for (const std::string pol : {"s", "p"}) {
        const Ran r = run_job(R"(name = "b3"
[task]
kind = "fdtd"
dimensions = 3
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 3.2]
y_um = [-1.2, 1.2]
z_um = [0.9, 3.3]
view = {z_um = 2.1}
step_nm = 80
pml_cells = 6
[task.spectrum]
from_um = 1.4
to_um = 1.7
points = 3
[task.stop]
fraction = 1e-5
[[task.source]]
type = "beam"
normal = "x"
at_um = 1
center_um = [0, 2.1]
waist_um = 0.5
polarization = ")" + pol + R"("
[[task.monitor]]
type = "flux"
name = "f"
normal = "x"
at_um = 1.8
)");
        ASSERT_EQ(r.result, "ok") << pol;
        flux.push_back(final_flux(r, "f"));
        ASSERT_EQ(flux.back().size(), 3u);
    }
    for (std::size_t j = 0; j < 3; ++j) {
        EXPECT_NEAR(flux[0][j], flux[1][j], 1e-12) << j;
        EXPECT_GT(flux[0][j], 0.8) << j;
        EXPECT_LT(flux[0][j], 1.0) << j;
    }
}

// A 3-D plane wave along x across a periodic cross-section of 2 x 2 cells,
// E along y or z: its flux over the incident power ½·√ε·S·(area) is the
// lattice plane wave's 1/cos(K·dx/2), K its wavenumber on the leapfrog's
// dispersion sin(K·dx/2)/dx = √ε·sin(ω·dt/2)/dt (measured to 7e-9 at 40
// and 20 nm), so it converges to 1 in second order as the grid is refined.
TEST(FdtdPhysics, PlaneWaveFluxConvergesToOneIn3d) {
    std::vector<double> excess;
    for (const auto& [nm, pol] : {std::pair{40, "y"}, std::pair{40, "z"}, std::pair{20, "y"}}) {
        const double d = nm / 1000.0;
        const Ran r = run_job(text::fmt(R"(name = "p3"
[task]
kind = "fdtd"
dimensions = 3
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 4]
y_um = [0, {0}]
z_um = [2.09, {1}]
step_nm = {2}
pml_cells = {3}
boundaries = {{y = "periodic", z = "periodic"}}
[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 3
[task.stop]
fraction = 1e-6
[[task.source]]
type = "plane_wave"
direction = "+x"
x_um = [1, 3.2]
polarization = "{4}"
[[task.monitor]]
type = "flux"
name = "f"
normal = "x"
at_um = 2.5
)", 2 * d, 2.09 + 2 * d, nm, 600 / nm, pol));
        ASSERT_EQ(r.result, "ok") << nm << pol;
        const double eps = *r.events.at(1).find("cladding")->find("eps")->number();
        const double dt = 0.9 * d / std::sqrt(3.0);
        const auto flux = final_flux(r, "f");
        ASSERT_EQ(flux.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            const double w = 2 * std::numbers::pi / (1.5 + 0.05 * static_cast<double>(j));
            const double half_k = std::asin(d * std::sqrt(eps) * std::sin(w * dt / 2) / dt);
            EXPECT_NEAR(flux[j], 1 / std::cos(half_k), 1e-7) << nm << pol << j;
        }
        excess.push_back(flux[1] - 1);
    }
    // Second order: halving the step quarters the excess (6.9e-3 at 40 nm).
    EXPECT_NEAR(excess[0] / excess[2], 4.0, 0.05);
    EXPECT_NEAR(excess[0], excess[1], 1e-12);
}

// A 3-D strip's TM mode across the band: a lossless straight guide carries
// all the power its source launches into the mode to the far port, at every
// wavelength. A 400 nm core keeps the TM mode inside a small window, so that
// a coarse grid holds it (the 220 nm core's weakly confined TM mode needs a
// much wider window; the dry-run table refuses a tight one).
TEST(FdtdPhysics, StripCarriesItsTmModeAcrossTheBandIn3d) {
    const Ran r = run_job(R"(name = "tm3d"
[task]
kind = "fdtd"
dimensions = 3
stack = "soi"
core_nm = 400
bottom_oxide_um = 2
wavelength_um = 1.55
layer = "Si"
x_um = [-1.7, 1.7]
y_um = [-1.2, 1.2]
z_um = [1.0, 3.4]
step_nm = 100
pml_cells = 5
[task.spectrum]
from_um = 1.45
to_um = 1.65
points = 3
[task.stop]
fraction = 1e-3
[[task.rect]]
layer = "Si"
center_um = [0, 0]
size_um = [10, 0.5]
[[task.source]]
type = "mode"
normal = "x"
at_um = -0.6
polarization = "tm"
[[task.monitor]]
type = "mode"
name = "out"
normal = "x"
at_um = 0.3
polarization = "tm"
)");
    ASSERT_EQ(r.result, "ok");
    const std::vector<double> forward = final_flux(r, "out");
    // Measured: 1 to 2.6e-4 on this grid of 100 nm.
    ASSERT_EQ(forward.size(), 3u);
    for (double t : forward) EXPECT_NEAR(t, 1.0, 5e-4);
}

// A Bloch run: a periodic cell of oxide with the Bloch wavenumber kx. Its
// lowest mode is the lattice's plane wave, undamped, at the frequency of the
// leapfrog's own dispersion, (2/dt)·asin(dt·sin(kx·dx/2)/(dx·n)) = 2π·f;
// harmonic inversion finds it to round-off and reports it undamped.
TEST(FdtdPhysics, BlochModeOnTheLatticeDispersion) {
    const Ran r = run_job(R"(name = "bloch"
[task]
kind = "fdtd"
stack = "soi_220"
wavelength_um = 1.55
layer = "Si"
x_um = [0, 0.4]
y_um = [0, 0.4]
step_nm = 40
boundaries = {x = "periodic", y = "periodic", bloch = [5.85, 0, 0]}
[task.spectrum]
from_um = 1.5
to_um = 1.6
points = 2
[task.stop]
until = "time"
time_um = 200
[[task.source]]
type = "dipole"
position_um = [0.11, 0.23]
component = "Hz"
[[task.monitor]]
type = "resonance"
name = "a"
position_um = [0.27, 0.09]
)");
    ASSERT_EQ(r.result, "ok");
    // The oxide's permittivity, from the scene; the cell is all oxide.
    const double eps = *r.events.at(1).find("cladding")->find("eps")->number();
    const double d = 0.04, dt = 0.9 / std::sqrt(2 / (d * d));
    const double f = (2 / dt) * std::asin(dt * std::sin(5.85 * d / 2) / (d * std::sqrt(eps))) / (2 * std::numbers::pi);
    const json::Value* found = nullptr;
    for (const auto& e : r.events)
        if (*e.find("type")->if_string() == "fdtd_resonances") found = e.find("resonances");
    ASSERT_TRUE(found);
    ASSERT_EQ(found->if_array()->size(), 1u) << json::to_text(*found);
    const json::Value& mode = found->if_array()->at(0);
    EXPECT_NEAR(*mode.find("frequency")->number(), f, 1e-12 * f);
    EXPECT_EQ(*mode.find("decay")->number(), 0.0);
    EXPECT_TRUE(mode.find("q")->is_null());
}
