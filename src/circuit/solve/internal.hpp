// src/circuit/solve/internal.hpp — the compiled circuit's pieces that its
// files share (private to the solve module): the feed-forward schedule and
// its kernel, the buffers of one solve, and the bound on the compiled
// elimination.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "circuit/solve/circuit.hpp"

namespace circuit::solve {

// Update operations above which the compiled elimination is not built and
// every wavelength uses the pivoting backend (its update list then takes
// 128 MB; a 30 × 30 mesh of couplers needs 1.2·10⁷ updates).
inline constexpr std::size_t max_updates = std::size_t{1} << 25;

inline bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

// When no wave can return to where it came from, the outgoing waves follow
// from the inputs in one pass: each port's outgoing wave is the sum, over
// the nonzero entries of its instance's S-matrix, of the entry times the
// wave arriving at the entry's column, and that wave is either the partner
// port's outgoing wave (computed earlier in the order) or the excitation.
// Exact zeros of the S-matrices (a guide reflects nothing) decide which
// waves are linked, so the schedule depends on the pattern of zeros.
struct Circuit::Schedule {
    struct Term {
        std::uint32_t value;   // index in the flat blocks
        std::uint32_t source;  // node index, or node count + e for external port e's excitation
    };
    std::vector<char> nonzero;          // the pattern this schedule is for
    bool forward = false;               // whether the pattern has no loop
    std::vector<std::uint32_t> starts;  // per node (in order), its terms; one more at the end
    std::vector<Term> terms;
    std::vector<std::uint32_t> output;  // per external port, its node, or node count when no wave reaches it
    std::vector<std::uint32_t> port;    // per node, its global port
    // Per node, the excitations whose wave there may be nonzero: from
    // first to last (exclusive; none when first ≥ last). Waves of the
    // others are exact zeros and never multiplied.
    std::vector<std::uint32_t> first, last;
};

// The buffers of one solve.
struct Circuit::Work {
    std::vector<Complex> blocks;
    std::vector<Complex> values;  // A's entries, in entries order
    std::vector<Complex> b;       // P × E
    std::vector<Complex> x;       // P × E
    std::vector<Complex> r;       // P × E
};

// The outgoing waves of every scheduled node for every excitation, in L
// lanes: block value v of lane w at s[v·L + w], node t's wave for
// excitation j at y[(t·m + j)·L + w]. Each lane's arithmetic is the same
// whatever L, so one wavelength alone gets the bits it gets among others.
template <std::size_t L>
[[gnu::always_inline]] inline void feed_forward(const Circuit::Schedule& sc, std::size_t m,
                                                const double* __restrict sr, const double* __restrict si,
                                                double* __restrict yr, double* __restrict yi) {
    const auto& starts = sc.starts;
    const auto& terms = sc.terms;
    const std::size_t nodes = starts.size() - 1;
    for (std::size_t t = 0; t < nodes; ++t) {
        double* tr = yr + t * m * L;
        double* ti = yi + t * m * L;
        // Only the excitations that may reach the node are written (the
        // others are zeros nobody reads). The first term starts its columns
        // from 0 + its product (the bits of adding it to zeros); the node's
        // other columns start from zeros.
        const std::uint32_t b = starts[t], e = starts[t + 1];
        if (b == e) continue;
        const Circuit::Schedule::Term head = terms[b];
        const std::size_t lo = head.source >= nodes ? head.source - nodes : sc.first[head.source];
        const std::size_t hi = head.source >= nodes ? lo + 1 : std::max<std::size_t>(lo, sc.last[head.source]);
        if (sc.first[t] < std::min<std::size_t>(lo, sc.last[t])) {
            std::fill(tr + sc.first[t] * L, tr + std::min<std::size_t>(lo, sc.last[t]) * L, 0.0);
            std::fill(ti + sc.first[t] * L, ti + std::min<std::size_t>(lo, sc.last[t]) * L, 0.0);
        }
        if (hi < sc.last[t]) {
            std::fill(tr + std::max<std::size_t>(hi, sc.first[t]) * L, tr + sc.last[t] * L, 0.0);
            std::fill(ti + std::max<std::size_t>(hi, sc.first[t]) * L, ti + sc.last[t] * L, 0.0);
        }
        for (std::uint32_t i = b; i < e; ++i) {
            const Circuit::Schedule::Term term = terms[i];
            const double* ar = sr + std::size_t{term.value} * L;
            const double* ai = si + std::size_t{term.value} * L;
            if (term.source >= nodes) {
                double* er = tr + (term.source - nodes) * L;
                double* ei = ti + (term.source - nodes) * L;
                for (std::size_t w = 0; w < L; ++w) {
                    er[w] = (i == b ? 0.0 : er[w]) + ar[w];
                    ei[w] = (i == b ? 0.0 : ei[w]) + ai[w];
                }
                continue;
            }
            const double* br = yr + std::size_t{term.source} * m * L;
            const double* bi = yi + std::size_t{term.source} * m * L;
            // The source's other waves are exact zeros: adding their
            // products would change no bit of a finite sum.
            const bool start = i == b;
            for (std::size_t j = sc.first[term.source]; j < sc.last[term.source]; ++j)
                for (std::size_t w = 0; w < L; ++w) {
                    const std::size_t at = j * L + w;
                    const double nr = (start ? 0.0 : tr[at]) + (ar[w] * br[at] - ai[w] * bi[at]);
                    const double ni = (start ? 0.0 : ti[at]) + (ar[w] * bi[at] + ai[w] * br[at]);
                    tr[at] = nr;
                    ti[at] = ni;
                }
        }
    }
}

}  // namespace circuit::solve
