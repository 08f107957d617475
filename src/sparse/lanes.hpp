// src/sparse/lanes.hpp — the inner products of the fronts' eliminations and
// sweeps, written on explicit vectors of doubles so that values stay in
// registers across a product's terms, each value taking its terms one by
// one in the order the plain loops give them (the same bits on any vector
// width; the library is built without contracted multiply-adds).
//
// The wider vectors are for code built for the processors that have them
// (`[[gnu::target]]` callers chosen at run time); elsewhere the compiler
// would lower them through memory.
#pragma once

#include <cstddef>

#include "sparse/csc.hpp"

namespace sparse::lanes {

// Vectors of two, four and eight doubles, read and written at any 8-byte
// boundary through load and store; a plain double is the vector of one.
// Every function below is inlined into its caller, so the vectors never
// cross a call, whose convention would depend on the processor: the
// warning about that convention is off for the files using them (it comes
// at the end of the file, where the templates are made).
#pragma GCC diagnostic ignored "-Wpsabi"
using Two = double __attribute__((vector_size(16)));
using Four = double __attribute__((vector_size(32)));
using Eight = double __attribute__((vector_size(64)));

template <class V>
inline constexpr Index kLanes = sizeof(V) / sizeof(double);

template <class V>
[[gnu::always_inline]] inline V load(const double* p) {
    V v;
    __builtin_memcpy(&v, p, sizeof(V));
    return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
    __builtin_memcpy(p, &v, sizeof(V));
}

// The vector of half the lanes (a double below two).
template <class V>
struct HalfOf;
template <>
struct HalfOf<Eight> {
    using type = Four;
};
template <>
struct HalfOf<Four> {
    using type = Two;
};
template <>
struct HalfOf<Two> {
    using type = double;
};
template <class V>
using Half = typename HalfOf<V>::type;

// ---- Real rows held across columns ----------------------------------------

// out[i] = y[i] ± Σ_k a(i, k) x[k] (Add: plus) for the Q·L rows from a (L
// the lanes of V, column stride ld, `cols` columns, or C when C > 0), each
// value taking its terms one by one in k's order: the sums of the
// column-by-column loop. out may be y.
template <class V, Index Q, bool Add, Index C = 0>
[[gnu::always_inline]] inline void rows_product(const double* a, Index ld, Index cols, const double* x,
                                                const double* y, double* out) {
    constexpr Index L = kLanes<V>;
    if constexpr (C > 0) cols = C;
    V acc[Q];
    for (Index q = 0; q < Q; ++q) acc[q] = load<V>(y + L * q);
    for (Index k = 0; k < cols; ++k, a += ld) {
        const double xk = x[k];
        for (Index q = 0; q < Q; ++q) {
            const V av = load<V>(a + L * q);
            acc[q] = Add ? acc[q] + av * xk : acc[q] - av * xk;
        }
    }
    for (Index q = 0; q < Q; ++q) store<V>(out + L * q, acc[q]);
}

// rows_product over all `rows` rows: blocks of Q vectors V, then the rest
// in blocks halving down to single rows.
template <class V, Index Q, bool Add, Index C = 0>
[[gnu::always_inline]] inline void product_rows(const double* a, Index ld, Index rows, Index cols, const double* x,
                                                const double* y, double* out) {
    constexpr Index B = Q * kLanes<V>;
    Index i = 0;
    for (; i + B <= rows; i += B) rows_product<V, Q, Add, C>(a + i, ld, cols, x, y + i, out + i);
    if (i == rows) return;
    if constexpr (Q > 1)
        product_rows<V, Q / 2, Add, C>(a + i, ld, rows - i, cols, x, y + i, out + i);
    else if constexpr (kLanes<V> > 1)
        product_rows<Half<V>, 1, Add, C>(a + i, ld, rows - i, cols, x, y + i, out + i);
}

// ---- Complex values -------------------------------------------------------

// A vector of complex values as (real, imaginary) lanes side by side, with
// each value's two lanes swapped.
[[gnu::always_inline]] inline Two swap_parts(Two v) { return __builtin_shufflevector(v, v, 1, 0); }
[[gnu::always_inline]] inline Four swap_parts(Four v) { return __builtin_shufflevector(v, v, 1, 0, 3, 2); }
[[gnu::always_inline]] inline Eight swap_parts(Eight v) {
    return __builtin_shufflevector(v, v, 1, 0, 3, 2, 5, 4, 7, 6);
}

// A complex factor a, ready to multiply vectors of complex values: its
// real part in every lane, and its imaginary part negated in the real
// lanes. a·x is then re·x + im·swap_parts(x), on each value the terms of
// `mul`: ar·xr − ai·xi and ar·xi + ai·xr.
template <class V>
struct Factor {
    V re, im;
    [[gnu::always_inline]] explicit Factor(Complex a) {
        for (Index l = 0; l < kLanes<V>; l += 2) {
            re[l] = a.real(), re[l + 1] = a.real();
            im[l] = -a.imag(), im[l + 1] = a.imag();
        }
    }
    // a·v, v's values as `mul(v, a)` (or `mul(a, v)`) makes them.
    [[gnu::always_inline]] V times(V v) const { return re * v + im * swap_parts(v); }
};

// A vector of complex values x as the products read it: x, its parts
// swapped, and (for Skip) the lanes of the values that are zero.
template <class V, bool Skip>
struct Operand {
    V x, swapped;
    decltype(V{} == V{}) zero;
    [[gnu::always_inline]] void read(const double* p) {
        x = load<V>(p);
        swapped = swap_parts(x);
        if constexpr (Skip) {
            const auto lanes = (x == V{});
            zero = lanes & (decltype(lanes))swap_parts((V)lanes);
        }
    }
    // acc − a·x, or acc on the values where x is zero when Skip.
    [[gnu::always_inline]] V sub(V acc, const Factor<V>& a) const {
        const V next = acc - (a.re * x + a.im * swapped);
        if constexpr (!Skip) {
            return next;
        } else {
            using Bits = decltype(zero);
            return (V)(((Bits)acc & zero) | ((Bits)next & ~zero));
        }
    }
};

// T rows of a block solve's m right-hand sides (row k of the block: its m
// values side by side), row τ at ys(τ): y_τ[j] −= a_{k,τ} · x_k[j] for the
// terms k = 0 … count − 1 in order, a_{k,τ} = a[k · step + τ] and x_k the
// row `rows(k)`; with Skip, a value whose x_k[j] is zero is left as it is
// by that term. The rows are held in vectors V (Q of them a row at a time)
// across all the terms, and each x_k is read once for the T rows; each value
// takes its terms as the plain loop over k gives them.
template <class V, Index Q, Index T, bool Skip, class Ys, class Rows>
[[gnu::always_inline]] inline void sub_terms(const Ys& ys, Index m, const Complex* a, std::ptrdiff_t step,
                                             Index count, const Rows& rows) {
    constexpr Index P = kLanes<V> / 2;  // complex values a vector
    Index j = 0;
    for (; j + Q * P <= m; j += Q * P) {
        V acc[T][Q];
        for (Index t = 0; t < T; ++t)
            for (Index q = 0; q < Q; ++q) acc[t][q] = load<V>(reinterpret_cast<const double*>(ys(t) + j + q * P));
        const Complex* ak = a;
        for (Index k = 0; k < count; ++k, ak += step) {
            const double* x = reinterpret_cast<const double*>(rows(k) + j);
            Operand<V, Skip> xs[Q];
            for (Index q = 0; q < Q; ++q) xs[q].read(x + 2 * q * P);
            for (Index t = 0; t < T; ++t) {
                const Factor<V> f(ak[t]);
                for (Index q = 0; q < Q; ++q) acc[t][q] = xs[q].sub(acc[t][q], f);
            }
        }
        for (Index t = 0; t < T; ++t)
            for (Index q = 0; q < Q; ++q) store<V>(reinterpret_cast<double*>(ys(t) + j + q * P), acc[t][q]);
    }
    if (j == m) return;
    const auto rest_ys = [&](Index t) { return ys(t) + j; };
    const auto rest_rows = [&](Index k) { return rows(k) + j; };
    if constexpr (Q > 1)
        sub_terms<V, Q / 2, T, Skip>(rest_ys, m - j, a, step, count, rest_rows);
    else if constexpr (P > 1)
        sub_terms<Half<V>, 1, T, Skip>(rest_ys, m - j, a, step, count, rest_rows);
}


// ---- Complex rows held across columns ------------------------------------

// y[i] −= Σ_k a(i, k) x[k] for the Q·P complex rows from a (P values a
// vector V, column stride ld, `cols` columns), each value taking its terms
// one by one in k's order, a(i, k)·x[k] as `mul` makes it: the sums of the
// column-by-column loop.
template <class V, Index Q>
[[gnu::always_inline]] inline void complex_rows_product(const Complex* a, Index ld, Index cols, const Complex* x,
                                                        Complex* y) {
    constexpr Index P = kLanes<V> / 2;
    double* yd = reinterpret_cast<double*>(y);
    V acc[Q];
    for (Index q = 0; q < Q; ++q) acc[q] = load<V>(yd + 2 * q * P);
    for (Index k = 0; k < cols; ++k, a += ld) {
        const Factor<V> f(x[k]);
        const double* ad = reinterpret_cast<const double*>(a);
        for (Index q = 0; q < Q; ++q) acc[q] = acc[q] - f.times(load<V>(ad + 2 * q * P));
    }
    for (Index q = 0; q < Q; ++q) store<V>(yd + 2 * q * P, acc[q]);
}

// complex_rows_product over all `rows` rows: blocks of Q vectors V, then
// the rest in blocks halving down to single values.
template <class V, Index Q>
[[gnu::always_inline]] inline void complex_product_rows(const Complex* a, Index ld, Index rows, Index cols,
                                                        const Complex* x, Complex* y) {
    constexpr Index B = Q * kLanes<V> / 2;
    Index i = 0;
    for (; i + B <= rows; i += B) complex_rows_product<V, Q>(a + i, ld, cols, x, y + i);
    if (i == rows) return;
    if constexpr (Q > 1)
        complex_product_rows<V, Q / 2>(a + i, ld, rows - i, cols, x, y + i);
    else if constexpr (kLanes<V> > 2)
        complex_product_rows<Half<V>, 1>(a + i, ld, rows - i, cols, x, y + i);
}

// y[i] −= a[i]·x for i < n, as `mul` makes the products.
template <class V>
[[gnu::always_inline]] inline void complex_axpy(const Complex* a, Index n, Complex x, Complex* y) {
    constexpr Index P = kLanes<V> / 2;
    const Factor<V> f(x);
    Index i = 0;
    for (; i + P <= n; i += P) {
        double* yd = reinterpret_cast<double*>(y + i);
        store<V>(yd, load<V>(yd) - f.times(load<V>(reinterpret_cast<const double*>(a + i))));
    }
    if constexpr (kLanes<V> > 2)
        if (i < n) complex_axpy<Half<V>>(a + i, n - i, x, y + i);
}

// s[d] = Σ_t a_d[t]·x[t] for the D columns a_d = a + d·ld (`count`
// entries each), each sum made from zero with its terms one by one in t's
// order, a_d[t]·x[t] as `mul` makes it; the columns' sums side by side.
template <Index D>
[[gnu::always_inline]] inline void complex_dots(const Complex* a, Index ld, Index count, const Complex* x,
                                                Complex* s) {
    Two acc[D];
    for (Index d = 0; d < D; ++d) acc[d] = Two{0.0, 0.0};
    for (Index t = 0; t < count; ++t) {
        const Factor<Two> f(x[t]);
        for (Index d = 0; d < D; ++d)
            acc[d] = acc[d] + f.times(load<Two>(reinterpret_cast<const double*>(a + d * ld + t)));
    }
    for (Index d = 0; d < D; ++d) store<Two>(reinterpret_cast<double*>(s + d), acc[d]);
}

}  // namespace sparse::lanes
