// The backend plan and the symmetric and general factorizations.
#include "fdfd/direct.hpp"
#include "fdfd/fdfd.hpp"
#include "fdfd/memory.hpp"
#include "helpers.hpp"

using fdfd::Triplet;
using fdfd::direct::Direct;
using fdfd::direct::Plan;
using fdfd_test::C;
using fdfd_test::error_of;

namespace {

// A small PML problem: unsymmetric triplets that a diagonal scaling makes
// symmetric.
struct Problem {
    // 14 × 12 gives 168 cells, so 168 unknowns; the refusal messages tested further down quote
    // that size, and change with it.
    fdfd::Grid2d grid = fdfd_test::grid(14, 12, 0.05);
    std::vector<Triplet> triplets;
    std::vector<fdfd::direct::Point> positions;
    std::vector<C> b;

    explicit Problem(bool bloch = false) {
        fdfd::Boundaries2d bounds = fdfd_test::pml(3, 3);
        // Bloch replaces the absorbing layer along x only. The links that wrap round carry a phase
        // one way and its conjugate the other, which a diagonal scaling can't even out, so this
        // variant has no symmetric form.
        if (bloch) bounds.x = fdfd::Bloch{0.7};
        auto avg = fdfd::averaged(grid, false, fdfd_test::strip(0.2));
        triplets = fdfd::assemble(grid, false, avg.cells, {}, {}, 2 * std::numbers::pi / 1.55, bounds);
        positions = fdfd::positions(grid);
        // A fixed, uneven right-hand side. The constant imaginary part keeps every entry nonzero,
        // so its norm can't vanish.
        for (std::size_t i = 0; i < grid.cells(); ++i) b.emplace_back(std::sin(0.37 * static_cast<double>(i)), 0.1);
    }
};

// Root of the summed squared distances over the summed squares of b, std::norm being the squared
// magnitude: a = {3}, b = {4} gives sqrt(1 / 16) = 0.25. The second argument is the reference: it
// must be at least as long as a and not all zero.
double relative_difference(const std::vector<C>& a, const std::vector<C>& b) {
    double num = 0, den = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        num += std::norm(a[i] - b[i]);
        den += std::norm(b[i]);
    }
    return std::sqrt(num / den);
}

}  // namespace

TEST(Plan, NamedChoicesCarryNoNote) {
    for (const char* name : {"tavrinel", "umfpack"}) {
        auto p = Plan::for_problem(*backend::Choice::parse(name), {"fdfd2d", 100, true});
        ASSERT_TRUE(p) << error_of(p);
        EXPECT_FALSE(p->note);
        EXPECT_EQ(p->solver->capabilities().name, name);
        // No analysis yet: a plan gets one from Direct::plan() after a matrix has been analysed,
        // and carries it to the next matrix.
        EXPECT_FALSE(p->analysis);
    }
    // The name parses, since the result is dereferenced here; it is the lookup among the
    // registered solvers that fails.
    auto missing = Plan::for_problem(*backend::Choice::parse("nope"), {"fdfd2d", 100, true});
    EXPECT_EQ(error_of(missing), "backend|no direct solver is registered as \"nope\": there are auto, tavrinel, umfpack");
}

TEST(Plan, AutomaticChoiceCarriesItsReasonOrFallsBackToTheOwnBackend) {
    auto automatic = Plan::for_problem(backend::Choice::automatic(), {"fdfd2d", 100, true});
    ASSERT_TRUE(automatic) << error_of(automatic);
    EXPECT_TRUE(automatic->note);
    // A decision is a solver's name and the reason for it; when the solver is found, the reason
    // becomes the note word for word.
    auto chosen = Plan::for_decision({"umfpack", "it was fastest"});
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->solver->capabilities().name, "umfpack");
    EXPECT_EQ(chosen->note, "it was fastest");
    // An unknown solver is no error here: the plan falls back to tavrinel, and the note gives the
    // failed lookup in place of the reason.
    auto fallback = Plan::for_decision({"elsewhere", "it was fastest"});
    ASSERT_TRUE(fallback);
    EXPECT_EQ(fallback->solver->capabilities().name, "tavrinel");
    EXPECT_EQ(fallback->note, "elsewhere was chosen and couldn't be had: no direct solver is registered as "
                              "\"elsewhere\": there are auto, tavrinel, umfpack");
    // With a malformed name only the start of the note is compared, so the wording of the cause
    // can change freely.
    auto bad_name = Plan::for_decision({"Bad Name", "why"});
    ASSERT_TRUE(bad_name);
    EXPECT_EQ(bad_name->solver->capabilities().name, "tavrinel");
    EXPECT_TRUE(bad_name->note->starts_with("Bad Name was chosen and couldn't be had: "));
}

TEST(Direct, SymmetricAndGeneralPathsSolveAlike) {
    const Problem p;
    auto sym = Direct::make(p.triplets, p.positions, fdfd_test::own_plan());
    ASSERT_TRUE(sym) << error_of(sym);
    EXPECT_TRUE(sym->symmetric());
    // One scaling factor for each unknown, that is, for each cell.
    EXPECT_EQ(sym->scaling().size(), p.grid.cells());
    auto lib = Direct::make(p.triplets, p.positions, fdfd_test::library_plan());
    ASSERT_TRUE(lib) << error_of(lib);
    EXPECT_FALSE(lib->symmetric());
    auto xs = sym->solve(p.b), xg = lib->solve(p.b);
    ASSERT_TRUE(xs && xg);
    EXPECT_LT(relative_difference(*xs, *xg), 1e-12);
    // Against a dense solve of the unscaled triplets.
    const auto n = static_cast<Eigen::Index>(p.grid.cells());
    Eigen::MatrixXcd a = Eigen::MatrixXcd::Zero(n, n);
    // Added, not assigned: triplets at the same place sum to one entry.
    for (const Triplet& t : p.triplets) a(static_cast<Eigen::Index>(t.row), static_cast<Eigen::Index>(t.column)) += t.value;
    Eigen::VectorXcd x = a.partialPivLu().solve(Eigen::Map<const Eigen::VectorXcd>(p.b.data(), n));
    // Agreement between the two paths alone would miss an error they share. The dense matrix is
    // built without scaling, so this also shows that solve() returns the unknowns of the original
    // system.
    EXPECT_LT(relative_difference(*xs, std::vector<C>(x.data(), x.data() + n)), 1e-12);
}

TEST(Direct, BlochPhasesGoTheGeneralWay) {
    const Problem p(true);
    auto probe = std::make_shared<fdfd_test::Probe>();
    // The same flags as in SymmetricAnalysisIsReused, where the symmetric path is taken: here it
    // is the matrix, not the backend, that rules it out, and before any symmetric analysis is
    // spent.
    auto d = Direct::make(p.triplets, p.positions, fdfd_test::altered_plan(true, false, false, probe));
    ASSERT_TRUE(d) << error_of(d);
    EXPECT_FALSE(d->symmetric());
    EXPECT_EQ(probe->symmetric_analyses, 0);
    EXPECT_EQ(probe->general_analyses, 1);
}

TEST(Direct, BackendWithoutSymmetricModeNeverSeesASymmetricMatrix) {
    const Problem p;
    auto probe = std::make_shared<fdfd_test::Probe>();
    auto d = Direct::make(p.triplets, p.positions, fdfd_test::altered_plan(false, false, false, probe));
    ASSERT_TRUE(d) << error_of(d);
    EXPECT_FALSE(d->symmetric());
    // Counts can't be negative, so a zero sum means that both are zero.
    EXPECT_EQ(probe->symmetric_analyses + probe->symmetric_factorizations, 0);
}

TEST(Direct, PerturbedPivotFallsBackAndTheSweepKeepsTheGeneralAnalysis) {
    const Problem p;
    auto probe = std::make_shared<fdfd_test::Probe>();
    // The symmetric factorization is tried once and given up for its perturbed pivot; the same
    // call then analyses and factorizes the general form, so the caller still gets a working
    // solver.
    auto first = Direct::make(p.triplets, p.positions, fdfd_test::altered_plan(true, true, false, probe));
    ASSERT_TRUE(first) << error_of(first);
    EXPECT_FALSE(first->symmetric());
    EXPECT_EQ(probe->symmetric_factorizations, 1);
    EXPECT_EQ(probe->general_analyses, 1);
    const Plan next = first->plan();
    ASSERT_TRUE(next.analysis);
    // The form of the kept analysis is what tells the next Direct to skip the symmetric attempt.
    EXPECT_EQ(next.analysis->form(), backend::Analysis::General);
    auto second = Direct::make(p.triplets, p.positions, next);
    ASSERT_TRUE(second) << error_of(second);
    EXPECT_EQ(probe->symmetric_factorizations, 1);  // no second attempt
    EXPECT_EQ(probe->general_analyses, 1);          // analysis reused
    // One from the fallback in the first call, one from the second call: new values need a new
    // factorization even when the analysis is reused.
    EXPECT_EQ(probe->general_factorizations, 2);
    auto x1 = first->solve(p.b), x2 = second->solve(p.b);
    ASSERT_TRUE(x1 && x2);
    // Exact equality, not a tolerance: the same matrix under the same analysis has to repeat the
    // same arithmetic.
    EXPECT_EQ(*x1, *x2);
}

TEST(Direct, SymmetricAnalysisIsReused) {
    const Problem p;
    auto probe = std::make_shared<fdfd_test::Probe>();
    auto first = Direct::make(p.triplets, p.positions, fdfd_test::altered_plan(true, false, false, probe));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->symmetric());
    auto second = Direct::make(p.triplets, p.positions, first->plan());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->symmetric());
    // Two factorizations on one analysis: the plan taken from the first solver spares the second
    // the symbolic work.
    EXPECT_EQ(probe->symmetric_analyses, 1);
    EXPECT_EQ(probe->symmetric_factorizations, 2);
}

TEST(Direct, RefusalsOfBothPaths) {
    const Problem p;
    std::vector<Triplet> outside = p.triplets;
    // Rows and columns run from 0 to 167, so column 168 is the first one outside, while row 3 is
    // valid.
    outside.push_back({3, p.grid.cells(), C(1)});
    const std::string assemble = "backend|can't assemble the matrix: a triplet at (3, 168) lies outside a 168 × 168 matrix";
    EXPECT_EQ(error_of(Direct::make(outside, p.positions, fdfd_test::own_plan())), assemble);
    EXPECT_EQ(error_of(Direct::make(outside, p.positions, fdfd_test::library_plan())), assemble);
    auto probe = std::make_shared<fdfd_test::Probe>();
    // With no symmetric mode to try first, the general factorization's failure has no fallback
    // left and reaches the caller, naming the solver.
    EXPECT_EQ(error_of(Direct::make(p.triplets, p.positions, fdfd_test::altered_plan(false, false, true, probe))),
              "fdfd|the direct solver altered can't factorize the system's matrix");
    auto d = Direct::make(p.triplets, p.positions, fdfd_test::own_plan());
    ASSERT_TRUE(d);
    // Five values for 168 unknowns: a right-hand side of the wrong length is refused with an
    // error.
    EXPECT_FALSE(d->solve(std::vector<C>(5)));
}

// The dry run's estimate of the factors, from the grid alone, against what
// the symbolic analysis counts for the same operator.
TEST(Direct, GridEstimateOfTheFactorsAgreesWithTheAnalysis) {
    // Nearly square, four to one, and a larger square: 2880, 6400 and 14400 cells, so the estimate
    // is tried against both shape and size.
    for (const auto& [nx, ny] : {std::pair<std::size_t, std::size_t>{60, 48}, {160, 40}, {120, 120}}) {
        const fdfd::Grid2d grid = fdfd_test::grid(nx, ny, 0.05);
        // The other polarization flag from Problem's: the operator here takes the averages on the
        // x and y faces, and the cell averages stay empty.
        const auto avg = fdfd::averaged(grid, true, fdfd_test::strip(0.2));
        const auto t = fdfd::assemble(grid, true, {}, avg.x_faces, avg.y_faces, 2 * std::numbers::pi / 1.55,
                                      fdfd_test::pml(8, 8));
        auto d = Direct::make(t, fdfd::positions(grid), fdfd_test::own_plan());
        ASSERT_TRUE(d) << error_of(d);
        const auto counted = d->plan().analysis->factor_bytes();
        ASSERT_TRUE(counted.has_value());
        const double ratio = static_cast<double>(fdfd::memory::factor_bytes(grid)) / static_cast<double>(*counted);
        // The bounds are reciprocal, about 0.67 and 1.5, so an estimate too low by some factor is
        // judged like one too high by it.
        EXPECT_GT(ratio, 1 / 1.5) << nx << " × " << ny;
        EXPECT_LT(ratio, 1.5) << nx << " × " << ny;
    }
}
