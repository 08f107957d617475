// src/fdtd/kernel/terms.cpp — adding steps' terms to running transforms, vectorised over cells.
#include "fdtd/kernel/terms.hpp"

#include "sparse/unaligned.hpp"

namespace fdtd::kernel {

namespace {

// Four and two doubles, loaded and stored at any 8-byte boundary.
using V4 = sparse::unaligned::Four;
using V2 = sparse::unaligned::Two;

// Cells of one register block of `add_terms`.
constexpr std::size_t block_cells = 4;

// Steps whose phasors `add_block` spreads over both vector halves at once.
constexpr std::size_t table_steps = 32;

// Adds the terms of `count` steps to the sums of Q frequencies from k at
// cells [j0, j1) (the layout of `add_terms`): register blocks of 4 cells by
// the Q frequencies, a sum pair [re, im] per vector half with the sample
// repeated in both lanes; the cells left over one at a time. A block's
// registers pair cells j and j + 2, j + 1 and j + 3, so that the samples
// spread within vector halves only (one cheap shuffle each); the sums are
// rearranged once per block, and each phasor once per call.
template <std::size_t Q>
[[gnu::always_inline]] inline void add_block(double* __restrict sums, std::size_t volume, std::size_t j0,
                                             std::size_t j1, std::size_t k, const double* __restrict a,
                                             std::size_t stride, const double* __restrict ph, std::size_t p_stride,
                                             std::size_t count) {
    for (std::size_t b0 = 0; b0 < count; b0 += table_steps) {
        const std::size_t n = count - b0 < table_steps ? count - b0 : table_steps;
        V4 w[table_steps][Q];
        for (std::size_t b = 0; b < n; ++b)
            for (std::size_t q = 0; q < Q; ++q) {
                const V2 p = *reinterpret_cast<const V2*>(ph + 2 * ((b0 + b) * p_stride + k + q));
                w[b][q] = __builtin_shufflevector(p, p, 0, 1, 0, 1);
            }
        const double* ab = a + b0 * stride;
        std::size_t j = j0;
        for (; j + block_cells <= j1; j += block_cells) {
            V4 acc[Q][2];   // [0]: cells j, j + 2; [1]: cells j + 1, j + 3
            for (std::size_t q = 0; q < Q; ++q) {
                const double* s = sums + 2 * ((k + q) * volume + j);
                const V4 lo = *reinterpret_cast<const V4*>(s);
                const V4 hi = *reinterpret_cast<const V4*>(s + 4);
                acc[q][0] = __builtin_shufflevector(lo, hi, 0, 1, 4, 5);
                acc[q][1] = __builtin_shufflevector(lo, hi, 2, 3, 6, 7);
            }
            for (std::size_t b = 0; b < n; ++b) {
                const V4 x = *reinterpret_cast<const V4*>(ab + b * stride + j);
                const V4 x02 = __builtin_shufflevector(x, x, 0, 0, 2, 2);
                const V4 x13 = __builtin_shufflevector(x, x, 1, 1, 3, 3);
                for (std::size_t q = 0; q < Q; ++q) {
                    acc[q][0] += x02 * w[b][q];
                    acc[q][1] += x13 * w[b][q];
                }
            }
            for (std::size_t q = 0; q < Q; ++q) {
                double* s = sums + 2 * ((k + q) * volume + j);
                *reinterpret_cast<V4*>(s) = __builtin_shufflevector(acc[q][0], acc[q][1], 0, 1, 4, 5);
                *reinterpret_cast<V4*>(s + 4) = __builtin_shufflevector(acc[q][0], acc[q][1], 2, 3, 6, 7);
            }
        }
        for (; j < j1; ++j)
            for (std::size_t q = 0; q < Q; ++q) {
                double* s = sums + 2 * ((k + q) * volume + j);
                V2 acc = *reinterpret_cast<const V2*>(s);
                for (std::size_t b = 0; b < n; ++b) {
                    const double x = ab[b * stride + j];
                    acc += V2{x, x} * *reinterpret_cast<const V2*>(ph + 2 * ((b0 + b) * p_stride + k + q));
                }
                *reinterpret_cast<V2*>(s) = acc;
            }
    }
}

}  // namespace

[[gnu::target_clones("avx2", "default")]] void add_terms(
    double* __restrict sums, std::size_t volume, std::size_t j0, std::size_t j1, std::size_t k0, std::size_t k1,
    const double* __restrict a, std::size_t stride, const Complex* __restrict p, std::size_t p_stride,
    std::size_t count) {
    const double* ph = reinterpret_cast<const double*>(p);
    std::size_t k = k0;
    for (; k + block_frequencies <= k1; k += block_frequencies)
        add_block<block_frequencies>(sums, volume, j0, j1, k, a, stride, ph, p_stride, count);
    for (; k < k1; ++k) add_block<1>(sums, volume, j0, j1, k, a, stride, ph, p_stride, count);
}

[[gnu::target_clones("avx2", "default")]] void add_row_terms(double* __restrict sums, std::size_t volume,
                                                             std::size_t n, const double* __restrict x,
                                                             const Complex* __restrict p, std::size_t frequencies) {
    const double* ph = reinterpret_cast<const double*>(p);
    for (std::size_t k = 0; k < frequencies; ++k) {
        double* s = sums + 2 * k * volume;
        const V2 w = *reinterpret_cast<const V2*>(ph + 2 * k);
        const V4 ww = __builtin_shufflevector(w, w, 0, 1, 0, 1);
        std::size_t j = 0;
        for (; j + block_cells <= n; j += block_cells) {
            const V4 v = *reinterpret_cast<const V4*>(x + j);
            const V4 v01 = __builtin_shufflevector(v, v, 0, 0, 1, 1);
            const V4 v23 = __builtin_shufflevector(v, v, 2, 2, 3, 3);
            V4* a = reinterpret_cast<V4*>(s + 2 * j);
            a[0] = a[0] + v01 * ww;
            a[1] = a[1] + v23 * ww;
        }
        for (; j < n; ++j) {
            V2* a = reinterpret_cast<V2*>(s + 2 * j);
            *a = *a + V2{x[j], x[j]} * w;
        }
    }
}

[[gnu::target_clones("avx2", "default")]] void add_planar_row_terms(double* __restrict re, std::size_t width,
                                                                    std::size_t plane, std::size_t n,
                                                                    const double* __restrict x,
                                                                    const Complex* __restrict p,
                                                                    std::size_t frequencies) {
    for (std::size_t k = 0; k < frequencies; ++k) {
        double* r = re + k * plane;
        double* i = r + width;
        const double pr = p[k].real(), pi = p[k].imag();
        for (std::size_t j = 0; j < n; ++j) r[j] = r[j] + x[j] * pr;
        for (std::size_t j = 0; j < n; ++j) i[j] = i[j] + x[j] * pi;
    }
}

}  // namespace fdtd::kernel
