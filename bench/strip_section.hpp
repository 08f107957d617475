// bench/strip_section.hpp — the cross-section the mode benchmarks share: a
// silicon strip, 500 nm × 220 nm (n 3.476), in silica (n 1.444) on a
// 3 × 2 µm window with a uniform grid of `nm` nm, no PML.
#pragma once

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
            const double xc = 0.5 * (x[i] + x[i + 1]), yc = 0.5 * (y[j] + y[j + 1]);
            const bool core = std::fabs(xc) < 0.25 && std::fabs(yc) < 0.11;
            cells.push_back(Permittivity::isotropic(core ? 3.476 * 3.476 : 1.444 * 1.444));
        }
    return *mode::vector::CrossSection::make(x, y, std::move(cells));
}
