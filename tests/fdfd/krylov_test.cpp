// The row- and column-wise sparse matrix and its symmetric scaling.
#include <cmath>
#include <limits>

#include "fdfd/krylov.hpp"
#include "helpers.hpp"

using fdfd::Triplet;
using fdfd::krylov::Sparse;
using fdfd_test::C;

namespace {

// ‖B − S A S⁻¹‖ entrywise, relative to the largest entry of A.
double scaling_error(const Sparse& a, const Sparse::Symmetrized& sym) {
    // The worst entry error and the largest |A| entry are gathered in one pass over the stored
    // entries. Both matrices must list the same columns in the same order in a row, because values
    // are paired by position p.
    double worst = 0, largest = 0;
    for (std::size_t i = 0; i < a.n(); ++i) {
        auto ra = a.row(i), rb = sym.matrix.row(i);
        EXPECT_EQ(std::vector<std::size_t>(ra.columns.begin(), ra.columns.end()),
                  std::vector<std::size_t>(rb.columns.begin(), rb.columns.end()));
        for (std::size_t p = 0; p < ra.columns.size(); ++p) {
            const std::size_t j = ra.columns[p];
            // Row i is multiplied by its factor and column j divided by its own. With factors 1
            // and 2, an entry 6 at (0, 1) becomes 3 and one at (1, 0) becomes 12.
            const C want = sym.scaling[i] * ra.values[p] / sym.scaling[j];
            worst = std::max(worst, std::abs(rb.values[p] - want));
            largest = std::max(largest, std::abs(ra.values[p]));
        }
    }
    return worst / largest;
}

// B = Bᵀ to the last bit.
void expect_bitwise_symmetric(const Sparse& b) {
    for (std::size_t i = 0; i < b.n(); ++i) {
        auto r = b.row(i);
        for (std::size_t p = 0; p < r.columns.size(); ++p) {
            auto back = b.row(r.columns[p]);
            // Without this flag, an entry whose transposed partner isn't stored would pass
            // unnoticed, as the inner loop would simply compare nothing.
            bool found = false;
            for (std::size_t q = 0; q < back.columns.size(); ++q)
                if (back.columns[q] == i) {
                    found = true;
                    EXPECT_EQ(back.values[q], r.values[p]) << i << "," << r.columns[p];
                }
            EXPECT_TRUE(found);
        }
    }
}

}  // namespace

TEST(Sparse, SumsDuplicatesAndSortsRowsAndColumns) {
    // Seven unsorted triplets give six stored entries, since (1, 2) occurs twice and sums to
    // 1.5+2i. By rows it is the second entry of row 1, at position 2 + 1 = 3; by columns it is the
    // first of column 2, at position 4.
    const std::vector<Triplet> t = {{1, 2, C(1, 0)}, {0, 1, C(2, 0)}, {1, 0, C(3, 1)}, {1, 2, C(0.5, 2)},
                                    {2, 2, C(4, 0)}, {0, 0, C(5, 0)}, {2, 0, C(1, 1)}};
    const Sparse s = Sparse::make(3, t);
    EXPECT_EQ(s.row_starts(), (std::vector<std::size_t>{0, 2, 4, 6}));
    EXPECT_EQ(s.columns(), (std::vector<std::size_t>{0, 1, 0, 2, 0, 2}));
    EXPECT_EQ(s.values()[3], C(1.5, 2));
    EXPECT_EQ(s.column_starts(), (std::vector<std::size_t>{0, 3, 4, 6}));
    EXPECT_EQ(s.rows(), (std::vector<std::size_t>{0, 1, 2, 0, 1, 2}));
    EXPECT_EQ(s.column_values()[4], C(1.5, 2));
}

TEST(Sparse, FromRowsKeepsTheOrderAndBuildsColumnsAscending) {
    // Row 0 is given as columns 2, 0 and must stay that way, while the column view lists rows 0
    // and 2 under column 0.
    const Sparse s = Sparse::from_rows({{{2, C(1)}, {0, C(2)}}, {{1, C(3)}}, {{0, C(4)}, {2, C(5)}}});
    EXPECT_EQ(s.columns(), (std::vector<std::size_t>{2, 0, 1, 0, 2}));
    EXPECT_EQ(s.column_starts(), (std::vector<std::size_t>{0, 2, 3, 5}));
    EXPECT_EQ(s.rows(), (std::vector<std::size_t>{0, 2, 1, 0, 2}));
    // Unsorted rows are still searched correctly when symmetrizing.
    EXPECT_TRUE(Sparse::from_rows({{{1, C(2)}, {0, C(1)}}, {{0, C(1)}, {1, C(1)}}}).symmetrized());
}

TEST(Sparse, DiagonalMatrixIsScaledByOne) {
    // With no off-diagonal entries nothing ties one factor to another, so they must be exactly 1,
    // whatever the sign or phase of the diagonal.
    const auto sym = Sparse::make(3, std::vector<Triplet>{{0, 0, C(2)}, {1, 1, C(0, 3)}, {2, 2, C(-1)}}).symmetrized();
    ASSERT_TRUE(sym);
    for (const C& s : sym->scaling) EXPECT_EQ(s, C(1));
}

TEST(Sparse, UnsymmetricTridiagonalBecomesSymmetricToTheBit) {
    std::vector<Triplet> t;
    const std::size_t n = 12;
    for (std::size_t i = 0; i < n; ++i) {
        t.push_back({i, i, C(-2.0 - 0.1 * static_cast<double>(i), 0.3)});
        if (i + 1 < n) {
            const C lower(0.7 + 0.05 * static_cast<double>(i), -0.2);
            t.push_back({i + 1, i, lower});
            // Symmetry needs d[i]·2·lower/d[i+1] = d[i+1]·lower/d[i], so (d[i+1]/d[i])² = 2: the
            // factors grow by √2 a row and both entries of a pair become √2·lower in exact
            // arithmetic.
            t.push_back({i, i + 1, 2.0 * lower});
        }
    }
    const Sparse a = Sparse::make(n, t);
    const auto sym = a.symmetrized();
    ASSERT_TRUE(sym);
    expect_bitwise_symmetric(sym->matrix);
    EXPECT_LT(scaling_error(a, *sym), 1e-15);
    double largest = 0;
    for (const C& s : sym->scaling) largest = std::max(largest, std::norm(s));
    EXPECT_DOUBLE_EQ(largest, 1.0);  // normalised so that the largest |d| is 1
}

TEST(Sparse, RefusesWhatCannotBeScaled) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto pair = [](C up, C down) {
        return std::vector<Triplet>{{0, 0, C(1)}, {1, 1, C(1)}, {0, 1, up}, {1, 0, down}};
    };
    // A three-cycle whose ratios multiply to a phase other than 1.
    const C phase = std::exp(C(0, 0.3));
    // The pairs (0, 1) and (1, 2) force equal squares of all three factors, which leaves e^{0.3i}
    // against 1 in the last pair. The magnitudes agree, so a check of magnitudes alone would
    // accept this matrix.
    const std::vector<Triplet> cycle = {{0, 1, C(1)}, {1, 0, C(1)}, {1, 2, C(1)},
                                        {2, 1, C(1)}, {2, 0, phase}, {0, 2, C(1)}};
    struct Case {
        const char* name;
        std::size_t n;
        std::vector<Triplet> t;
    };
    // In the last case (d[1]/d[0])² = 1e-300/1e300 = 1e-600, which is zero in double precision
    // although both entries are finite and nonzero.
    const std::vector<Case> cases = {
        {"zero entry", 2, pair(C(0), C(1))},
        {"zero transposed entry", 2, pair(C(1), C(0))},
        {"missing transposed entry", 2, {{0, 0, C(1)}, {1, 1, C(1)}, {0, 1, C(1)}}},
        {"phase around a cycle", 3, cycle},
        {"not-a-number entry", 2, pair(C(nan), C(1))},
        {"not-a-number partner", 2, pair(C(1), C(nan, 0))},
        {"infinite entry", 2, pair(C(inf), C(1))},
        {"scaling underflows", 2, pair(C(1e-300), C(1e300))},
    };
    for (const Case& c : cases) EXPECT_FALSE(Sparse::make(c.n, c.t).symmetrized()) << c.name;
}
