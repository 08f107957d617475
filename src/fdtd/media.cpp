// src/fdtd/media.cpp — dispersive media: per-pole polarization currents and their recursion.
#include "fdtd/media.hpp"
#include "fdtd/kernel/flush.hpp"

#include <algorithm>

#include "pool/pool.hpp"

namespace fdtd::media {

std::size_t Group::entries() const {
    const std::size_t p = poles.size();
    TAV_ASSERT(p > 0, "a dispersive group has at least one pole");
    // Whole blocks of P only: a partial block at the end of a short current
    // array would be read past its end.
    return std::min({cells.size(), weights.size(), previous.size(), snapshot.size(), currents.size() / p,
                     previous_currents.size() / p});
}

void Group::take_snapshot(const Vec3& e) {
    const std::size_t n = std::min(cells.size(), snapshot.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Entry& en = cells[i];
        TAV_ASSERT(en.component < 3 && en.cell < e[en.component].size(), "a dispersive entry inside the grid");
        snapshot[i] = e[en.component][en.cell];
    }
}

void Media::take_snapshots(const Vec3& e) {
    for (Group& g : groups) g.take_snapshot(e);
}

void Media::update(Vec3& e, double dt) {
    std::vector<double> results;
    for (Group& g : groups) {
        const std::size_t n = g.entries();
        const std::size_t p = g.poles.size();
        for (std::size_t i = 0; i < n; ++i)
            TAV_ASSERT(g.cells[i].component < 3 && g.cells[i].cell < e[g.cells[i].component].size(),
                       "a dispersive entry inside the grid");
        results.assign(n, 0.0);
        const Vec3& ec = e;
        pool::for_chunks(n, 1024, [&](std::size_t first, std::size_t end) {
            const kernel::FlushSubnormals flush;
            for (std::size_t i = first; i < end; ++i) {
                double* j = g.currents.data() + i * p;
                double* jp = g.previous_currents.data() + i * p;
                double sum = 0;
                for (std::size_t q = 0; q < p; ++q) {
                    const Pole& pole = g.poles[q];
                    sum += (1 + pole.alpha) * j[q] + pole.xi * jp[q];
                }
                const double f = g.coupling * g.previous[i] - 0.5 * sum;
                const double e_upd = ec[g.cells[i].component][g.cells[i].cell];
                const double e_new = e_upd + g.weights[i] * f;
                const double d = (e_new - g.previous[i]) / (2 * dt);
                for (std::size_t q = 0; q < p; ++q) {
                    const Pole& pole = g.poles[q];
                    const double next = pole.alpha * j[q] + pole.xi * jp[q] + pole.gamma * d;
                    jp[q] = j[q];
                    j[q] = next;
                }
                g.previous[i] = g.snapshot[i];
                results[i] = e_new;
            }
        });
        for (std::size_t i = 0; i < n; ++i) e[g.cells[i].component][g.cells[i].cell] = results[i];
    }
}

}  // namespace fdtd::media
