// src/sparse/refine.hpp — iterative refinement of a solution of A x = b, the
// one loop under every refined solve.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "sparse/csc.hpp"

namespace sparse {

// Up to `steps` times: the residual r = b − A x (`residual(x, r)`); stop
// when `small(r, x)`; otherwise x += correction(r), the correction being a
// solve with the factors (on the entries both hold). `until` is asked after
// each residual, before its test: stopped once it answers true (`x` is then
// meaningless).
template <class Residual, class Small, class Correction>
halt::Outcome<void> refine(std::vector<Complex>& x, std::vector<Complex>& r, int steps, Residual&& residual,
                           Small&& small, Correction&& correction, const halt::Ask& until = {}) {
    for (int step = 0; step < steps; ++step) {
        residual(x, r);
        if (until()) return halt::stopped;
        if (small(r, x)) return {};
        const std::vector<Complex> d = correction(r);
        const std::size_t common = std::min(x.size(), d.size());
        for (std::size_t i = 0; i < common; ++i) x[i] += d[i];
    }
    return {};
}

}  // namespace sparse
