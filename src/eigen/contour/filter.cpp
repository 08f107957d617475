// src/eigen/contour/filter.cpp — one pass of the contour-integral filter, and the random-sign probes.
#include "eigen/contour/filter.hpp"

#include <cstdint>

#include "eigen/detail/kernels.hpp"
#include "halt/ask.hpp"
#include "pool/pool.hpp"

namespace eigen::contour {

Block rademacher(std::size_t m, std::size_t n) {
    std::uint64_t state = static_cast<std::uint64_t>(m) ^ 0x5EEDC0DEull;
    Block v(m, std::vector<Complex>(n));
    for (auto& vec : v)
        for (auto& e : vec) {
            state += 0x9E3779B97F4A7C15ull;
            std::uint64_t z = (state ^ (state >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            e = Complex((z >> 63) == 0 ? 1.0 : -1.0, 0.0);
        }
    return v;
}

halt::Outcome<Block> filter(const Shifts& shifts, const Quadrature& quadrature, std::size_t c, Mode mode,
                            std::vector<std::optional<Factors>>& slots, const Block& v, const halt::Ask& until,
                            std::size_t batch) {
    const std::size_t m = v.size();
    const std::size_t n = shifts.problem().n;
    // B V, or V itself without B.
    Block bv;
    if (shifts.operators().b) {
        bv.resize(m);
        for (std::size_t j = 0; j < m; ++j) bv[j] = shifts.operators().b_apply(v[j]);
    }
    const Block& rhs = shifts.operators().b ? bv : v;
    Block s(m, std::vector<Complex>(n, Complex(0, 0)));
    if (batch == 0) batch = std::max<std::size_t>(1, pool::threads());
    // A node's weighted solutions: w_k Y_{k,j} (complex sums), or twice their
    // real part (real sums), made by the node's task as soon as it has
    // solved, so that a batch holds no more than that until it is added up.
    struct Term {
        Block complex;
        std::vector<std::vector<double>> real;
    };
    for (std::size_t start = 0; start < c; start += batch) {
        if (until()) return halt::stopped;
        const std::size_t end = std::min(c, start + batch);
        // A node's result: its terms, its error, or stopped when its factorization saw the stop.
        std::vector<std::optional<halt::Outcome<Term>>> results(end - start);
        pool::for_each_index(end - start, [&](std::size_t i) {
            const std::size_t k = start + i;
            const Complex z = quadrature.nodes[k];
            std::optional<Factors> f = std::move(slots[k]);
            slots[k].reset();
            if (!f) {
                auto made = shifts.factor_until(z, until);
                if (!made) {
                    results[i].emplace(std::move(made).passed());
                    return;
                }
                f.emplace(std::move(*made));
            }
            Block y = shifts.solve_many(*f, rhs, z);
            // Kept for the following passes, or released before the terms are made.
            if (shifts.keep())
                slots[k] = std::move(f);
            else
                f.reset();
            const Complex w = quadrature.weights[k];
            Term term;
            if (mode == Mode::Complex) {
                for (std::vector<Complex>& yj : y)
                    for (Complex& e : yj) e = detail::mul(w, e);
                term.complex = std::move(y);
            } else {
                term.real.resize(y.size());
                for (std::size_t j = 0; j < y.size(); ++j) {
                    std::vector<Complex> yj = std::move(y[j]);
                    std::vector<double>& t = term.real[j];
                    t.resize(yj.size());
                    for (std::size_t e = 0; e < yj.size(); ++e)
                        t[e] = 2 * (w.real() * yj[e].real() - w.imag() * yj[e].imag());
                }
            }
            results[i].emplace(std::move(term));
        });
        for (auto& r : results)
            if (r->failed()) return halt::failure_of(std::move(*r));
        for (auto& r : results)
            if (r->stopped()) return halt::stopped;
        // Add the batch in node order; the vectors are independent sums.
        pool::for_each_index(m, [&](std::size_t j) {
            std::vector<Complex>& sj = s[j];
            for (std::size_t i = 0; i < results.size(); ++i) {
                const Term& term = **results[i];
                if (mode == Mode::Complex) {
                    const std::vector<Complex>& y = term.complex.at(j);
                    const std::size_t len = std::min(sj.size(), y.size());
                    for (std::size_t t = 0; t < len; ++t) sj[t] += y[t];
                } else {
                    const std::vector<double>& y = term.real.at(j);
                    const std::size_t len = std::min(sj.size(), y.size());
                    for (std::size_t t = 0; t < len; ++t) sj[t] = Complex(sj[t].real() + y[t], sj[t].imag());
                }
            }
        });
    }
    return s;
}

}  // namespace eigen::contour
