// src/fdtd/kernel/reference.cpp — the reference update path: plain per-cell
// loops over z-planes, every neighbour taken through the offset tables and
// every access bounds-tested. It evaluates the stencil kernel's expressions in
// the same order, so both give the same values bit for bit; it is the check of
// the fast kernels, not a fast path.
#include "fdtd/simulation.hpp"
#include "fdtd/kernel/flush.hpp"
#include "pool/pool.hpp"

namespace fdtd {

namespace {

// Advances H or E by half a step with plain loops whose array and table reads go through the
// index-testing get overloads. Each update first applies the curl of the other field to all three
// components, then lets the slabs of that field refresh their ψ and add their correction. The curl
// must come first: for E it also scales the old value by masks, which would otherwise scale the
// slab correction too. Work is split by z-planes, and each task writes only its own planes while
// reading the opposite field, which stays unchanged throughout the half step.
double get(const std::vector<double>& v, std::size_t i) {
    TAV_ASSERT(i < v.size(), "an index inside its array");
    return v[i];
}

double& get(std::vector<double>& v, std::size_t i) {
    TAV_ASSERT(i < v.size(), "an index inside its array");
    return v[i];
}

const Offset& get(const OffsetTable& t, std::size_t i) {
    TAV_ASSERT(i < t.size(), "a position inside its table");
    return t[i];
}

// The difference of `g` along an axis at `cell`: forward (H) or backward (E),
// the neighbour through the offset, zero when absent.
double difference(const std::vector<double>& g, std::size_t cell, const Offset& o, bool forward) {
    // The sum is signed because backward offsets are negative. A neighbour before cell 0 would
    // turn into a huge index on the cast back, which the test in get catches. A present offset of
    // 0 is not an absent one: it makes the difference zero, whereas an absent one leaves −g
    // (forward) or +g (backward).
    const double nb = o ? get(g, static_cast<std::size_t>(static_cast<std::int64_t>(cell) + *o)) : 0.0;
    return forward ? nb - get(g, cell) : get(g, cell) - nb;
}

}  // namespace

void Simulation::update_h_reference() {
    const kernel::FlushSubnormals flush;
    const auto offs = offsets(true);
    curl_update_reference(Field::H, offs, coefficients(Field::H));
    update_slabs_reference(Field::H, offs);
}

void Simulation::update_e_reference() {
    const kernel::FlushSubnormals flush;
    const auto offs = offsets(false);
    curl_update_reference(Field::E, offs, coefficients(Field::E));
    update_slabs_reference(Field::E, offs);
}

// Component c takes the difference of g[a2] along a1 minus that of g[a1] along a2, with the axes
// in cyclic order; for c = 0 that is g[2] along axis 1 minus g[1] along axis 2.
void Simulation::curl_update_reference(Field kind, const std::array<OffsetTable, 3>& offs,
                                       const std::array<std::vector<double>, 3>& coef) {
    const std::size_t nx = grid.nx;
    const std::size_t ny = grid.ny;
    const std::size_t plane = nx * ny;
    TAV_ASSERT(plane > 0, "a plane of cells");
    const bool forward = kind == Field::H;
    Vec3& f = forward ? h : e;
    const Vec3& g = forward ? e : h;
    for (std::size_t c = 0; c < 3; ++c) {
        const std::size_t a1 = (c + 1) % 3;
        const std::size_t a2 = (c + 2) % 3;
        std::vector<double>& fc = f[c];
        pool::for_chunks(grid.nz, 1, [&](std::size_t z_first, std::size_t z_end) {
            const kernel::FlushSubnormals flush;
            for (std::size_t z = z_first; z < z_end; ++z) {
                for (std::size_t y = 0; y < ny; ++y) {
                    for (std::size_t x = 0; x < nx; ++x) {
                        const std::size_t cell = x + nx * (y + ny * z);
                        const std::size_t pos[3] = {x, y, z};
                        // Offsets and coefficients are looked up by position along their own axis,
                        // not by cell, so cells at the ends of an axis can have a different
                        // neighbour or none.
                        const std::size_t p = pos[a1];
                        const std::size_t q = pos[a2];
                        const double first = difference(g[a2], cell, get(offs[a1], p), forward);
                        const double second = difference(g[a1], cell, get(offs[a2], q), forward);
                        const double s = first * get(coef[a1], p) - second * get(coef[a2], q);
                        double& v = get(fc, cell);
                        // H subtracts the curl times dt, while E adds it with a per-cell factor
                        // and scales its old value by masks. Regrouping these products can change
                        // the last bits and break the exact match with the fast kernels.
                        if (forward)
                            v = v - s * dt;
                        else
                            v = s * get(e_coefficients[c], cell) + get(masks[c], cell) * v;
                    }
                }
            }
        });
    }
}

// Each slab keeps a running ψ per cell of its box, driven by the difference of one component of
// the other field along the slab's axis.
void Simulation::update_slabs_reference(Field kind, const std::array<OffsetTable, 3>& offs) {
    std::vector<kernel::Slab> list;
    // The member slabs stays empty until the closing swap, so nothing called in between may rely
    // on it; ψ is updated in place in the local list.
    std::swap(list, slabs);
    const bool forward = kind == Field::H;
    Vec3& f = forward ? h : e;
    const Vec3& g = forward ? e : h;
    const std::size_t nx = grid.nx;
    const std::size_t ny = grid.ny;
    const std::size_t nz = grid.nz;
    for (kernel::Slab& slab : list) {
        if (slab.field != kind) continue;
        const std::size_t hc = fdfd::three::index(slab.component);
        const std::size_t l = fdfd::three::index(slab.axis);
        const std::size_t m = kernel::slab_partner(static_cast<unsigned>(hc), static_cast<unsigned>(l));
        const double sign = kernel::slab_sign(static_cast<unsigned>(hc), static_cast<unsigned>(l));
        const double d = grid.step(slab.axis);
        // The box spans the whole grid except along the slab's axis. On a 20×20×20 grid, axis
        // index 1 with start 15 and count 5 gives extent {20, 5, 20}, so psi must hold 2000
        // values.
        std::size_t first[3] = {0, 0, 0};
        std::size_t extent[3] = {nx, ny, nz};
        first[l] = slab.start;
        extent[l] = slab.count;
        const std::size_t box_plane = extent[0] * extent[1];
        TAV_ASSERT(box_plane > 0, "a plane of cells");
        TAV_ASSERT(slab.psi.size() == box_plane * extent[2], "psi of the box's size");

        // ψ pass, one task per box plane.
        pool::for_chunks(extent[2], 1, [&](std::size_t b_first, std::size_t b_end) {
            const kernel::FlushSubnormals flush;
            for (std::size_t b = b_first; b < b_end; ++b)
                for (std::size_t i = 0; i < extent[1]; ++i)
                    for (std::size_t j = 0; j < extent[0]; ++j) {
                        const std::size_t pos[3] = {first[0] + j, first[1] + i, first[2] + b};
                        const std::size_t cell = pos[0] + nx * (pos[1] + ny * pos[2]);
                        const std::size_t p = pos[l];
                        const double diff = difference(g[m], cell, get(offs[l], p), forward);
                        // a and b hold one value per layer of the slab, so they are indexed from
                        // its start: position 17 in a slab starting at 15 uses entry 2.
                        const std::size_t k = p - slab.start;
                        double& psi = get(slab.psi, (b * extent[1] + i) * extent[0] + j);
                        // The old ψ decays by b while the new derivative enters with weight a.
                        // With diff 2, d 0.5, a 0.1, b 0.8 and an old ψ of 1, the result is 0.4 +
                        // 0.8 = 1.2.
                        psi = (diff / d) * get(slab.a, k) + get(slab.b, k) * psi;
                    }
        });

        // Correction pass over the target's planes of the box.
        const std::size_t z_first = std::min(first[2], nz);
        const std::size_t z_end = std::min(first[2] + extent[2], nz);
        pool::for_chunks(z_end - z_first, 1, [&](std::size_t r_first, std::size_t r_end) {
            const kernel::FlushSubnormals flush;
            for (std::size_t r = r_first; r < r_end; ++r) {
                // r counts from the box's first plane, so it indexes psi directly, while the field
                // needs the shift by z_first.
                const std::size_t b = r;
                const std::size_t z = z_first + r;
                for (std::size_t i = 0; i < extent[1]; ++i)
                    for (std::size_t j = 0; j < extent[0]; ++j) {
                        const std::size_t cell = (first[0] + j) + nx * ((first[1] + i) + ny * z);
                        const double psi = get(slab.psi, (b * extent[1] + i) * extent[0] + j);
                        double& v = get(f[hc], cell);
                        // The correction enters with the same sign and factor as the curl term, dt
                        // for H and the cell's e_coefficients for E. The old E is not scaled
                        // again, because the curl update already did so.
                        if (forward)
                            v = v - (sign * psi) * dt;
                        else
                            v = (sign * psi) * get(e_coefficients[hc], cell) + v;
                    }
            }
        });
    }
    // Hands the slabs back with their new ψ, which the next step's recursion starts from.
    std::swap(list, slabs);
}

}  // namespace fdtd
