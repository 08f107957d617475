// The Gram-Schmidt kernels (and the norm in lanes) against plain loops that make the same sums in
// the same order (four partial sums, entry i in sum i mod 4): equal bit for
// bit at every length, the leftover entries included.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>
#include <random>
#include <type_traits>
#include <utility>
#include <vector>

#include "eigen/detail/kernels.hpp"
#include "pool/pool.hpp"

namespace {

using eigen::Complex;
namespace d = eigen::detail;

template <class T>
T conj_product(T u, T w) {
    if constexpr (std::is_same_v<T, double>)
        return u * w;
    else
        return {u.real() * w.real() + u.imag() * w.imag(), u.real() * w.imag() - u.imag() * w.real()};
}

template <class T>
T plain_dot(const std::vector<T>& u, const std::vector<T>& w) {
    T s[4] = {T(0), T(0), T(0), T(0)};
    for (std::size_t i = 0; i < u.size(); ++i) {
        const T p = conj_product(u[i], w[i]);
        if constexpr (std::is_same_v<T, double>)
            s[i % 4] += p;
        else
            s[i % 4] = {s[i % 4].real() + p.real(), s[i % 4].imag() + p.imag()};
    }
    if constexpr (std::is_same_v<T, double>)
        return (s[0] + s[1]) + (s[2] + s[3]);
    else
        return {(s[0].real() + s[1].real()) + (s[2].real() + s[3].real()),
                (s[0].imag() + s[1].imag()) + (s[2].imag() + s[3].imag())};
}

template <class T>
std::vector<T> random_vector(std::size_t n, std::mt19937& g) {
    std::uniform_real_distribution<double> u(-2, 2);
    std::vector<T> v(n);
    for (T& x : v) {
        if constexpr (std::is_same_v<T, double>)
            x = u(g);
        else
            x = Complex(u(g), u(g));
    }
    return v;
}

template <class T>
void check_kernels() {
    std::mt19937 g(7);
    for (std::size_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 13, 64, 67}) {
        SCOPED_TRACE(n);
        const auto u = random_vector<T>(n, g), v = random_vector<T>(n, g), w = random_vector<T>(n, g);
        const T h = random_vector<T>(1, g)[0];
        std::vector<T> want = w;
        for (std::size_t i = 0; i < n; ++i) want[i] = d::minus_product(w[i], h, v[i]);

        EXPECT_EQ(d::dot(u.data(), w.data(), n), plain_dot(u, w));
        std::vector<T> got = w;
        d::axpy_sub(h, v.data(), got.data(), n);
        EXPECT_EQ(got, want);
        got = w;
        EXPECT_EQ(d::axpy_sub_dot(h, v.data(), got.data(), u.data(), n), plain_dot(u, want));
        EXPECT_EQ(got, want);
        EXPECT_EQ(d::lane_norm(w.data(), n), std::sqrt(std::real(plain_dot(w, w))));
    }
}

TEST(GramSchmidtKernels, RealSumsInTheFixedOrder) { check_kernels<double>(); }
TEST(GramSchmidtKernels, ComplexSumsInTheFixedOrder) { check_kernels<Complex>(); }

// A Gram-Schmidt pass by pieces against a plain loop: each coefficient the
// sum, in the pieces' order, of the plain sums over the pieces, taken from w
// as updated by the vectors before; the same bits whatever order and
// threads the pieces run in.
template <class T>
void check_pieces() {
    std::mt19937 g(5);
    const std::size_t count = 5;
    for (const auto& [n, rows] : {std::pair<std::size_t, std::size_t>{0, 8}, {6, 8}, {8, 8}, {29, 8}, {64, 16},
                                 {4103, 1024}, {40000, 8192}}) {
        SCOPED_TRACE(n);
        const auto v = random_vector<T>(count * n, g), w = random_vector<T>(n, g);
        std::vector<T> want = w, want_h;
        for (std::size_t i = 0; i < count; ++i) {
            T c = T(0);
            for (std::size_t b = 0; b < n; b += rows) {
                const std::size_t e = std::min(n, b + rows);
                const T s = plain_dot(std::vector<T>(v.begin() + i * n + b, v.begin() + i * n + e),
                                      std::vector<T>(want.begin() + b, want.begin() + e));
                c = b == 0 ? s : c + s;
            }
            want_h.push_back(c);
            for (std::size_t t = 0; t < n; ++t) want[t] = d::minus_product(want[t], c, v[i * n + t]);
        }
        const auto backwards = [](std::size_t len, std::size_t r, auto&& body) {
            for (std::size_t b = (len + r - 1) / r * r; b > 0; b -= r) body(b - r, std::min(len, b));
        };
        const auto on_the_pool = [](std::size_t len, std::size_t r, auto&& body) { pool::for_chunks(len, r, body); };
        for (int way = 0; way < 2; ++way) {
            std::vector<T> got = w, h, sums((n + rows - 1) / rows);
            const auto keep = [&](std::size_t, T c) { h.push_back(c); };
            if (way == 0)
                d::gram_schmidt(v.data(), n, count, got.data(), n, rows, sums.data(), backwards, keep);
            else
                d::gram_schmidt(v.data(), n, count, got.data(), n, rows, sums.data(), on_the_pool, keep);
            EXPECT_EQ(h, want_h) << way;
            EXPECT_EQ(got, want) << way;
        }
    }
}

TEST(GramSchmidtKernels, RealPassSumsByPieces) { check_pieces<double>(); }
TEST(GramSchmidtKernels, ComplexPassSumsByPieces) { check_pieces<Complex>(); }

// A real vector gives the real parts of its complex copy's results.
TEST(GramSchmidtKernels, RealVectorsGiveTheComplexRealParts) {
    std::mt19937 g(11);
    const std::size_t n = 23;
    const auto u = random_vector<double>(n, g), w = random_vector<double>(n, g);
    const std::vector<Complex> cu(u.begin(), u.end()), cw(w.begin(), w.end());
    EXPECT_EQ(d::dot(u.data(), w.data(), n), d::dot(cu.data(), cw.data(), n).real());
    EXPECT_EQ(d::lane_norm(w.data(), n), d::lane_norm(cw.data(), n));
}

}  // namespace
