// tests/job/fdtd_polarization_test.cpp — a 2-D port mode carries only its own
// set of components, so that a run launching it steps only that set.
#include <cmath>
#include <complex>

#include <gtest/gtest.h>

#include "fdtd/simulation.hpp"
#include "job/fdtd/items.hpp"

namespace {

using fdfd::three::Axis;
using fdtd::kernel::Polarization;

TEST(FdtdPolarization, TwoDimensionalPortModesKeepTheirOwnSet) {
    // A 0.5 µm silicon strip in silica along x (or along y), 40 nm cells, z
    // one periodic cell.
    for (const Axis normal : {Axis::X, Axis::Y}) {
        const bool along_x = normal == Axis::X;
        const fdfd::three::Grid3d grid{along_x ? 60u : 40u, along_x ? 40u : 60u, 1, 0.04, 0.04, 0.04, 0, 0, 0};
        const fdfd::three::Permittivity eps = [along_x](double x, double y, double) {
            return std::abs((along_x ? y : x) - 0.8) < 0.25 ? 12.11 : 2.085;
        };
        fdtd::Boundaries ends;
        ends.x = fdtd::Absorbing{8, 8};
        ends.y = fdtd::Absorbing{8, 8};
        ends.z = fdtd::Periodic{0};
        auto built = fdtd::Simulation::new_parallel(grid, eps, ends, 0.99);
        ASSERT_TRUE(built);
        const job::fdtd::Range across{8, 32};
        // The window: across the guide in the plane, the one cell along z.
        const std::array<job::fdtd::Range, 2> window =
            along_x ? std::array<job::fdtd::Range, 2>{across, job::fdtd::Range{0, 1}}
                    : std::array<job::fdtd::Range, 2>{job::fdtd::Range{0, 1}, across};
        for (const bool te : {true, false}) {
            fdtd::Simulation sim = *built;
            auto solved = job::fdtd::port_mode(sim.grid, sim.dt, eps, ends, normal, 1 / 1.55, 20, window, te);
            ASSERT_FALSE(solved.failed()) << solved.error().to_text();
            ASSERT_TRUE(solved.done());
            const auto& mode = solved;
            // E_z is the v part of a plane normal to x and the u part of one
            // normal to y; the normal component lies in the plane.
            const std::size_t cells = mode->nu * mode->nv;
            const std::size_t z_part = along_x ? cells : 0;
            double in_plane = 0, out_of_plane = 0;
            for (std::size_t c = 0; c < cells; ++c) {
                out_of_plane += std::norm(mode->e_transverse[z_part + c]);
                in_plane += std::norm(mode->e_transverse[cells - z_part + c]) + std::norm(mode->e_normal[c]);
            }
            EXPECT_EQ(te ? out_of_plane : in_plane, 0.0) << te;
            EXPECT_GT(te ? in_plane : out_of_plane, 0.0) << te;
            ASSERT_TRUE(sim.add_mode_source(*mode, fdfd::ports::Direction::Forward,
                                            fdtd::Waveform(fdtd::Gaussian{1 / 1.55, 5, 20})));
            EXPECT_EQ(sim.polarization(), te ? Polarization::InPlane : Polarization::OutOfPlane) << te;
        }
    }
}

}  // namespace
