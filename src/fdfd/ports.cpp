// src/fdfd/ports.cpp — the one-dimensional modes of a port line.
#include "fdfd/ports.hpp"

#include <algorithm>
#include <cmath>
#include <compare>

#include "eigen/krylov_schur.hpp"
#include "error/error.hpp"
#include "fdfd/fdfd.hpp"
#include "text/text.hpp"

namespace fdfd {


Complex ports::propagation_constant(Complex mu, double dx) {
    const Complex z = (dx / 2) * std::sqrt(mu);
    const Complex i(0.0, 1.0);
    // 1 − z² keeps the sign of a zero imaginary part of z², so that a real
    // z above 1 lands on the branch with a negative imaginary part.
    return (2 / dx) * (-i * std::log(i * z + std::sqrt(Complex(1.0, 0.0) - z * z)));
}

std::string ports::debug(Direction d) { return d == Direction::Forward ? "Forward" : "Backward"; }

// Modes from `port_modes_within` are scaled so that their share of their own profile is 1, so this
// sum reads off the mode's amplitude in a column directly.
Complex ports::PortMode::share(std::span<const Complex> values) const {
    TAV_ASSERT(values.size() == profile.size() && weights.size() == profile.size(),
               "a port overlap with a column of another height");
    Complex s(0.0, 0.0);
    for (std::size_t j = 0; j < profile.size(); ++j) s += weights[j] * profile[j] * values[j];
    return s;
}

error::Result<std::vector<ports::PortMode>> Solver2d::port_modes_within(std::size_t c, std::size_t b, std::size_t e,
                                                                        std::size_t count) const try {
    const Grid2d& g = grid_;
    const std::size_t ny = g.ny, nx = g.nx;
    // The order of the tests matters: `b < e` must hold before `e - b` is taken, or the unsigned
    // difference would wrap.
    if (!(e <= ny && b < e && e - b >= 3))
        return error::invalid("fdfd port",
                              text::fmt("the window, rows {} to {}, must have 3 rows or more on the grid's {}", b, e, ny));
    if (wraps(boundaries_.y))
        return error::invalid("fdfd port", "a port needs PMLs or walls along y, not Bloch-periodic sides");
    // Both stay 0 when x is periodic, which leaves only the distance to the grid's ends to check.
    // With nx = 100 and PMLs of 10 cells, columns 12 to 87 pass.
    std::size_t low = 0, high = 0;
    if (const auto* p = pml_of(boundaries_.x)) {
        low = p->low;
        high = p->high;
    }
    // c ≥ low + 2 and c + high + 3 ≤ nx, without wrapping.
    if (c < low || c - low < 2 || nx < 3 || high > nx - 3 || c > nx - 3 - high)
        return error::invalid("fdfd port",
                              text::fmt("column {} must be two cells clear of the PMLs ({} and {} cells) and the ends "
                                        "of {} columns",
                                        c, low, high, nx));
    // Row factors and weights.
    std::vector<Complex> f(ny, Complex(1.0, 0.0)), w(ny, Complex(0.0, 0.0)), sy(ny);
    for (std::size_t j = 0; j < ny; ++j) {
        // There are nx + 1 x-faces per row, so c + 1 picks the face between columns c and c + 1.
        if (h_along_z_) f[j] = x_faces_[j * (nx + 1) + c + 1];
        const double yj = g.y0 + (static_cast<double>(j) + 0.5) * g.dy;
        sy[j] = stretch(boundaries_.y, ny, g.dy, g.y0, yj, k0_, boundaries_);
        // Multiplying operator row j by this weight cancels its f_j and s_y, leaving the same
        // coupling in both directions between neighbours. That symmetry is why modes are measured
        // with an unconjugated, weighted product.
        if (j >= b && j < e) w[j] = sy[j] / f[j];
    }
    // The operator on the window.
    const std::size_t m = e - b;
    std::vector<eigen::Triplet> t;
    t.reserve(3 * m);
    const double dy2 = g.dy * g.dy, k02 = k0_ * k0_;
    // Starting at 1 keeps the shift below from falling under k0².
    double largest = 1.0;
    for (std::size_t j = b; j < e; ++j) {
        const double yj = g.y0 + (static_cast<double>(j) + 0.5) * g.dy;
        Complex sum(0.0, 0.0);
        for (int side = 0; side < 2; ++side) {
            const bool upper = side == 1;
            const Complex s_face = stretch(boundaries_.y, ny, g.dy, g.y0, upper ? yj + g.dy / 2 : yj - g.dy / 2, k0_,
                                           boundaries_);
            Complex p(1.0, 0.0);
            if (h_along_z_) p = y_faces_[(upper ? j + 1 : j) * nx + c];
            const Complex y = 1.0 / (dy2 * sy[j] * s_face * p);
            // Also keeps `j - 1` from reaching below the window, where the index would wrap at b =
            // 0.
            const bool inside = upper ? j + 1 < e : j > b;
            if (inside) t.push_back({j - b, (upper ? j + 1 : j - 1) - b, f[j] * y});
            // Added even when the neighbour lies outside the window: with only the off-diagonal
            // entry dropped, the field counts as zero in the row beyond each end.
            sum += y;
        }
        // Multiplied by f[j] on the next line, both polarisations get k0² times a permittivity on
        // the diagonal.
        const Complex q = h_along_z_ ? Complex(k02) : k02 * cells_[c + nx * j];
        t.push_back({j - b, j - b, f[j] * (q - sum)});
        largest = std::max(largest, h_along_z_ ? f[j].real() : cells_[c + nx * j].real());
    }
    // Without loss or stretch the couplings only lower the eigenvalues from k0² times the largest
    // permittivity, so this shift sits at the top of the spectrum, beside the most strongly guided
    // modes.
    const Complex sigma(k02 * largest, 0.0);
    TAV_TRY(found, halt::unstopped(eigen::krylov_schur(m, t, count, std::nullopt, sigma, 1e-10, [] { return false; })));
    std::vector<ports::PortMode> modes;
    for (const eigen::Pair& pair : found->pairs) {
        ports::PortMode mode;
        mode.beta = ports::propagation_constant(pair.value, g.dx);
        mode.profile.assign(ny, Complex(0.0, 0.0));
        std::copy(pair.vector.begin(), pair.vector.end(), mode.profile.begin() + static_cast<std::ptrdiff_t>(b));
        Complex norm(0.0, 0.0);
        for (std::size_t j = 0; j < ny; ++j) norm += w[j] * mode.profile[j] * mode.profile[j];
        // Dividing by this root makes the weighted sum of squares 1.
        const Complex root = std::sqrt(norm);
        // The unconjugated norm of a complex profile can vanish.
        if (!(std::abs(root) > 0.0) || !std::isfinite(std::abs(root)))
            return error::invalid("fdfd port",
                                  text::fmt("the mode with beta {} can't be normalised: its weighted overlap with "
                                            "itself is {}",
                                            mode.beta, norm));
        std::size_t top = 0;
        for (std::size_t j = 0; j < ny; ++j) {
            mode.profile[j] /= root;
            // Row `top` is already divided when it is compared, since it never exceeds j. On equal
            // magnitudes the later row wins.
            if (std::abs(mode.profile[j]) >= std::abs(mode.profile[top])) top = j;
        }
        // The root leaves the sign open; this fixes it by making the real part at the largest
        // entry non-negative.
        if (mode.profile[top].real() < 0)
            for (Complex& v : mode.profile) v = -v;
        mode.weights = w;
        mode.row_factors = f;
        mode.column = c;
        // `s_matrix` compares k0, dx and the polarisation exactly with its own solver's, so they
        // are copied unchanged.
        mode.k0 = k0_;
        mode.dx = g.dx;
        mode.h_along_z = h_along_z_;
        modes.push_back(std::move(mode));
    }
    std::stable_sort(modes.begin(), modes.end(), [](const ports::PortMode& a, const ports::PortMode& b) {
        // Largest real beta first. A total order keeps the comparison valid even for a NaN, and
        // the stable sort leaves ties in the eigensolver's order.
        return std::strong_order(a.beta.real(), b.beta.real()) > 0;  // IEEE total order
    });
    return modes;
} catch (const std::bad_alloc&) {
    return error::invalid("fdfd port", "the port's modes need more memory than is free");
}

}  // namespace fdfd
