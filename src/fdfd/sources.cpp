// src/fdfd/sources.cpp — mode sources, mode amplitudes and the S-matrix.
#include <cmath>
#include <limits>

#include <Eigen/Dense>

#include "fdfd/fdfd.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace fdfd {

namespace {

// The incident wave's masked side: west of the line for a forward mode,
// east of the next column for a backward one.
bool masked(std::size_t ix, std::size_t c, ports::Direction d) {
    return d == ports::Direction::Forward ? ix < c : ix > c + 1;
}

bool finite(Complex z) { return std::isfinite(z.real()) && std::isfinite(z.imag()); }

}  // namespace

std::vector<Complex> Solver2d::mode_source(const ports::PortMode& mode, ports::Direction direction) const {
    const std::size_t nx = grid_.nx, ny = grid_.ny, c = mode.column;
    TAV_ASSERT(mode.profile.size() == ny && c + 1 < nx, "a port mode of another grid");
    const Complex i(0.0, 1.0);
    const Complex kappa = direction == ports::Direction::Forward ? i * mode.beta : -i * mode.beta;
    const double sign = direction == ports::Direction::Backward && mode.h_along_z ? -1.0 : 1.0;
    // Q A u − A Q u: only entries that couple a masked cell with an unmasked
    // one contribute, so the incident wave u is needed only beside the
    // mask's edge (and across a periodic end).
    auto incident = [&](std::size_t cell) {
        const std::size_t ix = cell % nx, iy = cell / nx;
        const double steps = static_cast<double>(ix) - static_cast<double>(c);
        return sign * mode.profile[iy] * std::exp(kappa * (steps * mode.dx));
    };
    std::vector<Complex> source(nx * ny, Complex(0.0, 0.0));
    for (const Triplet& t : triplets_) {
        const bool row_in = masked(t.row % nx, c, direction), column_in = masked(t.column % nx, c, direction);
        if (row_in == column_in) continue;
        const Complex term = t.value * incident(t.column);
        if (row_in) source[t.row] += term;
        else source[t.row] -= term;
    }
    return source;
}

std::pair<Complex, Complex> Field2d::mode_amplitudes(const ports::PortMode& mode) const {
    return fdfd::mode_amplitudes(values, grid, mode);
}

std::pair<Complex, Complex> mode_amplitudes(std::span<const Complex> values, const Grid2d& grid,
                                            const ports::PortMode& mode) {
    const std::size_t nx = grid.nx, ny = grid.ny, c = mode.column;
    TAV_ASSERT(mode.profile.size() == ny && mode.weights.size() == ny && c + 1 < nx && values.size() == nx * ny,
               "a port mode of another grid");
    std::vector<Complex> column(ny), next(ny);
    for (std::size_t j = 0; j < ny; ++j) {
        column[j] = values[c + nx * j];
        next[j] = values[c + 1 + nx * j];
    }
    const Complex a1 = mode.share(column), a2 = mode.share(next);
    const Complex e = std::exp(Complex(0.0, 1.0) * mode.beta * mode.dx);
    const Complex a = (a2 - a1 / e) / (e - 1.0 / e);
    return {a, a1 - a};
}

halt::Outcome<std::vector<std::vector<Complex>>> Solver2d::s_matrix(std::span<const ports::Port> ports,
                                                                    const halt::Ask& until) const try {
    const std::size_t n = ports.size(), nx = grid_.nx, ny = grid_.ny;
    for (const ports::Port& p : ports) {
        const ports::PortMode& m = p.mode;
        // Beyond the row count and the polarisation, the mode's line, step
        // and wavenumber must be this solver's: a mode of another solver
        // could read past the field.
        const bool ours = m.profile.size() == ny && m.h_along_z == h_along_z_ && m.weights.size() == ny &&
                          m.row_factors.size() == ny && m.column < nx && m.column + 1 < nx && m.dx == grid_.dx &&
                          m.k0 == k0_;
        if (!ours) return error::invalid("fdfd port", "a port's mode must come from this problem's port_modes");
    }
    std::vector<Complex> power(n);
    for (std::size_t q = 0; q < n; ++q) {
        const ports::PortMode& m = ports[q].mode;
        const Complex e = std::exp(Complex(0.0, 1.0) * m.beta * m.dx);
        const Complex gap = e - 1.0 / e;
        // At beta·dx = 0 or π the two directions share one column pattern
        // (e − 1/e vanishes up to round-off).
        if (!(std::abs(gap) > 1e-12 * (std::abs(e) + std::abs(1.0 / e))) || !finite(gap))
            return error::invalid("fdfd port",
                                  text::fmt("port {}'s mode has beta·dx = {}, where its forward and backward waves "
                                            "can't be told apart",
                                            q, m.beta * m.dx));
        power[q] = std::sqrt(grid_.dy * std::sin(m.beta * m.dx) / (2 * m.k0 * m.dx));
    }
    // One excitation per port, in parallel: each solve only reads the factors
    // and keeps the amplitudes at every port, not its field.
    using Amplitudes = std::vector<std::pair<Complex, Complex>>;
    TAV_TRY(excited, pool::map_indexed_until<Amplitudes>(n, [&](std::size_t p) -> halt::Outcome<Amplitudes> {
                         if (until()) return halt::stopped;
                         TAV_TRY(values, solve_values(mode_source(ports[p].mode, ports[p].direction), until));
                         Amplitudes at(n);
                         for (std::size_t q = 0; q < n; ++q)
                             at[q] = fdfd::mode_amplitudes(*values, grid_, ports[q].mode);
                         return at;
                     }));
    const auto en = static_cast<Eigen::Index>(n);
    Eigen::MatrixXcd in = Eigen::MatrixXcd::Zero(en, en), out = Eigen::MatrixXcd::Zero(en, en);
    for (std::size_t p = 0; p < n; ++p)
        for (std::size_t q = 0; q < n; ++q) {
            auto [a, b] = (*excited)[p][q];
            if (ports[q].mode.h_along_z) b = -b;
            const auto eq = static_cast<Eigen::Index>(q), ep = static_cast<Eigen::Index>(p);
            if (ports[q].direction == ports::Direction::Forward) {
                in(eq, ep) = power[q] * a;
                out(eq, ep) = power[q] * b;
            } else {
                in(eq, ep) = power[q] * b;
                out(eq, ep) = power[q] * a;
            }
        }
    // S = Out In⁻¹ from Inᵀ X = Outᵀ, S = Xᵀ. A singular In (two ports on one
    // line and direction, say) has no S-matrix.
    const char* singular =
        "the ports' incoming amplitudes form a singular matrix, so there is no S-matrix: do two ports share a line "
        "and a direction?";
    double largest = 0.0;
    for (Eigen::Index k = 0; k < in.size(); ++k) {
        if (!finite(in.data()[k]) || !finite(out.data()[k]))
            return error::invalid("fdfd", "the ports' amplitudes aren't finite");
        largest = std::max(largest, std::abs(in.data()[k]));
    }
    Eigen::PartialPivLU<Eigen::MatrixXcd> lu(in.transpose());
    const double floor = static_cast<double>(n) * std::numeric_limits<double>::epsilon() * largest;
    for (Eigen::Index k = 0; k < en; ++k)
        if (!(std::abs(lu.matrixLU()(k, k)) > floor)) return error::invalid("fdfd", singular);
    Eigen::MatrixXcd x = lu.solve(out.transpose());
    std::vector<std::vector<Complex>> s(n, std::vector<Complex>(n));
    for (std::size_t q = 0; q < n; ++q)
        for (std::size_t p = 0; p < n; ++p) {
            s[q][p] = x(static_cast<Eigen::Index>(p), static_cast<Eigen::Index>(q));
            if (!finite(s[q][p])) return error::invalid("fdfd", singular);
        }
    return s;
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd", "the S-matrix needs more memory than is free");
}

}  // namespace fdfd
