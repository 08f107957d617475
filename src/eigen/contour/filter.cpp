#include "eigen/contour/filter.hpp"

#include <cstdint>

#include "eigen/detail/kernels.hpp"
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

error::Result<std::optional<Block>> filter(const Shifts& shifts, const Quadrature& quadrature, std::size_t c, Mode mode,
                                           std::vector<std::optional<Factors>>& slots, const Block& v,
                                           const std::function<bool()>& until) {
    const std::size_t m = v.size();
    const std::size_t n = shifts.problem().n;
    Block bv(m);
    for (std::size_t j = 0; j < m; ++j) bv[j] = shifts.operators().b_apply(v[j]);
    Block s(m, std::vector<Complex>(n, Complex(0, 0)));
    const std::size_t threads = std::max<std::size_t>(1, pool::threads());
    for (std::size_t start = 0; start < c; start += threads) {
        if (until()) return std::optional<Block>();
        const std::size_t end = std::min(c, start + threads);
        // A node's result: its block, or nothing when its factorization saw the stop.
        std::vector<std::optional<error::Result<std::optional<Block>>>> results(end - start);
        pool::for_each_index(end - start, [&](std::size_t i) {
            const std::size_t k = start + i;
            const Complex z = quadrature.nodes[k];
            std::optional<Factors> f = std::move(slots[k]);
            slots[k].reset();
            if (!f) {
                auto made = shifts.factor_until(z, until);
                if (!made) {
                    results[i].emplace(error::fail(std::move(made.error())));
                    return;
                }
                if (!*made) {
                    results[i].emplace(std::optional<Block>());
                    return;
                }
                f.emplace(std::move(**made));
            }
            Block y = shifts.solve_many(*f, bv, z);
            if (shifts.keep()) slots[k] = std::move(f);
            results[i].emplace(std::optional<Block>(std::move(y)));
        });
        for (auto& r : results)
            if (!r->has_value()) return error::fail(std::move(r->error()));
        for (auto& r : results)
            if (!r->value()) return std::optional<Block>();
        // Add the batch in node order; the vectors are independent sums.
        pool::for_each_index(m, [&](std::size_t j) {
            std::vector<Complex>& sj = s[j];
            for (std::size_t i = 0; i < results.size(); ++i) {
                const Complex w = quadrature.weights[start + i];
                const std::vector<Complex>& y = (**results[i])->at(j);
                const std::size_t len = std::min(sj.size(), y.size());
                if (mode == Mode::Complex) {
                    for (std::size_t t = 0; t < len; ++t) sj[t] += detail::mul(w, y[t]);
                } else {
                    for (std::size_t t = 0; t < len; ++t)
                        sj[t] = Complex(sj[t].real() + 2 * (w.real() * y[t].real() - w.imag() * y[t].imag()),
                                        sj[t].imag());
                }
            }
        });
    }
    return std::optional<Block>(std::move(s));
}

}  // namespace eigen::contour
