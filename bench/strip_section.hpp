// bench/strip_section.hpp — the cross-section the mode benchmarks share: a
// silicon strip, 500 nm × 220 nm (n 3.476), in silica (n 1.444) on a
// 3 × 2 µm window with a uniform grid of `nm` nm, no PML. Each cell holds
// the area average of the permittivity over it, so that the core is the
// same 0.50 × 0.22 µm on every grid (at 20 nm its edges halve cells); the
// Python benchmark hands its peers the same cells.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "mode/vector/section.hpp"

inline mode::vector::CrossSection strip_section(int nm) {
    using mode::vector::Permittivity;
    const double h = nm * 1e-3;
    const auto nx = static_cast<std::size_t>(std::llround(3.0 / h)), ny = static_cast<std::size_t>(std::llround(2.0 / h));
    std::vector<double> x(nx + 1), y(ny + 1);
    for (std::size_t i = 0; i <= nx; ++i) x[i] = -1.5 + 3.0 * static_cast<double>(i) / static_cast<double>(nx);
    for (std::size_t j = 0; j <= ny; ++j) y[j] = -1.0 + 2.0 * static_cast<double>(j) / static_cast<double>(ny);
    std::vector<Permittivity> cells;
    cells.reserve(nx * ny);
    for (std::size_t i = 0; i < nx; ++i)
        for (std::size_t j = 0; j < ny; ++j) {
            const double fx = std::max(0.0, std::min(x[i + 1], 0.25) - std::max(x[i], -0.25)) / (x[i + 1] - x[i]);
            const double fy = std::max(0.0, std::min(y[j + 1], 0.11) - std::max(y[j], -0.11)) / (y[j + 1] - y[j]);
            const double clad = 1.444 * 1.444, core = 3.476 * 3.476;
            cells.push_back(Permittivity::isotropic(clad + fx * fy * (core - clad)));
        }
    return *mode::vector::CrossSection::make(x, y, std::move(cells));
}
