// src/eigen/rows.cpp — a sparse matrix kept as row lists, and its products.
#include "eigen/rows.hpp"

#include <limits>

#include "error/error.hpp"
#include "pool/pool.hpp"

namespace eigen {

Rows Rows::make(std::size_t n, std::span<const Triplet> entries, halt::Meter* meter) {
    Rows r;
    r.starts_.assign(n + 1, 0);
    bool real = true;
    if (!sparse::kernels::in_pieces(entries.size(), 1.0, meter, [&](std::size_t b, std::size_t e) {
            for (const Triplet& t : entries.subspan(b, e - b)) {
                TAV_ASSERT(t.row < n && t.column < n, "row list entries inside the matrix");
                ++r.starts_[t.row + 1];
                real = real && t.value.imag() == 0;
            }
        }))
        return r;
    for (std::size_t i = 0; i < n; ++i) r.starts_[i + 1] += r.starts_[i];
    const bool narrow = n <= std::numeric_limits<std::uint32_t>::max();
    if (narrow)
        r.columns32_.resize(entries.size());
    else
        r.columns_.resize(entries.size());
    if (real)
        r.real_values_.resize(entries.size());
    else
        r.values_.resize(entries.size());
    // The lists' pages, written as they are made, count as a pass.
    if (meter != nullptr && meter->add(static_cast<double>(entries.size()))) return r;
    sparse::PageVector<std::size_t> next(r.starts_.begin(), r.starts_.end() - 1);
    // A stop shows in the meter, which the caller asks.
    static_cast<void>(sparse::kernels::in_pieces(entries.size(), 2.0, meter, [&](std::size_t b, std::size_t e) {
        for (const Triplet& t : entries.subspan(b, e - b)) {
            const std::size_t s = next[t.row]++;
            if (narrow)
                r.columns32_[s] = static_cast<std::uint32_t>(t.column);
            else
                r.columns_[s] = t.column;
            if (real)
                r.real_values_[s] = t.value.real();
            else
                r.values_[s] = t.value;
        }
    }));
    return r;
}

namespace {

// Rows of a product given to one of the pool's threads at a time: each row's
// sum is made whole by one thread, so the product does not depend on how
// the rows are shared.
constexpr std::size_t kApplyRows = 4096;

}  // namespace

void Rows::apply(const Complex* x, Complex* y) const {
    const bool narrow = !columns32_.empty() || columns_.empty();
    if (values_.empty()) {
        // Real values: the products of the complex loop below with a zero
        // imaginary part, without its zero terms.
        pool::for_chunks(n(), kApplyRows, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) {
                double re = 0, im = 0;
                for (std::size_t s = starts_[i]; s < starts_[i + 1]; ++s) {
                    const std::size_t c = narrow ? columns32_[s] : columns_[s];
                    const double a = real_values_[s];
                    const Complex v = x[c];
                    re += a * v.real();
                    im += a * v.imag();
                }
                y[i] = Complex(re, im);
            }
        });
        return;
    }
    pool::for_chunks(n(), kApplyRows, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            double re = 0, im = 0;
            for (std::size_t s = starts_[i]; s < starts_[i + 1]; ++s) {
                const std::size_t c = narrow ? columns32_[s] : columns_[s];
                const Complex a = values_[s], v = x[c];
                re += a.real() * v.real() - a.imag() * v.imag();
                im += a.real() * v.imag() + a.imag() * v.real();
            }
            y[i] = Complex(re, im);
        }
    });
}

void Rows::apply(const double* x, double* y) const {
    TAV_ASSERT(real(), "a real product with real row lists");
    const bool narrow = !columns32_.empty() || columns_.empty();
    pool::for_chunks(n(), kApplyRows, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
            double re = 0;
            for (std::size_t s = starts_[i]; s < starts_[i + 1]; ++s)
                re += real_values_[s] * x[narrow ? columns32_[s] : columns_[s]];
            y[i] = re;
        }
    });
}

std::vector<Complex> Rows::apply(std::span<const Complex> x) const {
    std::vector<Complex> y(n());
    TAV_ASSERT(x.size() >= n(), "a product with a vector of the matrix's length");
    apply(x.data(), y.data());
    return y;
}

}  // namespace eigen
