// src/backend/own.cpp — the own multifrontal backend ("tavrinel").
#include <chrono>

#include "backend/direct.hpp"
#include "text/text.hpp"

namespace backend {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

error::Error wrong_length(Index got, Index n) {
    return error::Error::invalid("backend", text::fmt("a right-hand side of {} for a matrix of {} unknowns", got, n));
}

}  // namespace

Capabilities Tavrinel::capabilities() const {
    Capabilities c = Capabilities::make("tavrinel", "0.5.2", "MIT OR Apache-2.0");
    c.threading = SharedPool{};
    c.flags = {true, true, true, true};
    if (kernels) return dense::capabilities(std::move(c), *kernels);
    return c;
}

error::Result<std::optional<std::shared_ptr<const Analysis>>> Tavrinel::analyse(const Matrix& matrix) const {
    const auto start = std::chrono::steady_clock::now();
    std::optional<sparse::multifrontal::Analysis> analysis;
    if (matrix.symmetric) {
        auto a = sparse::multifrontal::Analysis::make_symmetric(matrix.view(), matrix.positions);
        if (!a) return std::unexpected(a.error());
        if (!*a) return std::optional<std::shared_ptr<const Analysis>>();
        analysis = std::move(**a);
    } else {
        auto a = sparse::multifrontal::Analysis::make(matrix.view(), matrix.positions);
        if (!a) return std::unexpected(a.error());
        analysis = std::move(*a);
    }
    auto shared = std::make_shared<const sparse::multifrontal::Analysis>(std::move(*analysis));
    std::shared_ptr<const Analysis> out =
        std::make_shared<const OwnAnalysis>(std::move(shared), kernels, seconds_since(start));
    return std::optional<std::shared_ptr<const Analysis>>(std::move(out));
}

error::Result<std::unique_ptr<Factorization>> OwnAnalysis::factorize(const Matrix& matrix) const {
    const auto start = std::chrono::steady_clock::now();
    auto f = sparse::multifrontal::Multifrontal::with_kernels(analysis, matrix.view(), kernels.get());
    if (!f) return std::unexpected(f.error());
    Report report;
    report.entries = analysis->entries;
    report.perturbed = f->perturbed;
    report.analyse_seconds = analyse_seconds;
    report.factorize_seconds = seconds_since(start);
    return std::unique_ptr<Factorization>(std::make_unique<OwnFactors>(report, std::move(*f)));
}

error::Result<std::vector<Complex>> OwnFactors::solve(std::span<const Complex> rhs) const {
    const Index n = factors.analysis->dimension;
    if (rhs.size() != n) return std::unexpected(wrong_length(rhs.size(), n));
    return factors.solve(rhs);
}

error::Result<std::vector<Complex>> OwnFactors::solve_transpose(std::span<const Complex> rhs) const {
    const Index n = factors.analysis->dimension;
    if (rhs.size() != n) return std::unexpected(wrong_length(rhs.size(), n));
    return factors.solve_transpose(rhs);
}

namespace dense {

Capabilities capabilities(Capabilities own, const DenseKernels& kernels) {
    const Capabilities k = kernels.capabilities();
    Capabilities out;
    out.name = text::fmt("{}-{}", own.name, k.name);
    out.version = text::fmt("{} with {} {}", own.version, k.name, k.version);
    out.licence = text::fmt("{}; {}: {}", own.licence, k.name, k.licence);
    if (const auto* t = std::get_if<FreeText>(&k.threading))
        out.threading = FreeText{text::fmt("fronts on the shared thread pool; kernels: {}", t->text)};
    else
        out.threading = SharedPool{};
    out.flags = {own.flags[0], own.flags[1], own.flags[2], own.flags[3] && k.flags[0]};
    return out;
}

}  // namespace dense
}  // namespace backend
