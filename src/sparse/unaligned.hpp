// src/sparse/unaligned.hpp — vectors of four and two doubles read and
// written in place at any 8-byte boundary, through a pointer cast or a
// reference (the Krylov-Schur kernels and the time-stepping rows).
#pragma once

namespace sparse::unaligned {

// clang keeps an alias declaration's vector at its natural alignment,
// whatever the attribute says, and then loads it as aligned, which faults
// at the other boundaries: there the alignment goes on a typedef. gcc
// honours the attribute on the alias declaration, and a typedef would lay
// out its stack differently.
#if defined(__clang__)
typedef double Four __attribute__((vector_size(32), aligned(8), may_alias));
typedef double Two __attribute__((vector_size(16), aligned(8), may_alias));
#else
using Four = double __attribute__((vector_size(32), aligned(8), may_alias));
using Two = double __attribute__((vector_size(16), aligned(8), may_alias));
#endif
static_assert(alignof(Four) == alignof(double));
static_assert(alignof(Two) == alignof(double));

}  // namespace sparse::unaligned
