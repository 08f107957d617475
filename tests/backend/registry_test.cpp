// The registry of direct solvers, their descriptions, and the own backend
// with external dense kernels.
#include <gtest/gtest.h>

#include "../sparse/problems.hpp"
#include "backend/direct.hpp"

using namespace backend;

TEST(Registry, LooksBackendsUp) {
    auto own = direct(Choice::own());
    ASSERT_TRUE(own);
    EXPECT_EQ((*own)->capabilities().name, "tavrinel");
    auto automatic = direct(Choice::automatic());
    ASSERT_TRUE(automatic);
    EXPECT_EQ(automatic->get(), own->get());
    auto lib = direct(*Choice::parse("umfpack"));
    ASSERT_TRUE(lib);
    EXPECT_EQ((*lib)->capabilities().name, "umfpack");
    auto none = direct(*Choice::parse("nope"));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().to_text(),
              "invalid backend: no direct solver is registered as \"nope\": there are auto, tavrinel, umfpack");
}

TEST(Registry, ListsBothBackendsWithTheirCapabilities) {
    auto listed = direct_solvers();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    const Listed& own = (*listed)[0];
    EXPECT_EQ(own.name, "tavrinel");
    ASSERT_TRUE(own.capabilities);
    EXPECT_FALSE(own.reason);
    EXPECT_EQ(own.capabilities->version, "0.5.2");
    EXPECT_EQ(own.capabilities->licence, "MIT OR Apache-2.0");
    EXPECT_EQ(own.capabilities->threading, Threading(SharedPool{}));
    EXPECT_EQ(own.capabilities->flags, (std::array<bool, 4>{true, true, true, true}));
    const Listed& lib = (*listed)[1];
    EXPECT_EQ(lib.name, "umfpack");
    ASSERT_TRUE(lib.capabilities);
    EXPECT_TRUE(check_name(lib.name));
    EXPECT_EQ(lib.capabilities->flags, (std::array<bool, 4>{true, false, true, false}));
    EXPECT_EQ(lib.capabilities->threading, Threading(SharedPool{}));
    const Capabilities fresh = Capabilities::make("x", "1", "MIT");
    EXPECT_EQ(fresh.threading, Threading(Unstated{}));
    EXPECT_EQ(fresh.flags, (std::array<bool, 4>{true, false, false, false}));
}

namespace {

// Plain-loop dense kernels on strided views.
class LoopKernels final : public dense::DenseKernels {
public:
    explicit LoopKernels(Threading threading, bool first = true) : threading_(std::move(threading)), first_(first) {}
    Capabilities capabilities() const override {
        Capabilities c = Capabilities::make("loops", "2.1", "BSD-3-Clause");
        c.threading = threading_;
        c.flags[0] = first_;
        return c;
    }
    static Complex& at(dense::View v, std::size_t i, std::size_t j) {
        return v.data[static_cast<std::ptrdiff_t>(i) * v.row_stride + static_cast<std::ptrdiff_t>(j) * v.col_stride];
    }
    void matmul(dense::View c, dense::View a, dense::View b, bool tb, bool lower, Complex alpha, bool) const override {
        for (std::size_t j = 0; j < c.cols; ++j)
            for (std::size_t i = lower ? j : 0; i < c.rows; ++i) {
                Complex s = 0.0;
                for (std::size_t k = 0; k < a.cols; ++k) s += at(a, i, k) * (tb ? at(b, j, k) : at(b, k, j));
                at(c, i, j) += alpha * s;
            }
    }
    void solve_unit_lower(dense::View l, dense::View b, bool) const override {
        for (std::size_t j = 0; j < b.cols; ++j)
            for (std::size_t k = 0; k < l.rows; ++k)
                for (std::size_t i = k + 1; i < l.rows; ++i) at(b, i, j) -= at(l, i, k) * at(b, k, j);
    }
    void solve_upper_right(dense::View u, dense::View b, bool) const override {
        for (std::size_t i = 0; i < b.rows; ++i)
            for (std::size_t k = 0; k < u.rows; ++k) {
                at(b, i, k) /= at(u, k, k);
                for (std::size_t j = k + 1; j < u.rows; ++j) at(b, i, j) -= at(b, i, k) * at(u, k, j);
            }
    }
    void solve_unit_lower_transposed_right(dense::View l, dense::View b, bool) const override {
        for (std::size_t i = 0; i < b.rows; ++i)
            for (std::size_t k = 0; k < l.rows; ++k)
                for (std::size_t j = k + 1; j < l.rows; ++j) at(b, i, j) -= at(b, i, k) * at(l, j, k);
    }
    std::vector<std::size_t> lu(dense::View a, bool) const override {
        std::vector<std::size_t> order(a.rows);
        for (std::size_t i = 0; i < a.rows; ++i) order[i] = i;
        for (std::size_t k = 0; k < a.rows; ++k) {
            std::size_t p = k;
            for (std::size_t i = k + 1; i < a.rows; ++i)
                if (std::abs(at(a, i, k)) > std::abs(at(a, p, k))) p = i;
            if (p != k) {
                for (std::size_t j = 0; j < a.cols; ++j) std::swap(at(a, k, j), at(a, p, j));
                std::swap(order[k], order[p]);
            }
            for (std::size_t i = k + 1; i < a.rows; ++i) {
                at(a, i, k) /= at(a, k, k);
                for (std::size_t j = k + 1; j < a.cols; ++j) at(a, i, j) -= at(a, i, k) * at(a, k, j);
            }
        }
        return order;
    }

private:
    Threading threading_;
    bool first_;
};

}  // namespace

TEST(DenseKernels, CombinedCapabilities) {
    const Capabilities own = Tavrinel().capabilities();
    const Capabilities c = dense::capabilities(own, LoopKernels(FreeText{"one thread"}));
    EXPECT_EQ(c.name, "tavrinel-loops");
    EXPECT_EQ(c.version, "0.5.2 with loops 2.1");
    EXPECT_EQ(c.licence, "MIT OR Apache-2.0; loops: BSD-3-Clause");
    ASSERT_TRUE(std::holds_alternative<FreeText>(c.threading));
    EXPECT_NE(std::get<FreeText>(c.threading).text.find("one thread"), std::string::npos);
    EXPECT_EQ(c.flags, (std::array<bool, 4>{true, true, true, true}));
    const Capabilities d = dense::capabilities(own, LoopKernels(Unstated{}, false));
    EXPECT_EQ(d.threading, Threading(SharedPool{}));
    EXPECT_EQ(d.flags, (std::array<bool, 4>{true, true, true, false}));
    EXPECT_EQ(Tavrinel(std::make_shared<LoopKernels>(Unstated{})).capabilities().name, "tavrinel-loops");
}

// The own backend with external kernels factorizes through them, in both modes.
TEST(DenseKernels, OwnBackendFactorizesWithKernels) {
    const auto p = problems::helmholtz(30, 24);
    const auto& a = p.matrix;
    const Tavrinel solver(std::make_shared<LoopKernels>(Unstated{}));
    const auto b = problems::random_vector(a.cols, 2);
    for (bool symmetric : {false, true}) {
        auto m = Matrix::make(a.cols, a.column_starts, a.row_indices, a.values, symmetric);
        ASSERT_TRUE(m);
        ASSERT_TRUE(m->set_positions(p.positions));
        auto an = solver.analyse(*m);
        ASSERT_TRUE(an && *an);
        EXPECT_EQ((**an)->form(), symmetric ? backend::Analysis::Symmetric : backend::Analysis::General);
        auto f = (**an)->factorize(*m);
        ASSERT_TRUE(f) << f.error().to_text();
        auto x = (*f)->solve(b);
        ASSERT_TRUE(x);
        EXPECT_LT(problems::backward_error(a, *x, b), 1e-12);
    }
}
