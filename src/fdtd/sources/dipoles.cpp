// src/fdtd/sources/dipoles.cpp — point dipoles spread over the nearest Yee nodes.
#include "fdtd/sources/dipoles.hpp"

#include <cmath>
#include <map>

#include "fdtd/bloch.hpp"
#include "fdtd/simulation.hpp"
#include "text/text.hpp"

namespace fdtd {

namespace sources {

std::string Dipole::debug() const {
    const char* axes[] = {"X", "Y", "Z"};
    return std::string("Dipole { field: ") + std::string(name(field)) +
           ", component: " + axes[fdfd::three::index(component)] + ", position: [" + text::debug_num(position[0]) +
           ", " + text::debug_num(position[1]) + ", " + text::debug_num(position[2]) +
           "], amplitude: Complex { re: " + text::debug_num(amplitude.real()) +
           ", im: " + text::debug_num(amplitude.imag()) + " }, waveform: " + waveform.debug() + " }";
}

}  // namespace sources

namespace {

// Positions whose node coordinate reaches 2^52 cannot be split into a whole
// index and a fraction; they are refused as outside.
constexpr double largest_coordinate = 4503599627370496.0;

// The % operator takes the sign of m, so the remainder is folded into [0, n) first; m - rem is
// then an exact multiple of n and the quotient rounds down. With n = 10, m = -1 gives remainder 9
// and quotient -1. n must be positive.
std::int64_t floor_div(std::int64_t m, std::int64_t n, std::int64_t& rem) {
    rem = ((m % n) + n) % n;
    return (m - rem) / n;
}

}  // namespace

// Each axis yields two nodes with weights, and their products give up to eight cells. The checks
// return before push_current, so a refused dipole leaves the simulation unchanged.
error::Result<void> Simulation::add_dipole(const sources::Dipole& dipole) {
    const auto& p = dipole.position;
    if (!std::isfinite(dipole.amplitude.real()) || !std::isfinite(dipole.amplitude.imag()) || !std::isfinite(p[0]) ||
        !std::isfinite(p[1]) || !std::isfinite(p[2]))
        return std::unexpected(invalid(text::fmt("a dipole must be finite, got {}", dipole.debug())));
    const std::size_t component = fdfd::three::index(dipole.component);
    const std::array<std::size_t, 3> n{grid.nx, grid.ny, grid.nz};
    const std::array<const Ends*, 3> axis_ends{&boundaries.x, &boundaries.y, &boundaries.z};
    struct Entry {
        std::size_t node;
        Complex weight;
    };
    std::array<std::array<Entry, 2>, 3> entries{};
    double volume = 1;
    auto outside = [&](std::size_t a) {
        return std::unexpected(invalid(text::fmt("the dipole at [{}, {}, {}] is outside its component's values along {}",
                                                 p[0], p[1], p[2], std::string(1, "XYZ"[a]))));
    };
    for (std::size_t a = 0; a < 3; ++a) {
        // An axis without variation has the single node 0 at full weight; its second entry is zero
        // and gets dropped below. Its step stays out of the volume.
        if (!varies[a]) {
            entries[a] = {Entry{0, Complex(1, 0)}, Entry{0, Complex(0, 0)}};
            continue;
        }
        const auto axis = static_cast<fdfd::three::Axis>(a);
        // An E component sits half a step along its own axis, an H component half a step along the
        // other two. E z is shifted along z only, H z along x and y.
        const bool half = (component == a) != (dipole.field == Field::H);
        const double d = grid.step(axis);
        const double offset = half ? d / 2 : 0.0;
        const double f = (p[a] - (grid.corner(axis) + offset)) / d;
        volume *= d;
        const double fl = std::floor(f);
        const double r = f - fl;
        Complex p0(1, 0), p1(1, 0);
        std::size_t i0 = 0, i1 = 0;
        if (periodic(*axis_ends[a])) {
            // Written as a negated test so that NaN is refused too; the bound also keeps the cast
            // to a 64-bit integer in range.
            if (!(std::abs(f) < largest_coordinate)) return outside(a);
            const auto m = static_cast<std::int64_t>(fl);
            const auto na = static_cast<std::int64_t>(n[a]);
            std::int64_t rem0 = 0, rem1 = 0;
            // The remainder is the stored node and the quotient is the number of periods crossed,
            // which selects the Bloch phase. With 10 cells and f = 9.25, node 9 gets 0.75 in
            // period 0 and node 0 gets 0.25 in period 1.
            const std::int64_t q0 = floor_div(m, na, rem0);
            const std::int64_t q1 = floor_div(m + 1, na, rem1);
            i0 = static_cast<std::size_t>(rem0);
            i1 = static_cast<std::size_t>(rem1);
            if (bloch) {
                p0 = bloch->image(axis, q0);
                p1 = bloch->image(axis, q1);
            }
        } else {
            if (!(f >= 0 && f <= static_cast<double>(n[a] - 1))) return outside(a);
            i0 = static_cast<std::size_t>(fl);
            // At f = n - 1 exactly the upper node would lie past the end; it is clamped, and its
            // weight r is 0 there.
            i1 = std::min(i0 + 1, n[a] - 1);
        }
        entries[a] = {Entry{i0, (1 - r) * p0}, Entry{i1, r * p1}};
    }
    // Keyed by cell so that entries meeting on one cell add up, as both nodes do on a periodic
    // axis of one cell.
    std::map<std::size_t, Complex> amounts;
    for (const Entry& ex : entries[0])
        for (const Entry& ey : entries[1])
            for (const Entry& ez : entries[2]) {
                const Complex w = (ex.weight * ey.weight) * ez.weight;
                if (w.real() == 0 && w.imag() == 0) continue;
                const std::size_t cell = ex.node + n[0] * (ey.node + n[1] * ez.node);
                amounts[cell] += dipole.amplitude * (w / volume);
            }
    sources::Applied current{dipole.waveform, {}, dipole.field};
    for (const auto& [cell, amount] : amounts)
        current.terms.push_back(sources::Term{static_cast<unsigned>(component), cell, amount});
    push_current(std::move(current));
    return {};
}

// With a Bloch phase the twin simulation receives the same terms times -i: a + bi becomes b - ai,
// so 1 turns into -i. The copy has to be made before current is moved away.
void Simulation::push_current(sources::Applied current) {
    if (bloch) {
        sources::Applied rotated = current;
        for (sources::Term& t : rotated.terms) t.amplitude = Complex(t.amplitude.imag(), -t.amplitude.real());
        bloch->twin.applied.push_back(std::move(rotated));
    }
    applied.push_back(std::move(current));
}

}  // namespace fdtd
