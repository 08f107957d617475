// Grid and boundary checks, permittivity averaging, the five-point operator
// against an independent dense assembly, solves and residuals.
#include <cmath>
#include <limits>

#include <oneapi/tbb/task_arena.h>

#include "helpers.hpp"

using fdfd::Bloch;
using fdfd::Boundaries2d;
using fdfd::Grid2d;
using fdfd::Pml;
using fdfd::Solver2d;
using fdfd_test::C;
using fdfd_test::error_of;

namespace {

// These tests take the two-dimensional solver apart along its own data path, then run it whole. A
// permittivity callback is averaged to cell or face values, these and the boundaries are assembled
// into triplets, and a solver built from a plan factorizes them, solves for a source and reports a
// residual. Each stage is compared with values worked out by hand or with a dense matrix built in
// the test. Refusals are compared as text of the form "what|reason", so the wording of a message
// is part of what is pinned down.
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Adds rather than assigns, because one row and column may occur in several triplets: on a
// periodic axis of one cell, both neighbours and the diagonal fall on the same entry. Each index
// must be below n, as the matrix is n by n.
Eigen::MatrixXcd dense(std::size_t n, const std::vector<fdfd::Triplet>& t) {
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
    for (const auto& e : t) a(static_cast<Eigen::Index>(e.row), static_cast<Eigen::Index>(e.column)) += e.value;
    return a;
}

// Euclidean norm of a - b over that of b, so the reference goes second. std::norm is the squared
// modulus, hence the single square root at the end. b must be at least as long as a. Two empty or
// two all-zero inputs give 0/0, a NaN, which fails an EXPECT_LT instead of passing it.
double relative_difference(std::span<const C> a, std::span<const C> b) {
    double num = 0, den = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        num += std::norm(a[i] - b[i]);
        den += std::norm(b[i]);
    }
    return std::sqrt(num / den);
}

// A fixed formula instead of random numbers, so that separate runs get the same source and their
// solutions can be compared for exact equality.
std::vector<C> some_source(std::size_t n) {
    std::vector<C> b(n);
    // The remainder is taken on integers before the cast: i = 5 gives 25 % 17 = 8 and an imaginary
    // part of sin(0.88).
    for (std::size_t i = 0; i < n; ++i) b[i] = C(std::cos(0.3 * static_cast<double>(i)), std::sin(0.11 * static_cast<double>(i * i % 17)));
    return b;
}

}  // namespace

TEST(Checks, EveryMessage) {
    const Grid2d ok = fdfd_test::grid(40, 30, 0.05);
    const Boundaries2d bounds = fdfd_test::pml(5, 5);
    struct Case {
        Grid2d grid;
        Boundaries2d bounds;
        const char* want;
    };
    // The lambda copies the valid grid before changing it, so a case differs from a good input
    // only by its own edits and cases can't affect each other.
    auto with_grid = [&](auto f) { Grid2d g = ok; f(g); return g; };
    auto with_bounds = [&](auto f) { Boundaries2d b = bounds; f(b); return b; };
    // Some cases sit on an edge. A low PML of 2^64 - 1 cells plus 2 wraps to 1 in 64 bits, which a
    // plain sum would accept for 30 cells. 20 + 19 leaves one cell of 40 and passes, 20 + 20
    // leaves none. An order of -0.0 passes, since it compares equal to 0. The NaN order with Bloch
    // on both axes shows that the grading is checked even where no PML uses it.
    const std::vector<Case> cases = {
        {with_grid([](Grid2d& g) { g.nx = 0; }), bounds,
         "fdfd grid|needs cells and positive steps, got 0 x 30 cells of 0.05 x 0.05 um"},
        {with_grid([](Grid2d& g) { g.ny = 0; }), bounds,
         "fdfd grid|needs cells and positive steps, got 40 x 0 cells of 0.05 x 0.05 um"},
        {with_grid([](Grid2d& g) { g.dx = -0.1; }), bounds,
         "fdfd grid|needs cells and positive steps, got 40 x 30 cells of -0.1 x 0.05 um"},
        {with_grid([](Grid2d& g) { g.dy = kNan; }), bounds,
         "fdfd grid|needs cells and positive steps, got 40 x 30 cells of 0.05 x NaN um"},
        {with_grid([](Grid2d& g) { g.dx = kInf; }), bounds,
         "fdfd grid|needs cells and positive steps, got 40 x 30 cells of inf x 0.05 um"},
        {with_grid([](Grid2d& g) { g.x0 = kNan; }), bounds, "fdfd grid|its corner must be finite"},
        {with_grid([](Grid2d& g) { g.y0 = -kInf; }), bounds, "fdfd grid|its corner must be finite"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.reflection = 1; }),
         "fdfd boundaries|the PML needs a target reflection in (0, 1) and an order >= 0, got 1 and 3"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.reflection = 0; }),
         "fdfd boundaries|the PML needs a target reflection in (0, 1) and an order >= 0, got 0 and 3"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.reflection = kNan; }),
         "fdfd boundaries|the PML needs a target reflection in (0, 1) and an order >= 0, got NaN and 3"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.order = -1; }),
         "fdfd boundaries|the PML needs a target reflection in (0, 1) and an order >= 0, got 0.00000001 and -1"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.order = kInf; }),
         "fdfd boundaries|the PML needs a target reflection in (0, 1) and an order >= 0, got 0.00000001 and inf"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.order = kNan; b.x = Bloch{0}; b.y = Bloch{0}; }),
         "fdfd boundaries|the PML needs a target reflection in (0, 1) and an order >= 0, got 0.00000001 and NaN"},
        {ok, with_bounds([](Boundaries2d& b) { b.x = Bloch{kInf}; }), "fdfd boundaries|the Bloch wavenumber must be finite"},
        {ok, with_bounds([](Boundaries2d& b) { b.y = Bloch{kNan}; }), "fdfd boundaries|the Bloch wavenumber must be finite"},
        {ok, with_bounds([](Boundaries2d& b) { b.x = Pml{20, 20}; }),
         "fdfd boundaries|PMLs of 20 and 20 cells leave nothing of 40 cells"},
        {ok, with_bounds([](Boundaries2d& b) { b.y = Pml{0, 30}; }),
         "fdfd boundaries|PMLs of 0 and 30 cells leave nothing of 30 cells"},
        {ok, with_bounds([](Boundaries2d& b) { b.y = Pml{std::size_t(-1), 2}; }),
         "fdfd boundaries|PMLs of 18446744073709551615 and 2 cells leave nothing of 30 cells"},
        {ok, with_bounds([](Boundaries2d& b) { b.x = Pml{20, 19}; }), "(no error)"},
        {ok, with_bounds([](Boundaries2d& b) { b.grading.order = -0.0; }), "(no error)"},
    };
    for (const Case& c : cases) {
        auto r = fdfd::check(c.grid, c.bounds);
        // error() is read only on failure; a success is mapped to a fixed text, so that accepted
        // and refused cases share one comparison.
        EXPECT_EQ(r ? std::string("(no error)") : fdfd_test::what_reason(r.error()), c.want);
    }
}

TEST(Solver, ConstructionRefusals) {
    const Grid2d g = fdfd_test::grid(12, 10, 0.05);
    const Boundaries2d b = fdfd_test::pml(3, 3);
    // The value is captured by copy, because the returned callback is used after this lambda's
    // argument is gone.
    auto uniform = [](double e) { return fdfd::Permittivity([e](double, double) { return e; }); };
    EXPECT_EQ(error_of(Solver2d::build(g, false, uniform(kNan), b, fdfd_test::own_plan(), 1.55)),
              "fdfd permittivity|every value must be finite");
    EXPECT_EQ(error_of(Solver2d::build(g, true, uniform(kInf), b, fdfd_test::own_plan(), 1.55)),
              "fdfd permittivity|every value must be finite");
    // A band of zero permittivity across whole face boxes, with H along z.
    auto band = [](double x, double) { return std::fabs(x - 0.3) < 0.04 ? 0.0 : 2.0; };
    EXPECT_EQ(error_of(Solver2d::build(g, true, band, b, fdfd_test::own_plan(), 1.55)),
              "fdfd permittivity|with H along z, the permittivity on a face between cells can't be 0");
    // One zero sample only lowers a face; with E along z zeros are accepted.
    auto point = [](double x, double y) { return std::fabs(x - 0.303125) < 1e-9 && std::fabs(y - 0.028125) < 1e-9 ? 0.0 : 2.0; };
    EXPECT_TRUE(Solver2d::build(g, true, point, b, fdfd_test::own_plan(), 1.55));
    EXPECT_TRUE(Solver2d::build(g, false, band, b, fdfd_test::own_plan(), 1.55));
    EXPECT_EQ(error_of(Solver2d::build(g, false, uniform(1), b, fdfd_test::own_plan(), 0.0)),
              "fdfd|the wavelength must be positive and finite, got 0 um");
    // Both counts and steps are valid taken singly, but the product is 2^70, which wraps to 0 in
    // 64 bits. The refusal therefore can't rest on the wrapped product.
    EXPECT_EQ(error_of(Solver2d::build(Grid2d{std::size_t(1) << 40, std::size_t(1) << 30, 1, 1, 0, 0}, false,
                                       uniform(1), b, fdfd_test::own_plan(), 1.55)),
              "fdfd grid|1099511627776 x 1073741824 cells are more than can be held");
    // finish takes values already averaged and a vacuum wavenumber, where build takes a callback
    // and a wavelength; this is why the last argument is refused with another message.
    EXPECT_EQ(error_of(Solver2d::finish(g, false, b, fdfd::averaged(g, false, uniform(1)), fdfd_test::own_plan(), kNan)),
              "fdfd|the vacuum wavenumber must be positive and finite, got NaN");
    // The backend choice is made before any check of the grid.
    EXPECT_EQ(error_of(Solver2d::new_on(Grid2d{}, false, uniform(1), b, *backend::Choice::parse("nope"), 1.55)),
              "backend|no direct solver is registered as \"nope\": there are auto, tavrinel, umfpack");
    // The same empty grid with a usable choice does reach the grid check, which proves that the
    // unknown name above was reported ahead of a grid that is bad as well.
    EXPECT_EQ(error_of(Solver2d::new_on(Grid2d{}, false, uniform(1), b, backend::Choice::automatic(), 1.55)),
              "fdfd grid|needs cells and positive steps, got 0 x 0 cells of 0 x 0 um");
}

TEST(Averaging, UniformAndCutCells) {
    const Grid2d g{4, 3, 0.1, 0.2, -0.2, 0.0};
    const auto cells = fdfd::averaged(g, false, [](double, double) { return 7.3; });
    // The sizes follow from 4 x 3 cells: 12 cells, (4 + 1) x 3 = 15 x-faces and 4 x (3 + 1) = 16
    // y-faces. They are asserted because a later index into a shorter vector would be undefined.
    ASSERT_EQ(cells.cells.size(), 12u);
    for (const C& v : cells.cells) EXPECT_NEAR(v.real(), 7.3, 1e-14);
    const auto faces = fdfd::averaged(g, true, [](double, double) { return 7.3; });
    ASSERT_EQ(faces.x_faces.size(), 15u);
    ASSERT_EQ(faces.y_faces.size(), 16u);
    EXPECT_TRUE(faces.cells.empty());
    for (const C& v : faces.x_faces) EXPECT_NEAR(v.real(), 7.3, 1e-14);
    // An interface at x = 0.0125 (cell 2 spans 0 .. 0.1): 1 of its 8 sample
    // columns (at 1/16 of a step) lies left of it.
    auto step = [](double x, double) { return x < 0.0125 ? 1.0 : 4.0; };
    const auto cut = fdfd::averaged(g, false, step);
    // The sample columns of cell 2 lie at 0.00625, 0.01875 and so on up to 0.09375. Only the first
    // is below 0.0125, so the mean is (1 + 28) / 8 = 3.625.
    EXPECT_DOUBLE_EQ(cut.cells[2].real(), (1 * 1.0 + 7 * 4.0) / 8);
    EXPECT_DOUBLE_EQ(cut.cells[1].real(), 1.0);
    // Faces: x-face 2 (at x = 0) straddles cells 1 and 2: its sample columns
    // at x = ±1/16.. ±7/16 of a step: columns at x < 0.0125 are 4 + 1 = 5
    // (offsets −7/16 … +1/16), each column uniform along y, so the harmonic
    // mean along y keeps each column's value and the arithmetic mean across.
    const auto cutf = fdfd::averaged(g, true, step);
    EXPECT_DOUBLE_EQ(cutf.x_faces[2].real(), (5 * 1.0 + 3 * 4.0) / 8);
    // y-face (ix = 2, j = 1): slices along x, each the harmonic mean of
    // 1 sample of 1 and 7 of 4.
    EXPECT_DOUBLE_EQ(cutf.y_faces[1 * 4 + 2].real(), 1.0 / ((1 / 1.0 + 7 / 4.0) / 8));
}

TEST(Averaging, StopEndsItWithinOneRowOfSamples) {
    const Grid2d g{5, 4, 0.1, 0.2, -0.2, 0.0};
    for (bool h : {false, true}) {
        // The stop says yes once a sample has been taken: the row that took
        // it is finished (8 × 8 samples per cell or face), nothing after it.
        std::size_t samples = 0;
        // The counter is shared by reference with the stop callbacks below: sampling raises it and
        // the stop reads it, which ties the stop to the progress of the averaging itself.
        auto counted = [&samples](double x, double) {
            ++samples;
            return x < 0.0 ? 2.0 : 3.0;
        };
        EXPECT_FALSE(fdfd::averaged_until(g, h, counted, [&samples] { return samples > 0; })) << h;
        // A row has 5 cells, or 6 x-faces with H along z, at 64 samples each: 320 or 384. A larger
        // count would mean that a further row was started after the stop said yes.
        EXPECT_EQ(samples, (h ? g.nx + 1 : g.nx) * 64) << h;
        // A stop that never says yes changes no bit.
        const auto whole = fdfd::averaged_until(g, h, counted, [] { return false; });
        ASSERT_TRUE(whole);
        const auto plain = fdfd::averaged(g, h, counted);
        EXPECT_EQ(whole->cells, plain.cells);
        EXPECT_EQ(whole->x_faces, plain.x_faces);
        EXPECT_EQ(whole->y_faces, plain.y_faces);
        // Building a solver ends there too, before any factorization.
        samples = 0;
        EXPECT_EQ(error_of(Solver2d::build(g, h, counted, Boundaries2d{}, fdfd_test::own_plan(), 1.55,
                                           [&samples] { return samples > 0; })),
                  "(stopped)");
        EXPECT_EQ(samples, (h ? g.nx + 1 : g.nx) * 64) << h;
    }
}

// The passes over every entry before the analysis (the assembly, the
// compressed columns, their symmetrization, the matrix's copy) ask the stop
// between them: a stop answered at any of the first four questions ends the
// solver before the analysis; the fifth is the analysis' own, the sixth the
// factorization's.
TEST(Solver, ThePassesBeforeTheAnalysisAskTheStop) {
    const Grid2d g{12, 10, 0.05, 0.05, 0, 0};
    const auto values = fdfd::averaged(g, false, [](double x, double) { return x < 0.3 ? 2.0 : 4.0; });
    struct Case {
        std::size_t k;
        int analyses;
    };
    for (const Case c : {Case{1, 0}, Case{2, 0}, Case{3, 0}, Case{4, 0}, Case{5, 0}, Case{6, 1}}) {
        auto probe = std::make_shared<fdfd_test::Probe>();
        // The probe is held here as well as by the backend in the plan, so its counts can be read
        // after finish has returned an error.
        const fdfd::direct::Plan plan{std::nullopt,
                                      std::make_shared<const fdfd_test::Altered>(true, false, false, probe), nullptr};
        std::size_t asked = 0;
        // Says yes from question k onwards. For k = 3 the answers are no, no, yes, and the check
        // that asked equals k shows that nobody asks again after a yes.
        const auto s = Solver2d::finish(g, false, Boundaries2d{}, values, plan, 4.0, [&] { return ++asked >= c.k; });
        EXPECT_EQ(error_of(s), "(stopped)") << c.k;
        EXPECT_EQ(asked, c.k);
        // With k = 5 the analysis is stopped at its own question and isn't counted; with k = 6 it
        // has run once and the stop falls before the factorization.
        EXPECT_EQ(probe->symmetric_analyses, c.analyses) << c.k;
        EXPECT_EQ(probe->symmetric_factorizations, 0) << c.k;
    }
}

TEST(Operator, MatchesAnIndependentDenseAssembly) {
    // E along z and H along z, PMLs on both axes, with a step of permittivity.
    const Grid2d g{9, 8, 0.07, 0.05, -0.3, -0.2};
    const double k0 = 4.2;
    const Boundaries2d b{Pml{2, 3}, Pml{3, 0}, {1e-6, 2.0, std::nullopt}};
    auto eps = [](double x, double y) { return x + 0.5 * y > 0.01 ? 9.0 : 2.25; };
    // Stretch factor at position p, written out apart from fdfd::stretch. It is 1 inside and 1 +
    // i·smax·(depth/len)² in a PML, the factor 3 in smax being the order 2 plus 1. On x the low
    // PML is 0.14 thick and ends at -0.16: at p = -0.23 the depth is 0.07, half the thickness, so
    // the imaginary part is smax / 4, about 8.8.
    auto s = [&](bool along_x, double p) {
        const double lo = along_x ? g.x0 : g.y0, d = along_x ? g.dx : g.dy;
        const std::size_t n = along_x ? g.nx : g.ny;
        const Pml pm = std::get<Pml>(along_x ? b.x : b.y);
        const double llo = static_cast<double>(pm.low) * d, lhi = static_cast<double>(pm.high) * d;
        const double hi = lo + static_cast<double>(n) * d;
        double depth = 0, len = 1;
        // Testing the thickness first keeps an end without PML from dividing by a len of 0. The
        // strict comparison leaves the inner face itself unstretched.
        if (llo > 0 && p < lo + llo) { depth = lo + llo - p; len = llo; }
        else if (lhi > 0 && p > hi - lhi) { depth = p - (hi - lhi); len = lhi; }
        else return C(1);
        const double smax = -3.0 * std::log(1e-6) / (2 * k0 * len);
        return C(1, smax * std::pow(depth / len, 2.0));
    };
    for (bool h : {false, true}) {
        const auto avg = fdfd::averaged(g, h, eps);
        const auto t = fdfd::assemble(g, h, avg.cells, avg.x_faces, avg.y_faces, k0, b);
        const std::size_t n = g.cells();
        Eigen::MatrixXcd want = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        for (std::size_t iy = 0; iy < g.ny; ++iy)
            for (std::size_t ix = 0; ix < g.nx; ++ix) {
                const auto r = static_cast<Eigen::Index>(ix + g.nx * iy);
                const double xc = g.x0 + (ix + 0.5) * g.dx, yc = g.y0 + (iy + 0.5) * g.dy;
                auto face_x = [&](std::size_t i) { return h ? avg.x_faces[iy * (g.nx + 1) + i] : C(1); };
                auto face_y = [&](std::size_t j) { return h ? avg.y_faces[j * g.nx + ix] : C(1); };
                // The weights are in the order west, east, south, north. Each takes the stretch at
                // the cell centre for the outer difference and at the shared face for the inner
                // one, half a step away. The face permittivity divides only with H along z;
                // otherwise it is 1.
                const C w[4] = {1.0 / (g.dx * g.dx * s(true, xc) * s(true, xc - g.dx / 2) * face_x(ix)),
                                1.0 / (g.dx * g.dx * s(true, xc) * s(true, xc + g.dx / 2) * face_x(ix + 1)),
                                1.0 / (g.dy * g.dy * s(false, yc) * s(false, yc - g.dy / 2) * face_y(iy)),
                                1.0 / (g.dy * g.dy * s(false, yc) * s(false, yc + g.dy / 2) * face_y(iy + 1))};
                // A neighbour outside the grid gets no entry, which also keeps the index from
                // leaving the matrix or slipping into the adjacent row.
                if (ix > 0) want(r, r - 1) += w[0];
                if (ix + 1 < g.nx) want(r, r + 1) += w[1];
                if (iy > 0) want(r, r - static_cast<Eigen::Index>(g.nx)) += w[2];
                if (iy + 1 < g.ny) want(r, r + static_cast<Eigen::Index>(g.nx)) += w[3];
                // All four weights leave the diagonal, even those whose neighbour doesn't exist:
                // the field beyond a wall counts as 0. The permittivity stands here with E along
                // z, while with H along z it already sits in the weights and k0² stands alone.
                want(r, r) += (h ? C(k0 * k0) : k0 * k0 * avg.cells[static_cast<std::size_t>(r)]) - w[0] - w[1] - w[2] - w[3];
            }
        EXPECT_LT((dense(n, t) - want).norm() / want.norm(), 1e-14) << h;
        EXPECT_LE(t.size(), 5 * n);
    }
}

TEST(Stretch, GradedProfileOrderZeroAndInnerFaces) {
    // 4 cells of 0.1 at each end of 20 cells from x = 1: PMLs over [1, 1.4]
    // and [2.6, 3].
    const fdfd::AxisBoundary2d axis = Pml{4, 4};
    const double k0 = 4.0;
    const Boundaries2d graded{axis, axis, {1e-6, 2.0, std::nullopt}}, flat{axis, axis, {1e-6, 0.0, std::nullopt}};
    // The peak is -(order + 1)·ln(R) / (2·k0·thickness), with a thickness of 4 x 0.1 = 0.4. That
    // gives about 12.95 for order 2 and 4.32 for order 0.
    const double smax2 = -3 * std::log(1e-6) / (2 * k0 * 0.4), smax0 = -std::log(1e-6) / (2 * k0 * 0.4);
    auto s = [&](const Boundaries2d& b, double x) { return fdfd::stretch(axis, 20, 0.1, 1.0, x, k0, b); };
    EXPECT_EQ(s(graded, 1.4), C(1));  // exactly on an inner face
    EXPECT_EQ(s(graded, 2.6), C(1));
    EXPECT_EQ(s(graded, 2.0), C(1));
    // x = 1.1 lies 0.3 deep in a PML of 0.4, a fraction of 0.75, and x = 2.9 mirrors it at the
    // high end. Squared for order 2, this gives about 7.29.
    EXPECT_NEAR(s(graded, 1.1).imag(), smax2 * 0.75 * 0.75, 1e-12);
    EXPECT_NEAR(s(graded, 2.9).imag(), smax2 * 0.75 * 0.75, 1e-12);
    EXPECT_NEAR(s(graded, 0.9).imag(), smax2, 1e-12);  // beyond the grid: clamped
    EXPECT_NEAR(s(flat, 1.39).imag(), smax0, 1e-12);   // order 0: constant
    // The position would lie inside a PML if the axis had one, and the grading passed along is
    // absorbing; a Bloch axis still gives exactly 1.
    EXPECT_EQ(fdfd::stretch(Bloch{1.0}, 20, 0.1, 1.0, 1.1, k0, graded), C(1));
    // The position is the very edge of the grid, where a PML of no cells must give 1 and not a 0/0
    // of depth over thickness.
    EXPECT_EQ(fdfd::stretch(Pml{0, 0}, 20, 0.1, 1.0, 1.0, k0, graded), C(1));
}

TEST(Operator, OneCellBlochAxisCouplesACellToItselfTwice) {
    const Grid2d g{1, 6, 0.1, 0.1, 0, 0};
    const Boundaries2d b{Bloch{2.0}, Pml{0, 0}, {1e-8, 3, std::nullopt}};
    const auto avg = fdfd::averaged(g, false, [](double, double) { return 2.0; });
    const auto t = fdfd::assemble(g, false, avg.cells, {}, {}, 3.0, b);
    // Row 0: west (self, e^{−ikd}), east (self, e^{ikd}), north, diagonal.
    ASSERT_GE(t.size(), 4u);
    EXPECT_EQ(t[0].column, 0u);
    EXPECT_EQ(t[1].column, 0u);
    // The weight is 1/0.1² = 100, and the period is the single cell, so the phase is k·d = 2 x 0.1
    // = 0.2 in either direction.
    EXPECT_NEAR(std::abs(t[0].value - 100.0 * std::exp(C(0, -0.2))), 0, 1e-12);
    EXPECT_NEAR(std::abs(t[1].value - 100.0 * std::exp(C(0, 0.2))), 0, 1e-12);
    // The total self-coupling: k0²ε − 400 + 200 cos(kd), the closed box
    // along y removing both y weights from the diagonal.
    C self = 0;
    for (const auto& e : t)
        if (e.row == 0 && e.column == 0) self += e.value;
    // k0²ε is 9 x 2 = 18, and 400 is four weights of 100. The two opposite phases add up to a real
    // 200·cos(0.2), about 196.0, so the sum is about -186.0.
    EXPECT_NEAR(std::abs(self - C(18 - 400 + 200 * std::cos(0.2))), 0, 1e-10);
}

TEST(Solver, BlochSolutionsMatchADenseSolveOfThePeriodicOperator) {
    // Independent truth: the periodic five-point operator assembled densely
    // here, with walls along y; k = 0 is the plain periodic problem.
    const Grid2d g{10, 7, 0.06, 0.05, 0, 0};
    const double wl = 1.3, k0 = 2 * std::numbers::pi / wl;
    auto eps = [](double x, double y) { return x > 0.2 && x < 0.4 && y > 0.1 ? 6.0 : 1.5; };
    for (double k : {0.0, 1.7}) {
        const Boundaries2d b{Bloch{k}, Pml{0, 0}, {1e-8, 3, std::nullopt}};
        auto solver = Solver2d::new_on(g, false, eps, b, backend::Choice::own(), wl);
        ASSERT_TRUE(solver) << error_of(solver);
        const std::size_t n = g.cells();
        const auto avg = fdfd::averaged(g, false, eps);
        Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(static_cast<Eigen::Index>(n), static_cast<Eigen::Index>(n));
        const double L = 10 * 0.06;
        for (std::size_t iy = 0; iy < g.ny; ++iy)
            for (std::size_t ix = 0; ix < g.nx; ++ix) {
                const auto r = static_cast<Eigen::Index>(ix + 10 * iy);
                // Adding 9 instead of subtracting 1 keeps the unsigned index from wrapping below
                // 0: cell 0 gives 9, cell 1 gives 10 % 10 = 0.
                const auto west = static_cast<Eigen::Index>((ix + 9) % 10 + 10 * iy);
                const auto east = static_cast<Eigen::Index>((ix + 1) % 10 + 10 * iy);
                // Only the step across the end carries a phase, for the whole period L = 0.6.
                // Going west from cell 0 lands on cell 9 of the period before, whose field is that
                // of cell 9 times e^{-ikL}.
                a(r, west) += (ix == 0 ? std::exp(C(0, -k * L)) : C(1)) / (0.06 * 0.06);
                a(r, east) += (ix == 9 ? std::exp(C(0, k * L)) : C(1)) / (0.06 * 0.06);
                if (iy > 0) a(r, r - 10) += 1 / (0.05 * 0.05);
                if (iy + 1 < g.ny) a(r, r + 10) += 1 / (0.05 * 0.05);
                a(r, r) += k0 * k0 * avg.cells[static_cast<std::size_t>(r)] - 2 / (0.06 * 0.06) - 2 / (0.05 * 0.05);
            }
        const std::vector<C> src = some_source(n);
        Eigen::VectorXcd want = a.partialPivLu().solve(Eigen::Map<const Eigen::VectorXcd>(src.data(), static_cast<Eigen::Index>(n)));
        auto f = solver->solve_system(src);
        ASSERT_TRUE(f) << error_of(f);
        EXPECT_LT(relative_difference(f->values, std::span<const C>(want.data(), n)), 1e-12) << k;
        // With k = 1.7 the two entries that join cells 0 and 9 carry opposite phases, so the
        // matrix isn't symmetric and a symmetric factorization would be wrong. For k = 0 either
        // kind is accepted.
        EXPECT_FALSE(solver->factorization().symmetric() && k != 0.0);
    }
}

TEST(Solver, RefinedSolveHasATinyResidualAndBothPathsAgree) {
    const Grid2d g = fdfd_test::grid(40, 36, 0.05);
    for (bool h : {false, true}) {
        auto sym = Solver2d::build(g, h, fdfd_test::strip(0.5), fdfd_test::pml(8, 8), fdfd_test::own_plan(), 1.55);
        auto gen = Solver2d::build(g, h, fdfd_test::strip(0.5), fdfd_test::pml(8, 8), fdfd_test::library_plan(), 1.55);
        // Both must exist before they are dereferenced below; the message shows the errors of the
        // two together.
        ASSERT_TRUE(sym && gen) << error_of(sym) << error_of(gen);
        EXPECT_TRUE(sym->factorization().symmetric());
        EXPECT_FALSE(gen->factorization().symmetric());
        const auto b = some_source(g.cells());
        auto xs = sym->solve_system(b), xg = gen->solve_system(b);
        ASSERT_TRUE(xs && xg);
        EXPECT_LT(*sym->residual(*xs, b), 1e-12);
        EXPECT_LT(*gen->residual(*xg, b), 1e-12);
        // Looser than the residual bounds, because two solutions with tiny residuals may differ by
        // more than these, depending on the conditioning of the matrix.
        EXPECT_LT(relative_difference(xs->values, xg->values), 1e-10);
        EXPECT_EQ(xs->x_faces, sym->x_faces());
        EXPECT_EQ(xs->h_along_z, h);
    }
}

TEST(Solver, SourceAndResidualRefusals) {
    const Grid2d g = fdfd_test::grid(10, 8, 0.05);
    auto s = Solver2d::build(g, false, fdfd_test::strip(0.1), fdfd_test::pml(2, 2), fdfd_test::own_plan(), 1.55);
    ASSERT_TRUE(s);
    std::vector<C> b(80, C(0));
    EXPECT_EQ(error_of(s->solve_system(std::vector<C>(79))), "fdfd source|needs 80 values, one per cell, got 79");
    b[5] = C(kInf, 0);
    EXPECT_EQ(error_of(s->solve_system(b)), "fdfd source|every value must be finite");
    // The first bad value had an infinite real part, this one a NaN imaginary part, so both parts
    // have to be checked.
    b[5] = C(0, kNan);
    EXPECT_EQ(error_of(s->solve_system(b)), "fdfd source|every value must be finite");
    b[5] = 0;
    // The source is all zeros again, after the bad entry was reset. Its solution must be exactly
    // zero, and the residual below must come back as 0.0 where a division by the norm of the
    // source would give NaN.
    auto zero = s->solve_system(b);
    ASSERT_TRUE(zero);
    for (const C& v : zero->values) EXPECT_EQ(v, C(0));
    EXPECT_EQ(*s->residual(*zero, b), 0.0);
    EXPECT_EQ(error_of(s->residual(*zero, std::vector<C>(3))), "fdfd residual|needs 80 values, one per cell");
    // A shortened copy of a valid field, to show that the length of the solution is checked as
    // well as that of the source.
    fdfd::Field2d shorter = *zero;
    shorter.values.pop_back();
    EXPECT_EQ(error_of(s->residual(shorter, b)), "fdfd residual|needs 80 values, one per cell");
}

TEST(Solver, ResultsDoNotDependOnTheThreadCount) {
    const Grid2d g = fdfd_test::grid(90, 70, 0.05);
    auto run = [&](int threads) {
        std::vector<C> out;
        oneapi::tbb::task_arena arena(threads);
        // ASSERT_TRUE returns from the function around it and so needs one that returns void. The
        // result therefore leaves through the captured vector, which stays empty if the build
        // fails.
        arena.execute([&] {
            auto s = Solver2d::new_on(g, false, fdfd_test::strip(0.5), fdfd_test::pml(10, 10), backend::Choice::own(), 1.55);
            ASSERT_TRUE(s);
            out = s->solve_system(some_source(g.cells()))->values;
        });
        return out;
    };
    const auto one = run(1);
    // Exact equality, not a tolerance: a sum whose order depended on the scheduling of threads
    // would already fail here.
    EXPECT_EQ(run(4), one);
}

TEST(Solver, SweepReusesTheFirstAnalysis) {
    const Grid2d g = fdfd_test::grid(40, 30, 0.05);
    const auto b = fdfd_test::pml(8, 8);
    auto first = Solver2d::new_on(g, true, fdfd_test::strip(0.5), b, backend::Choice::automatic(), 1.55);
    ASSERT_TRUE(first) << error_of(first);
    ASSERT_TRUE(first->plan().analysis);
    // Only the wavelength changes. The grid and boundaries keep the places of the nonzero entries,
    // which is what lets an analysis made at 1.55 serve a matrix with the values of 1.5.
    auto next = Solver2d::build(g, true, fdfd_test::strip(0.5), b, first->plan(), 1.5);
    ASSERT_TRUE(next) << error_of(next);
    EXPECT_EQ(next->plan().analysis, first->plan().analysis);
    EXPECT_EQ(next->plan().note, first->plan().note);
    auto fresh = Solver2d::new_on(g, true, fdfd_test::strip(0.5), b, backend::Choice::automatic(), 1.5);
    ASSERT_TRUE(fresh);
    const auto src = some_source(g.cells());
    // A solver that made its own analysis at 1.5 is the reference; taking over the earlier one may
    // not change a single bit of the solution.
    EXPECT_EQ(next->solve_system(src)->values, fresh->solve_system(src)->values);
}
