// src/sparse/sweeps.hpp — solves with real multifrontal factors that keep
// what their sweeps need beyond the factors (made once, read by every
// solve): shift-invert solves with one factorization some 40 times.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "sparse/multifrontal.hpp"

namespace sparse::multifrontal {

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
