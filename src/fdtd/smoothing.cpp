// src/fdtd/smoothing.cpp — stepping a medium with an effective anisotropic permittivity.
#include "fdtd/smoothing.hpp"
#include "fdtd/kernel/flush.hpp"

#include "pool/pool.hpp"

namespace fdtd::smoothing {

namespace {

// The position of a cell along an axis.
std::size_t position(const fdfd::three::Grid3d& g, std::size_t cell, std::size_t axis) {
    // Cells are numbered with x fastest, then y, then z: with nx = 4 and ny = 3, cell 17 sits at x
    // = 1, y = 1, z = 1.
    if (axis == 0) return cell % g.nx;
    if (axis == 1) return (cell / g.nx) % g.ny;
    return cell / (g.nx * g.ny);
}

// The cell plus an optional offset, or nothing.
std::optional<std::size_t> moved(std::size_t cell, const Offset& o) {
    if (!o) return std::nullopt;
    // The sum is taken in signed arithmetic so that an offset can step backwards; a sum below zero
    // turns into a huge index, which the bounds asserts in `end` catch.
    return static_cast<std::size_t>(static_cast<std::int64_t>(cell) + *o);
}

}  // namespace

void Anisotropic::end(Vec3& e, Vec3& e_coefficients) {
    // From here `displacement` holds the D that was just stepped and `e` holds the other buffer.
    // Its old contents do not matter, because the loop below writes every cell of it, either with
    // zero or with a fresh value.
    std::swap(e, displacement);
    std::swap(e_coefficients, multipliers);
    const std::size_t nx = grid.nx;
    const std::size_t ny = grid.ny;
    const std::size_t plane = nx * ny;
    TAV_ASSERT(plane > 0, "the smoothing end step needs cells in a plane");
    const std::size_t n = plane * grid.nz;
    const Vec3& dd = displacement;
    for (std::size_t c = 0; c < 3; ++c) {
        TAV_ASSERT(e[c].size() == n && dd[c].size() == n && diagonal[c].size() == n && coupled[c].size() == n &&
                       e_coefficients[c].size() == n,
                   "smoothing arrays of the grid's size");
        const std::size_t count = grid.count(fdfd::three::axis_of(c));
        TAV_ASSERT(first[c].size() == count && second[c].size() == count, "smoothing offsets of the axis' length");
        if (const auto* pp = std::get_if<PerPair>(&off_diagonal))
            TAV_ASSERT(pp->pairs[c].size() == n, "smoothing pair weights of the grid's size");
        else if (const auto* pr = std::get_if<PerRow>(&off_diagonal))
            TAV_ASSERT(pr->rows[c].size() / 3 == n && pr->rows[c].size() % 3 == 0, "smoothing row weights, three a cell");
    }
    if (const auto* pal = std::get_if<Palette>(&off_diagonal))
        TAV_ASSERT(pal->index.size() == n, "a palette index per cell");
    auto at = [&](std::size_t d, std::optional<std::size_t> cell) -> double {
        // A missing neighbour counts as D = 0 and the weights are not rescaled, so an average at
        // an end still divides by four.
        if (!cell) return 0.0;
        TAV_ASSERT(*cell < n, "a smoothing neighbour inside the grid");
        return dd[d][*cell];
    };
    for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t c1 = (c + 1) % 3;
        const std::size_t c2 = (c + 2) % 3;
        double* out = e[c].data();
        // Each chunk writes only its own z layers of `out` and D is only read, so the chunks can
        // run in any order.
        pool::for_chunks(grid.nz, 1, [&](std::size_t z0, std::size_t z1) {
            const kernel::FlushSubnormals flush;
            for (std::size_t o = z0 * plane; o < z1 * plane; ++o) {
                if (e_coefficients[c][o] == 0) {
                    out[o] = 0;
                    continue;
                }
                double v = diagonal[c][o] * dd[c][o];
                // The flag gates all off-diagonal work, so a cell whose weights are not zero must
                // have it set or its coupling is silently dropped.
                if (coupled[c][o]) {
                    const std::optional<std::size_t> nb = moved(o, first[c][position(grid, o, c)]);
                    TAV_ASSERT(!nb || *nb < n, "a smoothing neighbour inside the grid");
                    for (std::size_t slot = 0; slot < 2; ++slot) {
                        const std::size_t d = slot == 0 ? c1 : c2;
                        // The offset is looked up once, at cell o, and reused for `nb` below: the
                        // two cells differ only along c, so they share the same position along d.
                        const Offset& od = second[d][position(grid, o, d)];
                        const double d_o = dd[d][o];
                        const double d_so = at(d, moved(o, od));
                        if (const auto* pp = std::get_if<PerPair>(&off_diagonal)) {
                            // The three component numbers add up to 3, so 3 - c - d is the one
                            // left out: c = 0 and d = 1 give array 2, the x–y pair.
                            const std::vector<double>& t = pp->pairs[3 - c - d];
                            if (t[o] != 0) v += 0.25 * t[o] * (d_o + d_so);
                            // The neighbour's half of the average uses the neighbour's own weight,
                            // unlike the row weights below, where the weight of cell o covers all
                            // four samples.
                            if (nb && t[*nb] != 0) v += 0.25 * t[*nb] * (at(d, nb) + at(d, moved(*nb, od)));
                        } else if (const auto* pr = std::get_if<PerRow>(&off_diagonal)) {
                            const double w = pr->rows[c][3 * o + d];
                            double s = d_o + d_so;
                            if (nb) s = s + at(d, nb) + at(d, moved(*nb, od));
                            v += 0.25 * w * s;
                        } else {
                            const auto& pal = std::get<Palette>(off_diagonal);
                            // The largest start is 8 * 2 + 4 = 20, so the four weights end at
                            // entry 23 of the 24.
                            const std::size_t b = 8 * c + 4 * slot;
                            TAV_ASSERT(pal.index[o] < pal.records.size(), "a palette index inside the table");
                            const auto& r = pal.records[pal.index[o]];
                            if (r[b] != 0) v += r[b] * d_o;
                            if (r[b + 1] != 0) v += r[b + 1] * d_so;
                            if (nb) {
                                TAV_ASSERT(pal.index[*nb] < pal.records.size(), "a palette index inside the table");
                                // Entries 2 and 3 come from the neighbour's record, not from that
                                // of cell o.
                                const auto& rn = pal.records[pal.index[*nb]];
                                if (rn[b + 2] != 0) v += rn[b + 2] * at(d, nb);
                                if (rn[b + 3] != 0) v += rn[b + 3] * at(d, moved(*nb, od));
                            }
                        }
                    }
                }
                out[o] = v;
            }
        });
    }
}

}  // namespace fdtd::smoothing
