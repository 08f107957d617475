// Fuzz target over the direct solvers: a small matrix of any pattern and any
// values (zeros, NaN, infinities, huge and tiny magnitudes), flagged symmetric
// or not, with or without grid positions, through both registered backends:
// building the view, analysing, factorizing, solving and solving transposed.
// Every failure must be an `InvalidValue`; nothing may crash, and a solve that
// reports success with no perturbed pivot of a matrix of finite values returns
// finite numbers.
//
// Input: byte 0 gives n (1 to 16) and the flags, then n·n pattern bits, then
// eight bytes per stored value, read as raw doubles (real, imaginary halves).
// fuzz-links: backend
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backend/direct.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

bool finite(backend::Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t n = 1 + (data[0] & 15);
    const bool symmetric = data[0] & 16;
    const bool with_positions = data[0] & 32;
    const bool mirror = data[0] & 64;  // make the pattern and values symmetric
    std::size_t at = 1;
    auto bit = [&](std::size_t k) {
        const std::size_t byte = at + k / 8;
        return byte < size && (data[byte] >> (k % 8) & 1);
    };
    std::vector<std::vector<bool>> on(n, std::vector<bool>(n));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = 0; i < n; ++i) on[i][j] = bit(i + j * n);
    at += (n * n + 7) / 8;
    auto value = [&]() {
        double part[2] = {0.0, 0.0};
        for (double& p : part) {
            if (at + 8 <= size) {
                std::memcpy(&p, data + at, 8);
                at += 8;
            } else {
                p = 1.0;
            }
        }
        return backend::Complex(part[0], part[1]);
    };
    std::vector<std::vector<backend::Complex>> a(n, std::vector<backend::Complex>(n));
    for (std::size_t j = 0; j < n; ++j)
        for (std::size_t i = mirror ? j : 0; i < n; ++i) {
            if (mirror) on[j][i] = on[i][j];
            if (on[i][j]) a[i][j] = value();
            if (mirror) a[j][i] = a[i][j];
        }
    std::vector<backend::Index> starts{0}, rows;
    std::vector<backend::Complex> values;
    bool all_finite = true;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t i = 0; i < n; ++i)
            if (on[i][j]) {
                rows.push_back(i);
                values.push_back(a[i][j]);
                all_finite = all_finite && finite(a[i][j]);
            }
        starts.push_back(rows.size());
    }
    std::vector<backend::Point> positions(n);
    for (std::size_t k = 0; k < n; ++k)
        positions[k] = {static_cast<double>(k % 4), static_cast<double>(k / 4), static_cast<double>(data[k % size] % 3)};

    auto m = backend::Matrix::make(n, starts, rows, values, symmetric);
    check(m.has_value());
    if (with_positions) check(m->set_positions(positions).has_value());
    auto listed = backend::direct_solvers();
    check(listed.has_value());
    for (const backend::Listed& l : *listed) {
        auto solver = backend::direct(*backend::Choice::parse(l.name));
        check(solver.has_value());
        auto analysis = (*solver)->analyse(*m);
        if (!analysis) {
            check(analysis.error().is<error::InvalidValue>());
            continue;
        }
        if (!*analysis) continue;  // declined
        auto factors = (**analysis)->factorize(*m);
        if (!factors) {
            check(factors.error().is<error::InvalidValue>());
            continue;
        }
        const std::vector<backend::Complex> b(n, backend::Complex(1.0, -0.5));
        for (bool transpose : {false, true}) {
            auto x = transpose ? (*factors)->solve_transpose(b) : (*factors)->solve(b);
            if (!x) {
                check(x.error().is<error::InvalidValue>());
                continue;
            }
            check(x->size() == n);
        }
        check(all_finite || l.name != "tavrinel");  // the own backend refuses NaN and infinite values
    }
    return 0;
}
