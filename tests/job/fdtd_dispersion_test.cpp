// tests/job/fdtd_dispersion_test.cpp — the memory of an fdtd job's
// dispersive media: counted by the estimate, and a job whose media the
// machine can't hold refused by the dry run while its frozen twin passes.
#include <string>

#include <gtest/gtest.h>

#include "checked/memory.hpp"
#include "helpers.hpp"
#include "job/dispatch.hpp"
#include "job/fdtd/memory.hpp"
#include "job/fdtd/setup.hpp"

using namespace jobtest;

namespace {

std::string disk(const std::string& dispersion) {
    return "name = \"d\"\n[task]\nkind = \"fdtd\"\nstack = \"soi_220\"\nwavelength_um = 1.55\nlayer = \"Si\"\n"
           "dimensions = 3\nz_um = [1.5, 2.7]\nstep_nm = 40\ndispersion = \"" +
           dispersion +
           "\"\nx_um = [-2, 2]\ny_um = [-2, 2]\npml_cells = 8\n"
           "[[task.circle]]\nlayer = \"Si\"\ncenter_um = [0, 0]\nradius_um = 1.5\n"
           "[[task.source]]\ntype = \"dipole\"\nposition_um = [0.3, 0.1, 2.11]\ncomponent = \"Ey\"\n";
}

}  // namespace

TEST(FdtdDispersion, TheDryRunCountsTheMedia) {
    auto frozen = job::fdtd::Setup::make(toml_job(disk("frozen")));
    auto fit = job::fdtd::Setup::make(toml_job(disk("fit")));
    ASSERT_TRUE(frozen && fit) << (frozen ? fit.error().to_text() : frozen.error().to_text());
    const auto a = job::fdtd::memory_estimate(*frozen), b = job::fdtd::memory_estimate(*fit);
    ASSERT_TRUE(a && b);
    // Every E value of the grid an entry of at least one pole: the cell and
    // its component (16 bytes), weight, previous value and snapshot, two
    // currents per pole.
    const auto& g = fit->grid;
    const double cells = static_cast<double>(g.nx * g.ny * g.nz);
    EXPECT_GE(static_cast<double>(*b - *a), 3 * cells * (16 + 3 * 8 + 2 * 8));
    {
        // A machine that holds the frozen run and not the media.
        const checked::AssumedMemory machine(*a + (*b - *a) / 2);
        EXPECT_TRUE(job::check(toml_job(disk("frozen"))));
        const auto refused = job::check(toml_job(disk("fit")));
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().to_text().find("the run needs"), std::string::npos) << refused.error().to_text();
    }
}
