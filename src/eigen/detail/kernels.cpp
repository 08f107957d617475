// src/eigen/detail/kernels.cpp — small complex kernels of the eigen-solvers.
#include "eigen/detail/kernels.hpp"

#include "sparse/unaligned.hpp"

namespace eigen::detail {

namespace {

// Four doubles, loaded and stored at any 8-byte boundary. Lane l of a
// vector over entries i … i + 3 holds entry i + l, so that it is the partial
// sum l of the fixed order, whatever the machine's vector width.
using V4 = sparse::unaligned::Four;

// (Vectors pass by reference: by value they would change the calling
// convention between the clones.)
[[gnu::always_inline]] inline const V4& at(const double* p) { return *reinterpret_cast<const V4*>(p); }
[[gnu::always_inline]] inline V4& at(double* p) { return *reinterpret_cast<V4*>(p); }

// Entries i … i + 3 of a complex vector as their real and imaginary parts.
[[gnu::always_inline]] inline void load(const Complex* p, V4& re, V4& im) {
    const double* d = reinterpret_cast<const double*>(p);
    const V4 a = *reinterpret_cast<const V4*>(d), b = *reinterpret_cast<const V4*>(d + 4);
    re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
    im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
}
[[gnu::always_inline]] inline void store(Complex* p, const V4& re, const V4& im) {
    double* d = reinterpret_cast<double*>(p);
    *reinterpret_cast<V4*>(d) = __builtin_shufflevector(re, im, 0, 4, 1, 5);
    *reinterpret_cast<V4*>(d + 4) = __builtin_shufflevector(re, im, 2, 6, 3, 7);
}

// The four partial sums once the vectors are done, for the entries left.
struct Sums {
    double re[4], im[4];
    Sums(const V4& r, const V4& i) : re{r[0], r[1], r[2], r[3]}, im{i[0], i[1], i[2], i[3]} {}
    void add(std::size_t lane, Complex u, Complex w) {
        re[lane] += u.real() * w.real() + u.imag() * w.imag();
        im[lane] += u.real() * w.imag() - u.imag() * w.real();
    }
    Complex sum() const { return {(re[0] + re[1]) + (re[2] + re[3]), (im[0] + im[1]) + (im[2] + im[3])}; }
};
struct RealSums {
    double s[4];
    explicit RealSums(const V4& v) : s{v[0], v[1], v[2], v[3]} {}
    void add(std::size_t lane, double u, double w) { s[lane] += u * w; }
    double sum() const { return (s[0] + s[1]) + (s[2] + s[3]); }
};

}  // namespace

[[gnu::target_clones("avx2", "default")]] double dot(const double* u, const double* w, std::size_t n) {
    V4 acc = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) acc += at(u + i) * at(w + i);
    RealSums s(acc);
    for (; i < n; ++i) s.add(i % 4, u[i], w[i]);
    return s.sum();
}

[[gnu::target_clones("avx2", "default")]] Complex dot(const Complex* u, const Complex* w, std::size_t n) {
    V4 re = {0, 0, 0, 0}, im = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 ur, ui, wr, wi;
        load(u + i, ur, ui);
        load(w + i, wr, wi);
        re += ur * wr + ui * wi;
        im += ur * wi - ui * wr;
    }
    Sums s(re, im);
    for (; i < n; ++i) s.add(i % 4, u[i], w[i]);
    return s.sum();
}

// The sums of `dot` of a vector with itself (defined after the clones of
// `dot`, which must be declared multiversioned before any use).
double lane_norm(const double* v, std::size_t n) { return std::sqrt(dot(v, v, n)); }
double lane_norm(const Complex* v, std::size_t n) { return std::sqrt(dot(v, v, n).real()); }

[[gnu::target_clones("avx2", "default")]] void axpy_sub(double h, const double* v, double* w, std::size_t n) {
    const V4 hv = {h, h, h, h};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) at(w + i) = at(w + i) - hv * at(v + i);
    for (; i < n; ++i) w[i] = minus_product(w[i], h, v[i]);
}

[[gnu::target_clones("avx2", "default")]] void axpy_sub(Complex h, const Complex* v, Complex* w, std::size_t n) {
    const V4 hr = {h.real(), h.real(), h.real(), h.real()}, hi = {h.imag(), h.imag(), h.imag(), h.imag()};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 vr, vi, wr, wi;
        load(v + i, vr, vi);
        load(w + i, wr, wi);
        store(w + i, wr - (hr * vr - hi * vi), wi - (hr * vi + hi * vr));
    }
    for (; i < n; ++i) w[i] = minus_product(w[i], h, v[i]);
}

[[gnu::target_clones("avx2", "default")]] double axpy_sub_dot(double h, const double* v, double* w, const double* u,
                                                              std::size_t n) {
    const V4 hv = {h, h, h, h};
    V4 acc = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const V4 x = at(w + i) - hv * at(v + i);
        at(w + i) = x;
        acc += at(u + i) * x;
    }
    RealSums s(acc);
    for (; i < n; ++i) {
        const double x = minus_product(w[i], h, v[i]);
        w[i] = x;
        s.add(i % 4, u[i], x);
    }
    return s.sum();
}

[[gnu::target_clones("avx2", "default")]] Complex axpy_sub_dot(Complex h, const Complex* v, Complex* w,
                                                               const Complex* u, std::size_t n) {
    const V4 hr = {h.real(), h.real(), h.real(), h.real()}, hi = {h.imag(), h.imag(), h.imag(), h.imag()};
    V4 re = {0, 0, 0, 0}, im = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        V4 vr, vi, wr, wi, ur, ui;
        load(v + i, vr, vi);
        load(w + i, wr, wi);
        const V4 xr = wr - (hr * vr - hi * vi), xi = wi - (hr * vi + hi * vr);
        store(w + i, xr, xi);
        load(u + i, ur, ui);
        re += ur * xr + ui * xi;
        im += ur * xi - ui * xr;
    }
    Sums s(re, im);
    for (; i < n; ++i) {
        const Complex x = minus_product(w[i], h, v[i]);
        w[i] = x;
        s.add(i % 4, u[i], x);
    }
    return s.sum();
}

}  // namespace eigen::detail
