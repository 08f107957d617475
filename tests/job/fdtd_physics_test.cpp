// tests/job/fdtd_physics_test.cpp — fdtd jobs beyond 2-D TE against
// conservation of energy: what a plane wave or a beam launches crosses a
// flux plane downstream, in either polarization.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json/write.hpp"

using namespace jobtest;

namespace {

// The values of the last "fdtd_spectrum" event of a monitor (its first series).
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

