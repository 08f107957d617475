// Rows of the E factors kept once: every row reads exactly its own values,
// and the kernels that read the shared copies give the bits of the reference
// path, which reads the per-cell lists.
#include <algorithm>
#include <bit>
#include <cstring>
#include <random>

#include "fdtd/kernel/blocked.hpp"
#include "fdtd/kernel/shared_rows.hpp"
#include "fdtd/kernel/sort_until.hpp"
#include "helpers.hpp"

using namespace fdtd_test;
using fdtd::kernel::SharedRows;

namespace {

bool same_bits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

}  // namespace

// Rows of +0 and −0 look equal to ==, and only the two most repeated
// patterns fit a table of 16 rows.
TEST(SharedRows, EveryRowReadsItsOwnValues) {
    const Grid3d g = grid(8, 4, 4);
    const std::size_t nx = 8, rows = 16;
    fdtd::Vec3 masks, coefficients;
    // Per list and row, which pattern: 0 ones, 1 a wall then ones, 2 +0,
    // 3 −0, 4 a row of its own.
    const auto pattern = [](std::size_t list, std::size_t r) -> int {
        const std::size_t g = list * 16 + r;
        if (g < 30) return 0;
        if (g < 44) return 1;
        if (g < 56) return g % 2 == 0 ? 2 : 3;
        return 4;
    };
    for (std::size_t list = 0; list < 6; ++list) {
        std::vector<double>& v = list < 3 ? masks[list] : coefficients[list - 3];
        v.resize(nx * rows);
        for (std::size_t r = 0; r < rows; ++r)
            for (std::size_t i = 0; i < nx; ++i) {
                double x = 1.0;
                switch (pattern(list, r)) {
                case 1: x = i == 0 ? 0.0 : 1.0; break;
                case 2: x = 0.0; break;
                case 3: x = -0.0; break;
                case 4: x = 0.5 + static_cast<double>(list * rows + r) + 0.01 * static_cast<double>(i); break;
                default: break;
                }
                v[r * nx + i] = x;
            }
    }
    const SharedRows t = *halt::unstopped(SharedRows::find_until(g, masks, coefficients, {}));
    ASSERT_TRUE(t.fits(masks, coefficients));
    std::size_t shared = 0;
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t r = 0; r < rows; ++r) {
            for (const bool mask : {true, false}) {
                const double* own = (mask ? masks[c] : coefficients[c]).data() + r * nx;
                const double* read = mask ? t.mask(c, r, own) : t.coefficient(c, r, own);
                EXPECT_TRUE(same_bits(read, own, nx)) << c << " " << r << " " << mask;
                const int p = pattern(mask ? c : c + 3, r);
                EXPECT_EQ(read != own, p == 0 || p == 1) << c << " " << r << " " << mask;
                shared += read != own;
            }
        }
    EXPECT_EQ(shared, 44u);
    EXPECT_EQ(t.shared(), 44u);
    EXPECT_LE(t.bytes(), SharedRows::most_bytes(g));
    // A copy of the lists lives elsewhere: the table does not fit it.
    const fdtd::Vec3 other = coefficients;
    EXPECT_FALSE(t.fits(masks, other));
    // Rows of fewer than 8 cells keep no table.
    const Grid3d narrow = grid(4, 8, 4);
    EXPECT_EQ(halt::unstopped(SharedRows::find_until(narrow, masks, coefficients, {}))->shared(), 0u);
    EXPECT_EQ(SharedRows::most_bytes(narrow), 0u);
}

namespace {

struct Case {
    const char* name;
    Grid3d grid;
    Boundaries boundaries;
    fdfd::three::Axis source;
    double (*permittivity)(double, double, double) = nullptr;   // default: the ball, or the disk in 2-D
};

// A dielectric ball (a disk in 2-D) off the centre: rows through it have
// cells of their own, the rest repeat (vacuum, walls at the first cell).
double ball(double x, double y, double z) {
    return (x - 0.3) * (x - 0.3) + (y - 0.25) * (y - 0.25) + (z - 0.2) * (z - 0.2) < 0.0225 ? 4.0 : 1.0;
}
double disk(double x, double y, double) { return (x - 0.4) * (x - 0.4) + (y - 0.3) * (y - 0.3) < 0.04 ? 6.0 : 1.0; }
// A block across some rows: those rows repeat, each a run of vacuum, the
// block's cells and vacuum again, so the runs of one value the E rows read
// as such end inside the row.
double block(double x, double y, double) { return x >= 0.5 && x < 0.8 && y >= 0.2 && y < 0.75 ? 4.0 : 1.0; }
// The same block from x = 0.4 and 0.45 on: the Ez rows through it hold
// runs of one value 7 and 8 cells long (cells 1 to 7 and 1 to 8).
double block7(double x, double y, double) { return x >= 0.4 && x < 0.8 && y >= 0.2 && y < 0.75 ? 4.0 : 1.0; }
double block8(double x, double y, double) { return x >= 0.45 && x < 0.8 && y >= 0.2 && y < 0.75 ? 4.0 : 1.0; }

}  // namespace

TEST(SharedRows, KernelsGiveTheBitsOfThePerCellLists) {
    using fdfd::three::Axis;
    const std::vector<Case> cases = {
        {"3-D cpml", grid(14, 12, 10), ends(Absorbing{3, 2}, Absorbing{2, 3}, Absorbing{2, 2}), Axis::Z},
        {"3-D walls", grid(12, 10, 9), ends(Absorbing{0, 0}, Periodic{0}, Absorbing{2, 0}), Axis::Y},
        {"3-D bloch", grid(10, 9, 8), ends(Periodic{1.1}, Absorbing{2, 2}, Absorbing{1, 1}), Axis::X},
        {"2-D TM", grid(24, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Z},
        {"2-D TE", grid(24, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::X},
        {"2-D TM block", grid(24, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Z, block},
        {"2-D TE block", grid(24, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Y, block},
        // Runs of one value 7 and 8 cells long, on either side of the
        // shortest run read as flat.
        {"2-D TM run of 7", grid(24, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Z, block7},
        {"2-D TM run of 8", grid(24, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Z, block8},
        // Rows of 15 and 16 cells, on either side of the rows that run both
        // halves in one pass.
        {"2-D TM 15 cells", grid(15, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Z, block},
        {"2-D TM 16 cells", grid(16, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Z, block},
        {"2-D TE 15 cells", grid(15, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Y, block},
        {"2-D TE 16 cells", grid(16, 20, 1), ends(Absorbing{4, 4}, Absorbing{3, 3}, Periodic{0}), Axis::Y, block},
    };
    for (const Case& st : cases) {
        Simulation base = build(st.grid, st.boundaries, 0.9,
                                st.permittivity ? st.permittivity : st.grid.nz == 1 ? disk : ball);
        if (st.grid.nz > 1) scramble(base, 3);
        const auto& g = base.grid;
        base.sources.push_back(fdtd::Source{fdtd::Waveform(fdtd::Gaussian{2.0, 0.2, 0.5}),
                                            {g.nx / 2, g.ny / 2, g.nz / 2},
                                            fdtd::Field::E,
                                            st.source});
        base.probes.push_back(fdtd::Probe{{}, base.cells() / 2 + 1, fdtd::Field::E, st.source});
        // The path under test: rows repeat, and some rows are the cells' own.
        const SharedRows* t = base.shared_rows();
        ASSERT_NE(t, nullptr);
        EXPECT_GT(t->shared(), 0u) << st.name;
        EXPECT_LT(t->shared(), 6 * g.ny * g.nz) << st.name;

        Simulation reference = base;
        set_reference(reference, true);
        Simulation rows = base;
        rows.kernel = fdtd::KernelRows{};
        on_threads(1, [&] {
            for (int i = 0; i < 16; ++i) reference.step();
        });
        on_threads(all_threads(), [&] {
            for (int i = 0; i < 16; ++i) rows.step();
        });
        expect_same_fields(reference, rows, std::string(st.name) + " rows");
        if (base.bloch || !fdtd::kernel::blocked::blockable(g, base.stencils[0], base.stencils[1])) continue;
        for (const std::size_t batch : {1, 4}) {
            Simulation tiled = base;
            const fdtd::Blocking plan{3, batch, true};
            on_threads(all_threads(), [&] {
                for (std::size_t i = 0; i < 16 / batch; ++i) ASSERT_TRUE(tiled.step_tiled(plan, batch));
            });
            expect_same_fields(reference, tiled, std::string(st.name) + " tiled x" + std::to_string(batch));
        }
    }
}

// Factors written in place after a `recheck` are read, also where the row
// had a shared copy before.
TEST(SharedRows, RecheckReadsFactorsWrittenInPlace) {
    Simulation base = build(grid(16, 12, 8), ends(Absorbing{2, 2}, Absorbing{2, 2}, Absorbing{2, 2}), 0.9);
    scramble(base, 5);
    ASSERT_GT(base.shared_rows()->shared(), 0u);
    base.step();
    const std::size_t row = 5 + 12 * 4;
    for (std::size_t c = 0; c < 3; ++c) base.e_coefficients[c][row * 16 + 7] *= 0.5;
    base.recheck();
    Simulation reference = base;
    set_reference(reference, true);
    for (int i = 0; i < 6; ++i) {
        base.step();
        reference.step();
    }
    expect_same_fields(reference, base, "written in place");
}

// The search asks its stop by the amount of values it reads, at least once
// per `kValuesPerQuestion` of the six lists; stopped at any question it
// finds nothing and asks no more, and never stopped it finds the table of a
// search that is never asked.
TEST(SharedRows, SearchStopsAtEachQuestion) {
    const std::size_t nx = 32, ny = 128, nz = 128, n = nx * ny * nz;
    const Grid3d g = grid(nx, ny, nz);
    fdtd::Vec3 masks, coefficients;
    for (std::size_t list = 0; list < 6; ++list) {
        std::vector<double>& v = list < 3 ? masks[list] : coefficients[list - 3];
        v.assign(n, list < 3 ? 1.0 : 0.25);
        // A wall at the first cell of every eighth row, a row of its own (in
        // all six lists) in every 97th.
        for (std::size_t r = 0; r < ny * nz; ++r) {
            if (r % 8 == 0) v[r * nx] = 0.0;
            if (r % 97 == 0) v[r * nx + r % nx] = 0.5 + static_cast<double>(r + ny * nz * list);
        }
    }
    const SharedRows whole = *halt::unstopped(SharedRows::find_until(g, masks, coefficients, {}));
    ASSERT_EQ(whole.shared(), 6 * (ny * nz - (ny * nz + 96) / 97));
    std::size_t questions = 0;
    const auto found = SharedRows::find_until(g, masks, coefficients, [&] {
        ++questions;
        return false;
    });
    ASSERT_TRUE(found.done());
    EXPECT_EQ(found->shared(), whole.shared());
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t r = 0; r < ny * nz; ++r) {
            const double* own = coefficients[c].data() + r * nx;
            EXPECT_TRUE(same_bits(found->coefficient(c, r, own), whole.coefficient(c, r, own), nx));
        }
    EXPECT_GE(questions, 6 * n / SharedRows::kValuesPerQuestion);
    for (std::size_t k = 1; k <= questions; ++k) {
        std::size_t asked = 0;
        const auto stopped = SharedRows::find_until(g, masks, coefficients, [&] { return ++asked == k; });
        EXPECT_TRUE(stopped.stopped()) << k;
        EXPECT_EQ(asked, k);
    }
}

// The sort asks its stop by the comparisons it makes: never more than a
// run's sort (about step · log2 step) between two questions, whatever the
// length; unstopped it gives std::sort's order, and stopped at any question
// it ends there, asking no more.
TEST(SharedRows, SortAsksItsStopByItsWork) {
    std::mt19937_64 random(7);
    for (const std::size_t n : {std::size_t{1}, std::size_t{64}, std::size_t{65}, std::size_t{5000}}) {
        std::vector<std::pair<std::uint64_t, std::size_t>> v(n);
        for (std::size_t i = 0; i < n; ++i) v[i] = {random() % 97, i};   // ties in the first key
        std::ranges::shuffle(v, random);
        auto expected = v;
        std::ranges::sort(expected);
        constexpr std::size_t step = 64;
        std::size_t compared = 0, most = 0, questions = 0;
        const auto less = [&](const auto& a, const auto& b) {
            ++compared;
            return a < b;
        };
        auto sorted = v;
        ASSERT_TRUE(fdtd::kernel::sort_until(sorted, less, step, [&] {
            most = std::max(most, compared);
            compared = 0;
            ++questions;
            return false;
        }));
        most = std::max(most, compared);
        EXPECT_EQ(sorted, expected) << n;
        EXPECT_LE(most, 2 * step * std::bit_width(step)) << n;
        if (n == 5000) {
            EXPECT_GT(questions, 5000 / step * 6);   // runs and merge levels
        }
        for (std::size_t k = 1; k <= questions; k += std::max<std::size_t>(1, questions / 7)) {
            std::size_t asked = 0;
            auto stopped = v;
            EXPECT_FALSE(fdtd::kernel::sort_until(stopped, less, step, [&] { return ++asked == k; })) << n;
            EXPECT_EQ(asked, k) << n;
        }
    }
}
