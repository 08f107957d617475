// src/sparse/sweeps.hpp — solves with real multifrontal factors that keep
// what their sweeps need beyond the factors (made once, read by every
// solve): shift-invert solves with one factorization some 40 times.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "sparse/multifrontal.hpp"

namespace sparse::multifrontal {

// The bounds that choose how a front of real factors is swept: fronts of at
// least kSweepBlasEntries factor entries (w·m) go through the BLAS, whose
// products of at least kSweepSplitProduct entries go by pieces of rows; the
// others take loops of their own, fixed for each width up to
// kSweepFixedWidths.
inline constexpr Index kSweepBlasEntries = 2048;
inline constexpr Index kSweepSplitProduct = Index{1} << 14;
inline constexpr Index kSweepFixedWidths = 8;

// Where each front's update lands in its parent, and the subtrees' ranges.
struct SweepPlan;

// The plan of the factors' sweeps. Throws std::bad_alloc when memory runs
// out, and std::length_error when a front is too large for the plan's
// 32-bit positions (a front of 2³² rows, which no factorization reaches).
std::shared_ptr<const SweepPlan> sweep_plan(const RealMultifrontal& lu);

// A x = b as `RealMultifrontal::solve` gives it, bit for bit, with a plan
// made for these factors.
std::vector<double> solve(const RealMultifrontal& lu, const SweepPlan& plan, std::span<const double> b);
// The same into x (n values, not overlapping b), with `scratch` as the
// caller's working space (n values once resized), so that repeated solves
// allocate nothing.
void solve_into(const RealMultifrontal& lu, const SweepPlan& plan, std::span<const double> b, double* x,
                std::vector<double>& scratch);

}  // namespace sparse::multifrontal
