// One conformance suite for every registered backend, through the same
// interface: solves and transposed solves with small backward error, reuse of
// an analysis, reports, and the refusals every backend shares.
#include <gtest/gtest.h>

#include <cstring>

#include "support/required.hpp"

#include "../sparse/problems.hpp"
#include "backend/direct.hpp"
#include "sparse/blas.hpp"
#include "sparse/kernels.hpp"

using namespace backend;

namespace {

// Runs while GoogleTest builds the parameter list, before the tests start. Listed solvers without
// capabilities are left out, and if the listing itself fails the list is empty and the suite has
// no tests to run.
std::vector<std::string> registered() {
    std::vector<std::string> names;
    if (auto listed = direct_solvers())
        for (const Listed& l : *listed)
            if (l.capabilities) names.push_back(l.name);
    return names;
}

// The parameter is a backend's name, parsed by Choice in solver() just as a user's choice would
// be, so a test body needs no code of its own to pick the backend.
class Conformance : public ::testing::TestWithParam<std::string> {
protected:
    std::shared_ptr<const DirectSolver> solver() const {
        return test_support::required(direct(test_support::required(Choice::parse(GetParam()))));
    }
    // Takes only the column count, so the matrix must be square. The result of make is used
    // unchecked, so the arrays have to form a valid matrix.
    static Matrix view(const sparse::Csc& a, bool symmetric = false) {
        return *Matrix::make(a.cols, a.column_starts, a.row_indices, a.values, symmetric);
    }
    // An analysis can end in an error or succeed with nothing in it, which is how a backend
    // declines a matrix (see SymmetricMatrices). Both are checked before the pointer inside is
    // handed out.
    std::shared_ptr<const Analysis> analysis_of(const Matrix& m) const {
        auto a = solver()->analyse(m);
        EXPECT_TRUE(a && *a);
        return **a;
    }
};

}  // namespace

TEST_P(Conformance, SolvesGeneralMatrices) {
    const auto helmholtz = problems::helmholtz(48, 40).matrix;
    for (const sparse::Csc& a : {problems::random_sparse(300, 4, 11), problems::random_sparse(200, 3, 12, true), helmholtz}) {
        const Matrix m = view(a);
        const auto an = analysis_of(m);
        // The form follows the flag given to make: the Helmholtz matrix, which other tests pass as
        // symmetric, is analysed as General here.
        EXPECT_EQ(an->form(), backend::Analysis::General);
        auto f = an->factorize(m);
        ASSERT_TRUE(f) << f.error().to_text();
        const auto b = problems::random_vector(a.cols, 3);
        auto x = (*f)->solve(b);
        auto y = (*f)->solve_transpose(b);
        ASSERT_TRUE(x && y);
        EXPECT_LT(problems::backward_error(a, *x, b), 1e-12);
        // The last argument measures the error against the transposed matrix; without it a correct
        // transposed solve would be judged against the wrong system.
        EXPECT_LT(problems::backward_error(a, *y, b, true), 1e-12);
        // A perturbed pivot means that a slightly different matrix was factorized, so a
        // well-behaved one must report none.
        EXPECT_EQ((*f)->report().perturbed, 0u);
        EXPECT_GE((*f)->report().factorize_seconds, 0.0);
    }
}

TEST_P(Conformance, ReusesAnAnalysisForNewValues) {
    sparse::Csc a = problems::random_sparse(250, 3, 21);
    const auto an = analysis_of(view(a));
    auto first = an->factorize(view(a));
    ASSERT_TRUE(first);
    // Only values change; the pattern that was analysed stays. Scaling alone would give a multiple
    // of the old matrix, so one entry is also shifted below to make the new system truly
    // different.
    for (auto& v : a.values) v *= Complex(0.5, 2.0);
    a.values[7] += 3.0;
    auto second = an->factorize(view(a));
    ASSERT_TRUE(second);
    const auto b = problems::random_vector(a.cols, 4);
    auto x = (*second)->solve(b);
    ASSERT_TRUE(x);
    EXPECT_LT(problems::backward_error(a, *x, b), 1e-12);
    const Report r1 = (*first)->report(), r2 = (*second)->report();
    // Exact equality is right here: both factorizations come from one analysis, so both reports
    // carry the same stored time rather than two measurements.
    EXPECT_EQ(r1.analyse_seconds, r2.analyse_seconds);
    if (GetParam() == "tavrinel") {
        ASSERT_TRUE(r1.entries);
        EXPECT_GT(*r1.entries, 0u);
    } else {
        // Backends other than the own one give no count of factor entries and report their
        // analysis time as zero.
        EXPECT_FALSE(r1.entries);
        EXPECT_EQ(r1.analyse_seconds, 0.0);
    }
}

TEST_P(Conformance, RefusesRightHandSidesOfTheWrongLength) {
    const sparse::Csc a = problems::random_sparse(40, 2, 5);
    const auto an = analysis_of(view(a));
    auto f = an->factorize(view(a));
    ASSERT_TRUE(f);
    const std::vector<Complex> b(41, 1.0);
    // Both kinds of solve must refuse with the same text, which names the length given (41) before
    // the order of the matrix (40).
    for (const auto& x : {(*f)->solve(b), (*f)->solve_transpose(b)}) {
        ASSERT_FALSE(x);
        EXPECT_EQ(x.error().to_text(), "invalid backend: a right-hand side of 41 for a matrix of 40 unknowns");
    }
}

TEST_P(Conformance, EmptyMatrix) {
    // Column starts hold one entry more than there are columns, so a matrix of order 0 still needs
    // the single 0.
    const std::vector<Index> starts = {0};
    const Matrix m = *Matrix::make(0, starts, {}, {}, false);
    const auto an = analysis_of(m);
    auto f = an->factorize(m);
    ASSERT_TRUE(f) << f.error().to_text();
    auto x = (*f)->solve({});
    ASSERT_TRUE(x);
    EXPECT_TRUE(x->empty());
}

// A backend's bits do not depend on the BLAS thread count the process has
// set (a caller's own setting, or one changed by a call running beside).
TEST_P(Conformance, TheSameBitsWhateverTheBlasThreadCount) {
    // The setter is tested as an address, which is null when the linked BLAS doesn't provide it;
    // calling it then would crash.
    if (sparse::kernels::blas_threads() == 0 || !openblas_set_num_threads) GTEST_SKIP() << "the BLAS hides its threads";
    const int before = sparse::kernels::blas_threads();
    // Fronts of a few hundred columns: large enough for a threaded BLAS to
    // split its products.
    const sparse::Csc a = problems::helmholtz(120, 120).matrix;
    const Matrix m = view(a);
    const auto b = problems::random_vector(a.cols, 5);
    std::vector<std::vector<Complex>> solutions;
    for (int threads : {1, 4}) {
        openblas_set_num_threads(threads);
        // Analysis and factorization are both redone under the current thread count, so a
        // difference in either would show in the solutions.
        auto f = analysis_of(m)->factorize(m);
        ASSERT_TRUE(f) << f.error().to_text();
        auto x = (*f)->solve(b);
        ASSERT_TRUE(x);
        solutions.push_back(std::move(*x));
        // The backend may change the count while it works, but has to leave it as the caller set
        // it.
        EXPECT_EQ(sparse::kernels::blas_threads(), threads);
    }
    openblas_set_num_threads(before);
    ASSERT_EQ(solutions[0].size(), solutions[1].size());
    // Compares bytes, which is stricter than comparing numbers: 0.0 and -0.0 are equal as values
    // but differ here.
    EXPECT_EQ(std::memcmp(solutions[0].data(), solutions[1].data(), solutions[0].size() * sizeof(Complex)), 0);
}

// A stop already asked for ends the analysis as stopped; a stop that never
// comes gives an analysis whose factors solve as the plain one's do.
TEST_P(Conformance, AnAnalysisAsksTheStop) {
    const sparse::Csc a = problems::helmholtz(60, 50).matrix;
    const Matrix m = view(a);
    int asked = 0;
    auto stopped = solver()->analyse_until(m, [&] { return ++asked >= 1; });
    EXPECT_TRUE(stopped.stopped());
    // The count shows that the callback isn't asked again once it has said yes.
    EXPECT_EQ(asked, 1);
    auto whole = solver()->analyse_until(m, [] { return false; });
    // Three things have to hold before the pointer is used: the run finished without a stop or an
    // error, the backend didn't decline, and the pointer isn't null.
    ASSERT_TRUE(whole && *whole && **whole);
    const auto b = problems::random_vector(a.cols, 9);
    auto f = (**whole)->factorize(m), g = analysis_of(m)->factorize(m);
    ASSERT_TRUE(f && g);
    auto x = (*f)->solve(b), y = (*g)->solve(b);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(std::memcmp(x->data(), y->data(), x->size() * sizeof(Complex)), 0);
}

// The backend's name becomes the end of the test's name. GoogleTest allows only letters, digits
// and underscores there, so a registered name with '-', which Choice accepts, would not do.
INSTANTIATE_TEST_SUITE_P(EveryBackend, Conformance, ::testing::ValuesIn(registered()),
                         [](const auto& info) { return info.param; });

// Belongs to the suite although it stands after the instantiation: GoogleTest combines tests and
// parameters at start-up, not in the order of the source.
TEST_P(Conformance, ASolveAsksTheStop) {
    const sparse::Csc a = problems::random_sparse(200, 4, 13);
    const Matrix m = view(a);
    auto f = analysis_of(m)->factorize(m);
    ASSERT_TRUE(f);
    const auto b = problems::random_vector(a.cols, 4);
    // A stop at the first ask leaves nothing; one that never says yes
    // changes no bit of the solve.
    int asked = 0;
    auto stopped = (*f)->solve_until(b, [&asked] { return ++asked >= 1; });
    EXPECT_TRUE(stopped.stopped());
    EXPECT_EQ(asked, 1);
    auto whole = (*f)->solve_until(b, [] { return false; });
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, *(*f)->solve(b));
}

TEST(Backends, SymmetricMatrices) {
    const sparse::Csc h = problems::helmholtz(20, 16).matrix;
    const Matrix sym = *Matrix::make(h.cols, h.column_starts, h.row_indices, h.values, true);
    auto own = (*direct(Choice::own()))->analyse(sym);
    ASSERT_TRUE(own && *own);
    EXPECT_EQ((**own)->form(), backend::Analysis::Symmetric);
    // off-diagonal dominant: the symmetric analysis refuses, the backend declines
    const std::vector<Index> starts = {0, 2, 4}, rows = {0, 1, 0, 1};
    const std::vector<Complex> values = {1e-3, 5.0, 5.0, 1e-3};
    const Matrix swap = *Matrix::make(2, starts, rows, values, true);
    auto declined = (*direct(Choice::own()))->analyse(swap);
    // Declining isn't an error: the call succeeds and its value is empty. The library backend
    // below answers a symmetric matrix with an error instead.
    ASSERT_TRUE(declined);
    EXPECT_FALSE(*declined);
    auto lib = (*direct(*Choice::parse("umfpack")))->analyse(sym);
    ASSERT_FALSE(lib);
    EXPECT_EQ(lib.error().to_text(),
              "invalid backend: umfpack's sparse LU takes general matrices only, not one flagged symmetric");
}

TEST(Backends, LibraryChecksOrderAndSingularity) {
    const auto lib = *direct(*Choice::parse("umfpack"));
    const sparse::Csc a = problems::random_sparse(30, 2, 8);
    const sparse::Csc b = problems::random_sparse(31, 2, 8);
    auto an = lib->analyse(*Matrix::make(a.cols, a.column_starts, a.row_indices, a.values, false));
    ASSERT_TRUE(an && *an);
    // The analysis was made for 30 unknowns, so the size is checked against it and the 31 is
    // refused.
    auto f = (**an)->factorize(*Matrix::make(b.cols, b.column_starts, b.row_indices, b.values, false));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().to_text(), "invalid backend: a matrix of 31 unknowns, analysed for 30");
    // a singular matrix is a failure, not a warning
    const std::vector<Index> starts = {0, 2, 4}, rows = {0, 1, 0, 1};
    const std::vector<Complex> values = {1.0, 1.0, 1.0, 1.0};
    const Matrix singular = *Matrix::make(2, starts, rows, values, false);
    // The analysis of a singular matrix goes through; the failure appears when the values are
    // factorized.
    auto sa = lib->analyse(singular);
    auto sf = (**sa)->factorize(singular);
    ASSERT_FALSE(sf);
    EXPECT_EQ(sf.error().to_text(), "invalid backend: umfpack's sparse LU failed: the matrix is singular");
    // the own backend perturbs the zero pivot and says so
    auto own = (*direct(Choice::own()))->analyse(singular);
    auto of = (**own)->factorize(singular);
    ASSERT_TRUE(of);
    // One of the two pivots is zero, hence a count of 1. A caller of the own backend has to read
    // this report, since the factorization itself succeeds.
    EXPECT_EQ((*of)->report().perturbed, 1u);
}

// The unpivoted LDLᵀ of an indefinite Helmholtz operator loses a few digits
// near resonance; the own backend's solves refine against the matrix.
TEST(Backends, OwnSolvesAreRefined) {
    const sparse::Csc h = problems::helmholtz(40, 40, 0.05, 0.471468, 3).matrix;
    const Matrix m = *Matrix::make(h.cols, h.column_starts, h.row_indices, h.values, true);
    auto an = (*direct(Choice::own()))->analyse(m);
    ASSERT_TRUE(an && *an);
    auto f = (**an)->factorize(m);
    ASSERT_TRUE(f);
    // The cast reaches the factors inside the own backend, whose solve gives the answer before
    // refinement; the interface offers only the refined one.
    const auto* own = dynamic_cast<const OwnFactors*>(f->get());
    ASSERT_NE(own, nullptr);
    const auto b = problems::random_vector(h.cols, 5);
    const double raw = problems::backward_error(h, own->factors.solve(b), b);
    const double refined = problems::backward_error(h, *(*f)->solve(b), b);
    const double refined_t = problems::backward_error(h, *(*f)->solve_transpose(b), b, true);
    // Not a strict comparison, as refinement may find nothing to improve. The bound of 1e-15
    // below, a few times the rounding unit of a double, is what demands full accuracy.
    EXPECT_LE(refined, raw);
    EXPECT_LT(refined, 1e-15);
    EXPECT_LT(refined_t, 1e-15);
}

// The own factorization runs the BLAS on its calling threads only while it
// works: the library backend afterwards finds the process's thread count.
TEST(Backends, OwnFactorizationLeavesTheBlasThreadsAlone) {
    if (sparse::kernels::blas_threads() == 0 || !openblas_set_num_threads) GTEST_SKIP() << "the BLAS hides its threads";
    const int before = sparse::kernels::blas_threads();
    // 3 differs from the 1 used during the own factorization, so a count that wasn't restored
    // shows up at once.
    openblas_set_num_threads(3);
    const sparse::Csc h = problems::helmholtz(30, 30).matrix;
    for (bool symmetric : {false, true}) {
        const Matrix m = *Matrix::make(h.cols, h.column_starts, h.row_indices, h.values, symmetric);
        auto an = (*direct(Choice::own()))->analyse(m);
        ASSERT_TRUE(an && *an);
        {
            // Holds the BLAS at one thread until the end of this block. The factorization inside
            // takes the same hold again, and ending the inner one must not bring back 3 while the
            // outer one lasts.
            const sparse::kernels::CallingThreadBlas inside;
            EXPECT_EQ(sparse::kernels::blas_threads(), 1);
            ASSERT_TRUE((**an)->factorize(m));  // nested use keeps one thread and restores nothing early
            EXPECT_EQ(sparse::kernels::blas_threads(), 1);
        }
        EXPECT_EQ(sparse::kernels::blas_threads(), 3);
        // The same without an outer hold: the factorization has to put back the 3 by itself.
        ASSERT_TRUE((**an)->factorize(m));
        EXPECT_EQ(sparse::kernels::blas_threads(), 3);
    }
    const Matrix g = *Matrix::make(h.cols, h.column_starts, h.row_indices, h.values, false);
    auto lib = (*direct(*Choice::parse("umfpack")))->analyse(g);
    ASSERT_TRUE(lib && *lib);
    // The library backend must also leave the count at 3 after its own work.
    ASSERT_TRUE((**lib)->factorize(g));
    EXPECT_EQ(sparse::kernels::blas_threads(), 3);
    openblas_set_num_threads(before);
}
