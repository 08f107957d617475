// src/fdtd/bloch.cpp — Bloch-periodic fields through a twin simulation.
#include "fdtd/bloch.hpp"

#include <cmath>

namespace fdtd::bloch {

namespace {

double wavenumber(const Ends& e) { return bloch_wavenumber(e); }

// z^k for k ≥ 0 by repeated squaring.
Complex power(Complex z, std::uint64_t k) {
    Complex r(1, 0);
    while (k > 0) {
        // For k = 5, binary 101, r takes z and then z^4; k = 0 skips the loop and gives 1.
        if (k & 1) r *= z;
        z *= z;
        k >>= 1;
    }
    return r;
}

}  // namespace

double curl_bound(const fdfd::three::Grid3d& grid, const Boundaries& boundaries) {
    double total = 0;
    for (std::size_t a = 0; a < 3; ++a) {
        const auto ax = fdfd::three::axis_of(a);
        const double d = grid.step(ax);
        const Ends& ends = boundaries.along(a);
        if (grid.count(ax) == 1 && periodic(ends)) {
            const double k = wavenumber(ends);
            if (k != 0) {
                // A single cell is its own neighbour, so its difference is (e^(i·k·d) − 1)/d, of
                // size 2·|sin(k·d/2)|/d. The sum drops the factor 4 of the square, as 1/d² does
                // for the largest plain difference 2/d; at k·d = π the two terms agree.
                const double s = std::sin(k * d / 2);
                total += s * s / (d * d);
            }
        } else {
            total += 1 / (d * d);
        }
    }
    // The sum is 0 when all three axes are one periodic cell with k = 0, so a caller must not
    // divide by it unchecked.
    return total;
}

std::optional<Bloch> Bloch::make(const Simulation& simulation) {
    std::array<double, 3> k{};
    bool any = false;
    for (std::size_t a = 0; a < 3; ++a) {
        k[a] = wavenumber(simulation.boundaries.along(a));
        any = any || k[a] != 0;
    }
    if (!any) return std::nullopt;
    // The twin starts as a copy of the simulation as it stands now, including its grid and
    // coefficients.
    Bloch b{simulation, {}, {}};
    for (std::size_t a = 0; a < 3; ++a) {
        const auto ax = fdfd::three::axis_of(a);
        b.active[a] = k[a] != 0;
        if (b.active[a]) {
            // The angle spans the whole period, not one cell: 10 cells of 0.1 µm at k = π rad/µm
            // give θ = π and the phase −1.
            const double theta = static_cast<double>(simulation.grid.count(ax)) * simulation.grid.step(ax) * k[a];
            b.phases[a] = Complex(std::cos(theta), std::sin(theta));
        } else {
            b.phases[a] = Complex(1, 0);
        }
    }
    return b;
}

// Adds its correction to the target field on each call, so it must run once per half step, before
// the other field's update reads that layer. It reads only the opposite field, so the order of
// axes and components doesn't matter.
void Bloch::wrap(Field field, Simulation& main) {
    const fdfd::three::Grid3d& g = main.grid;
    const std::size_t nx = g.nx;
    const std::size_t ny = g.ny;
    const std::size_t nz = g.nz;
    const std::array<std::size_t, 3> counts{nx, ny, nz};
    const std::array<std::size_t, 3> strides{1, nx, nx * ny};
    const bool h = field == Field::H;
    for (std::size_t a = 0; a < 3; ++a) {
        if (!active[a]) continue;
        const std::size_t n = counts[a];
        const std::size_t s = strides[a];
        const std::size_t layer = h ? n - 1 : 0;
        const auto last = static_cast<std::int64_t>(n - 1) * static_cast<std::int64_t>(s);
        // H looks forward from the last layer to the first, E back from the first to the last.
        // With nx = 4, H at i = 3 reads m − 3 and E at i = 0 reads m + 3.
        const std::int64_t o = h ? -last : last;
        const double d = g.step(fdfd::three::axis_of(a));
        const double c = h ? main.inverse_kappa_half[a][n - 1] / d : main.inverse_kappa[a][0] / d;
        // The plain wrap already added the neighbour with factor 1, so only phase − 1 is missing;
        // going backwards the phase is inverted, which for unit modulus is its conjugate.
        const Complex q = h ? phases[a] - Complex(1, 0) : std::conj(phases[a]) - Complex(1, 0);
        Vec3& target_main = h ? main.h : main.e;
        Vec3& target_twin = h ? twin.h : twin.e;
        const Vec3& source_main = h ? main.e : main.h;
        const Vec3& source_twin = h ? twin.e : twin.h;
        // The layer's cells in cell order: every (i, j, k) whose index along a
        // is `layer`.
        std::array<std::size_t, 3> lo{0, 0, 0};
        std::array<std::size_t, 3> hi = counts;
        lo[a] = layer;
        hi[a] = layer + 1;
        for (std::size_t nn = 0; nn < 3; ++nn) {
            if (nn == a) continue;
            const std::size_t u = 3 - a - nn;
            // The sign of ∂_a F_u in curl component nn: for a = 0 and nn = 2, u is 1 and ∂x F_y
            // enters with +1.
            const double sn = (nn + 1) % 3 == a ? 1.0 : -1.0;
            double* tm = target_main[nn].data();
            double* tt = target_twin[nn].data();
            const double* gm = source_main[u].data();
            const double* gt = source_twin[u].data();
            const double* en = main.e_coefficients[nn].data();
            for (std::size_t k = lo[2]; k < hi[2]; ++k) {
                for (std::size_t j = lo[1]; j < hi[1]; ++j) {
                    for (std::size_t i = lo[0]; i < hi[0]; ++i) {
                        const std::size_t m = i + nx * (j + ny * k);
                        const auto z = static_cast<std::size_t>(static_cast<std::int64_t>(m) + o);
                        const Complex w(gm[z], gt[z]);
                        const Complex qw = q * w;
                        if (h) {
                            tm[m] -= main.dt * sn * c * qw.real();
                            tt[m] -= main.dt * sn * c * qw.imag();
                        } else {
                            // The neighbour is the subtracted term of E's backward difference,
                            // hence −sn where H's forward difference has sn.
                            tm[m] += en[m] * (-sn) * c * qw.real();
                            tt[m] += en[m] * (-sn) * c * qw.imag();
                        }
                    }
                }
            }
        }
    }
}

Complex Bloch::image(fdfd::three::Axis axis, std::int64_t periods) const {
    const std::size_t a = fdfd::three::index(axis);
    if (periods == 0 || !active[a]) return Complex(1, 0);
    const Complex p = phases[a];
    if (periods > 0) {
        // Dividing by |p|² keeps this the true inverse even when rounding leaves p slightly off
        // unit modulus.
        const Complex inv = std::conj(p) / std::norm(p);
        return power(inv, static_cast<std::uint64_t>(periods));
    }
    // Adding 1 before negating avoids overflow at the smallest int64; periods = −1 gives 0 + 1 =
    // 1.
    return power(p, static_cast<std::uint64_t>(-(periods + 1)) + 1);
}

}  // namespace fdtd::bloch
