// src/fdtd/kernel/terms.hpp — adding steps' terms x·p to the sums of running
// transforms, vectorised over cells; shared by the monitors' fold of held steps
// and the tiled kernel's sums added row by row as it steps.
#pragma once

#include <cstddef>

#include "fdtd/field.hpp"

namespace fdtd::kernel {

// Frequencies of one register block of `add_terms`.
inline constexpr std::size_t block_frequencies = 4;

// Adds the terms of `count` steps to the sums of frequencies [k0, k1)
// at cells [j0, j1): the sums of frequency k are sums[2(k·volume + j)] (real)
// and the next double (imaginary), cell j's sample of step b is
// a[b·stride + j], the phasor of step b at frequency k is p[b·p_stride + k].
// Each sum adds x·Re p and x·Im p one step after the other, so the bits are
// those of the plain loop, in blocks of `block_frequencies` frequencies and
// then one frequency at a time. Out of line, with an AVX2 clone chosen at
// load time where the processor has it (no FMA: the products round as in
// the plain loop).
void add_terms(double* __restrict sums, std::size_t volume, std::size_t j0, std::size_t j1, std::size_t k0,
               std::size_t k1, const double* __restrict a, std::size_t stride, const Complex* __restrict p,
               std::size_t p_stride, std::size_t count);

// Adds one step's terms x·p to the sums of n cells at F frequencies, x[j]
// the sample of cell j: the sums of frequency k are sums[2(k·volume + j)]
// (real) and the next double (imaginary), p[k] the step's phasor. Each sum
// adds x·Re p and x·Im p, the bits of the plain loop. Out of line, with an
// AVX2 clone (no FMA).
void add_row_terms(double* __restrict sums, std::size_t volume, std::size_t n, const double* __restrict x,
                   const Complex* __restrict p, std::size_t frequencies);

// The same for sums in a series' planar layout: cell j's real part at
// re[j], its imaginary part at re[width + j], frequency k's a `plane`
// further on.
void add_planar_row_terms(double* __restrict re, std::size_t width, std::size_t plane, std::size_t n,
                          const double* __restrict x, const Complex* __restrict p, std::size_t frequencies);

}  // namespace fdtd::kernel
