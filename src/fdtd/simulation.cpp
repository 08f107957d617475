// src/fdtd/simulation.cpp — building a simulation and checking its settings.
#include "fdtd/simulation.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <new>
#include <stdexcept>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "fdtd/bloch.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace fdtd {

// Builds a simulation at rest from a grid, a permittivity callback and the ends of the axes, and
// hands its memory back when it is done with. Construction checks the settings, samples the
// permittivity, turns it in place into E factors, masks the walls and grades the CPMLs; stencils,
// shared rows and the Bloch twin are then derived from those finished tables. Long passes work in
// pieces and ask a stop predicate between them, and the variants without a predicate run the same
// code and unwrap its outcome.
Simulation::Simulation() = default;
Simulation::Simulation(const Simulation&) = default;
Simulation::Simulation(Simulation&&) noexcept = default;
Simulation& Simulation::operator=(const Simulation&) = default;
Simulation& Simulation::operator=(Simulation&&) noexcept = default;
Simulation::~Simulation() {
    // After a stop, the fields, factors, CPML memory and monitors go to the
    // thread's deferred releases: the caller gets its answer without waiting
    // for gigabytes to be handed back.
    if (bytes() > 0) reclaim::release_later([this] { return Simulation(std::move(*this)); });
}

namespace {

// Hands the pages of list v back to the system in pieces of `piece` bytes,
// `batch` pieces at a time in parallel (several threads give pages back
// faster than one), asking `until` before each batch; then frees it (its mapping holds no page
// by then). A list shorter than a piece is left as it is. False once
// `until` answered true.
template <class T>
bool give_back(std::vector<T>& v, std::size_t piece, std::size_t batch, const halt::Ask& until) {
    // Capacity rather than size, since the allocation includes reserved room past the last
    // element. T needs a destructor that does nothing, because the final swap destroys the
    // elements after their pages were given back.
    const std::size_t bytes = v.capacity() * sizeof(T);
    if (bytes == 0 || bytes < piece) return true;
    const reclaim::PagePieces pieces(v.data(), bytes, piece);
    for (std::size_t first = 0; first < pieces.count(); first += batch) {
        if (until()) return false;
        pool::for_chunks(std::min(batch, pieces.count() - first), 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = first + b; i < first + e; ++i) pieces.give_back(i);
        });
    }
    std::vector<T>().swap(v);
    return true;
}

}  // namespace

halt::Outcome<void> Simulation::give_back_until(const halt::Ask& until, std::size_t piece, std::size_t batch) {
    if (piece == 0) piece = 1;
    // Zero is replaced before use: a batch of 0 would never advance the loop in give_back.
    if (batch == 0) batch = pool::threads();
    const auto back = [&](auto& list) { return give_back(list, piece, batch, until); };
    for (Vec3* lists : {&e, &h, &masks, &e_coefficients})
        for (std::vector<double>& list : *lists)
            if (!back(list)) return halt::stopped;
    for (kernel::Slab& s : slabs)
        if (!back(s.psi) || !back(s.a) || !back(s.b)) return halt::stopped;
    // The callback returns nothing to monitors.each, so `whole` carries a stop through the
    // remaining monitors: once it is false, && skips further calls of back and the lists not yet
    // reached keep their values.
    bool whole = true;
    monitors.each([&](monitors::Dft& d) {
        for (monitors::Series& s : d.series)
            whole = whole && back(s.values) && back(s.held) && back(s.held_twin);
        whole = whole && back(d.phasors);
    });
    if (!whole || !back(captures) || !back(kept_sums_)) return halt::stopped;
    if (bloch) return bloch->twin.give_back_until(until, piece, batch);
    return {};
}

namespace {

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Makes each list n copies of value, asking `until` before every
// `Simulation::kCellsPerPoll` entries of them all (the pages of a large
// list are touched as it is filled); false, the lists partly filled, once
// `until` answers true.
template <class Until>
bool fill_until(std::initializer_list<std::vector<double>*> lists, std::size_t n, double value, const Until& until) {
    for (std::vector<double>* v : lists) {
        v->clear();
        v->reserve(n);
    }
    // With n = 600000 and pieces of 262144 the lists grow by 262144, 262144 and 75712 entries.
    // They grow together, so one question covers a piece of each list.
    for (std::size_t m = 0; m < n; m += Simulation::kCellsPerPoll) {
        if (until()) return false;
        for (std::vector<double>* v : lists) v->insert(v->end(), std::min(Simulation::kCellsPerPoll, n - m), value);
    }
    return true;
}

// Bytes per cell of the per-cell lists: E, H, masks and E coefficients.
constexpr std::size_t bytes_per_cell = 12 * sizeof(double);

// N = nx·ny·nz when N, 3N and the bytes of the per-cell lists can be counted
// and allocated (at most the largest signed size); nothing otherwise.
std::optional<std::size_t> countable_cells(const fdfd::three::Grid3d& g) {
    const auto n = checked::product<std::size_t>(g.nx, g.ny, g.nz);
    if (!n) return std::nullopt;
    const auto three = checked::mul<std::size_t>(*n, 3);
    const auto bytes = checked::mul<std::size_t>(*n, bytes_per_cell);
    constexpr auto limit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
    if (!three || !bytes || *bytes > limit) return std::nullopt;
    return n;
}

error::Result<void> check_settings(const fdfd::three::Grid3d& grid, const Boundaries& boundaries, double courant) {
    // Later code multiplies nx·ny·nz without checks and divides by the steps, so this test has to
    // come first. A count that overflows and a grid without cells are refused alike.
    const auto n = countable_cells(grid);
    if (!n || *n == 0 || !positive_finite(grid.dx) || !positive_finite(grid.dy) || !positive_finite(grid.dz))
        return error::fail(invalid(text::fmt("the grid needs cells and positive steps, got {}", grid.to_text())));
    if (!boundaries.cpml.valid())
        return error::fail(invalid(text::fmt("the CPML needs R in (0, 1), an order >= 0, kappa >= 1, alpha >= 0 and "
                                             "sigma >= 0, got {}",
                                             boundaries.cpml.debug())));
    for (std::size_t a = 0; a < 3; ++a) {
        const Ends& ends = boundaries.along(a);
        const std::size_t count = grid.count(fdfd::three::axis_of(a));
        // With 10 cells, layers of 6 and 4 are refused because 4 >= 10 − 6, while 6 and 3 pass and
        // leave one cell between them.
        if (const auto* ab = absorbing(ends)) {
            // low + high < n, written so that it cannot wrap.
            if (ab->low >= count || ab->high >= count - ab->low)
                return error::fail(
                    invalid(text::fmt("CPMLs of {} and {} cells leave nothing of {} cells", ab->low, ab->high, count)));
        } else if (const double k = bloch_wavenumber(ends); !std::isfinite(k)) {
            return error::fail(invalid(text::fmt("the Bloch wavenumber must be finite, got {}", k)));
        }
    }
    // Written as a negation so that NaN, which fails both comparisons, is refused too.
    if (!(courant > 0 && courant <= 1))
        return error::fail(invalid(text::fmt("the Courant number must be in (0, 1], got {}", courant)));
    return {};
}

}  // namespace

std::optional<std::uint64_t> Simulation::estimate_bytes(const fdfd::three::Grid3d& grid,
                                                       const Boundaries& boundaries) {
    const auto n = checked::product<std::uint64_t>(grid.nx, grid.ny, grid.nz);
    if (!n || *n == 0) return std::nullopt;
    auto total = checked::mul<std::uint64_t>(*n, bytes_per_cell);
    bool twin = false;
    for (std::size_t a = 0; a < 3 && total; ++a) {
        twin = twin || bloch_wavenumber(boundaries.along(a)) != 0;
        const auto* layers_of = absorbing(boundaries.along(a));
        if (!layers_of) continue;
        // Each side: two fields of two components, one value per cell of
        // its layers.
        const auto& ab = *layers_of;
        const std::uint64_t count = grid.count(fdfd::three::axis_of(a));
        const auto layers = checked::add<std::uint64_t>(ab.low, ab.high);
        // A slab covers its layers times the cells of one plane across the axis. On a 100 × 100 ×
        // 100 grid, 10 + 10 layers along one axis take 20 · 10000 · 32 = 6,400,000 bytes beside
        // 96,000,000 for the per-cell lists.
        const auto slab = layers ? checked::product<std::uint64_t>(*layers, *n / count, 4 * sizeof(double))
                                 : std::nullopt;
        total = slab ? checked::add<std::uint64_t>(*total, *slab) : std::nullopt;
    }
    if (total) total = checked::add<std::uint64_t>(*total, kernel::SharedRows::most_bytes(grid));
    // The doubling comes last so that the twin is counted with slabs and shared rows of its own,
    // not just with per-cell lists.
    if (total && twin) total = checked::mul<std::uint64_t>(*total, 2);
    return total;
}

std::array<OffsetTable, 3> Simulation::offsets(bool forward) const {
    // Distances in the flat list between neighbours along x, y and z: on a 10 × 20 × 5 grid they
    // are 1, 10 and 200.
    const std::array<std::size_t, 3> strides{1, grid.nx, grid.nx * grid.ny};
    std::array<OffsetTable, 3> t;
    for (std::size_t a = 0; a < 3; ++a)
        t[a] = offset_table(grid.count(fdfd::three::axis_of(a)), strides[a], periodic(boundaries.along(a)), forward);
    return t;
}

std::array<std::vector<double>, 3> Simulation::coefficients(Field kind) const {
    std::array<std::vector<double>, 3> c;
    for (std::size_t a = 0; a < 3; ++a) {
        const auto& inv = kind == Field::E ? inverse_kappa[a] : inverse_kappa_half[a];
        const double d = grid.step(fdfd::three::axis_of(a));
        c[a].resize(inv.size());
        for (std::size_t j = 0; j < inv.size(); ++j) c[a][j] = inv[j] / d;
    }
    return c;
}

void Simulation::build_cpml() { *halt::unstopped(build_cpml_until({})); }

// Expects dt and the boundaries to be set and both 1/κ tables to be sized to their axes already,
// because they are written by index. Slabs are appended to those present, so the list must be
// empty before the call.
halt::Outcome<void> Simulation::build_cpml_until(const halt::Ask& until) {
    const std::size_t n_all = cells();
    for (std::size_t u = 0; u < 3; ++u) {
        const auto* ab = absorbing(boundaries.along(u));
        if (!ab) continue;
        const auto axis = fdfd::three::axis_of(u);
        const AxisLayers layers{grid.count(axis), ab->low, ab->high, grid.step(axis), dt};
        for (std::size_t j = 0; j < layers.n; ++j) {
            const double p = static_cast<double>(j);
            inverse_kappa[u][j] = 1 / grade(boundaries.cpml, layers, p).kappa;
            inverse_kappa_half[u][j] = 1 / grade(boundaries.cpml, layers, p + 0.5).kappa;
        }
        const std::size_t plane = n_all / layers.n;
        // With 100 cells and layers of 10 and 8, the low side covers positions 0 to 9 and the high
        // side 92 to 99.
        const std::pair<std::size_t, std::size_t> sides[2] = {{0, ab->low}, {layers.n - ab->high, ab->high}};
        for (const auto& [start, count] : sides) {
            if (count == 0) continue;
            for (const Field field : {Field::E, Field::H}) {
                std::vector<double> b(count);
                std::vector<double> a(count);
                for (std::size_t l = 0; l < count; ++l) {
                    // H is graded half a cell further along the axis: in a low layer of 10 cells
                    // the first E coefficient is taken at depth 10 and the first H one at 9.5.
                    const double p = static_cast<double>(start + l) + (field == Field::H ? 0.5 : 0.0);
                    const Recursion r = recursion(boundaries.cpml, layers, p);
                    b[l] = r.b;
                    a[l] = r.a;
                }
                // A difference along u enters the curl for the two components across u, so for u =
                // 1 the slabs belong to z and x. Each slab has its own psi but the same b and a.
                for (const std::size_t c : {(u + 1) % 3, (u + 2) % 3}) {
                    kernel::Slab s;
                    s.b = b;
                    s.a = a;
                    if (!fill_until({&s.psi}, count * plane, 0.0, until)) return halt::stopped;
                    s.start = start;
                    s.count = count;
                    s.field = field;
                    s.component = fdfd::three::axis_of(c);
                    s.axis = axis;
                    slabs.push_back(std::move(s));
                }
            }
        }
    }
    return {};
}

const kernel::SharedRows* Simulation::shared_rows() {
    if (smoothing) return nullptr;
    *halt::unstopped(shared_rows_until({}));
    return &shared_rows_;
}

halt::Outcome<void> Simulation::shared_rows_until(const halt::Ask& until) {
    if (smoothing || (shared_found_ && shared_rows_.fits(masks, e_coefficients))) return {};
    TAV_TRY(found, kernel::SharedRows::find_until(grid, masks, e_coefficients, until));
    shared_rows_ = std::move(*found);
    shared_found_ = true;
    return {};
}

// Has to run again after the 1/κ tables change, since the stencils are made from coefficients
// computed at this moment. Clearing the mark makes the next request search the shared rows again.
void Simulation::build_stencils() {
    shared_found_ = false;
    stencils[0] = kernel::Stencil::make(grid, Field::E, offsets(false), coefficients(Field::E));
    stencils[1] = kernel::Stencil::make(grid, Field::H, offsets(true), coefficients(Field::H));
}

namespace {

// The Yee position of E component c of cell (i, j, k).
std::array<double, 3> node_centre(const fdfd::three::Grid3d& grid, std::size_t c, std::size_t i, std::size_t j,
                                  std::size_t k) {
    const std::array<double, 3> steps{grid.dx, grid.dy, grid.dz};
    std::array<double, 3> centre{grid.x0 + static_cast<double>(i) * grid.dx, grid.y0 + static_cast<double>(j) * grid.dy,
                                 grid.z0 + static_cast<double>(k) * grid.dz};
    // Half a step along c alone: with x0 = 0 and dx = 0.1, Ex of cell i = 3 sits at x = 0.35 and
    // Ey of the same cell at x = 0.3.
    centre[c] += steps[c] / 2;
    return centre;
}

// The permittivities of E component c of the cells first ≤ m < end (flat
// order) into eps, row by row.
void sample_cells(const fdfd::three::Grid3d& grid, const Permittivity& permittivity, const Sampling& sampling,
                  std::size_t c, std::size_t first, std::size_t end, fdfd::three::UniformAverages& averages,
                  std::vector<double>& eps) {
    // A row index counts j + ny·k, so with ny = 20 row 45 is j = 5, k = 2. Values are written by
    // flat cell index, which lets threads fill one list together as long as their ranges don't
    // overlap.
    fdfd::three::averaged_rows(
        permittivity, sampling.uniform, sampling.planar, {grid.dx, grid.dy, grid.dz}, grid.nx, first, end, averages,
        [c](std::size_t) { return fdfd::three::axis_of(c); },
        [&](std::size_t row, std::size_t x) { return node_centre(grid, c, x, row % grid.ny, row / grid.ny); },
        [&](std::size_t m, double v) { eps[m] = v; });
}

}  // namespace

double Simulation::node_permittivity(const fdfd::three::Grid3d& grid, const Permittivity& permittivity,
                                     const Sampling& sampling, std::size_t c, const fdfd::three::Cell& cell) {
    fdfd::three::UniformAverages averages;
    double out = 0;
    fdfd::three::averaged_row(
        permittivity, sampling.uniform, sampling.planar, {grid.dx, grid.dy, grid.dz}, fdfd::three::axis_of(c), cell[0],
        cell[0] + 1,
        averages, [&](std::size_t x) { return node_centre(grid, c, x, cell[1], cell[2]); },
        [&](std::size_t, double v) { out = v; });
    return out;
}

bool Simulation::component_permittivity(const fdfd::three::Grid3d& grid, const Permittivity& permittivity,
                                        const Sampling& sampling, std::size_t c, std::vector<double>& out) {
    const std::size_t n = grid.nx * grid.ny * grid.nz;
    // Zeros stay in the cells a stop leaves unsampled, so after a false answer the list must not
    // be read as permittivities.
    out.assign(n, 0.0);
    const auto stop_now = [&sampling] { return sampling.until(); };
    halt::Meter rounds(stop_now, 1);
    const auto sampled = pool::for_chunks_until(n, 128, rounds, [&](std::size_t first, std::size_t end) {
        fdfd::three::UniformAverages averages;
        sample_cells(grid, permittivity, sampling, c, first, end, averages, out);
    });
    return !sampled.stopped();
}

std::array<bool, 3> Simulation::varying(const fdfd::three::Grid3d& grid, const Boundaries& boundaries) {
    std::array<bool, 3> out{};
    // On a one-cell periodic axis the neighbour is the cell itself and each difference is 0. A
    // one-cell axis with other ends still counts as varying, because its missing neighbour reads
    // as zero.
    for (std::size_t c = 0; c < 3; ++c)
        out[c] = !(grid.count(fdfd::three::axis_of(c)) == 1 && periodic(boundaries.along(c)));
    return out;
}

error::Result<Simulation> Simulation::new_parallel(const fdfd::three::Grid3d& grid, const Permittivity& permittivity,
                                                   const Boundaries& boundaries, double courant) {
    return halt::unstopped(new_parallel_until(grid, permittivity, boundaries, courant, Sampling{}));
}

halt::Outcome<Simulation> Simulation::new_parallel_until(const fdfd::three::Grid3d& grid,
                                                         const Permittivity& permittivity,
                                                         const Boundaries& boundaries, double courant,
                                                         const Sampling& sampling) {
    TAV_TRY_VOID(check_settings(grid, boundaries, courant));
    // The time step is courant/√bound, so a bound of 0 has to be refused before the division. A
    // bound of 400 with a Courant number of 0.5 gives dt = 0.5/20 = 0.025.
    const double bound = bloch::curl_bound(grid, boundaries);
    if (bound == 0) return error::fail(invalid("the field varies along no axis"));
    // Steps so small that the time step underflows would freeze the run.
    if (!(courant / std::sqrt(bound) > 0))
        return error::fail(invalid(text::fmt("the grid needs cells and positive steps, got {}", grid.to_text())));
    const std::size_t n = grid.nx * grid.ny * grid.nz;
    // Both exceptions that an oversized allocation can throw end in the error after the catch
    // blocks. A stop or a refusal inside returns directly, and the part-built simulation is
    // released by its destructor.
    try {
        Simulation s;
        s.grid = grid;
        s.boundaries = boundaries;
        s.dt = courant / std::sqrt(bound);

        const auto stop_now = [&sampling] { return sampling.until(); };
        // Permittivity of every E component at its Yee position, component by
        // component; the first bad value in cell order refuses the grid.
        // Rounds of `cells_per_round` cells: the stop predicate is asked
        // before each, so at most one round of work (512 callback calls per
        // cell) follows a stop on each thread.
        constexpr std::size_t cells_per_round = 128;
        halt::Meter rounds(stop_now, 1);
        for (std::size_t c = 0; c < 3; ++c) {
            // This list holds ε for now and is overwritten with dt/ε further down, which saves a
            // second list of n doubles per component.
            std::vector<double>& eps = s.e_coefficients[c];
            if (!fill_until({&eps}, n, 0.0, stop_now)) return halt::stopped;
            const auto sampled =
                pool::for_chunks_until(n, cells_per_round, rounds, [&](std::size_t first, std::size_t end) {
                    fdfd::three::UniformAverages averages;
                    sample_cells(grid, permittivity, sampling, c, first, end, averages, eps);
                });
            if (sampled.stopped()) return halt::stopped;
            for (const double v : eps)
                if (!positive_finite(v))
                    return error::fail(invalid(text::fmt("the permittivity must be finite and positive, got {}", v)));
        }
        // The passes over every cell below are serial: the stop is asked
        // before every `kCellsPerPoll` cells of each.
        for (std::size_t c = 0; c < 3; ++c) {
            std::vector<double>& mask = s.masks[c];
            mask.reserve(n);
            double* eps = s.e_coefficients[c].data();
            for (std::size_t m = 0; m < n; m += kCellsPerPoll) {
                if (stop_now()) return halt::stopped;
                const std::size_t end = m + std::min(kCellsPerPoll, n - m);
                mask.insert(mask.end(), end - m, 1.0);
                // Relies on the check above that ε is finite and positive. With dt = 0.05 and ε =
                // 4 the factor is 0.0125.
                for (std::size_t i = m; i < end; ++i) eps[i] = s.dt / eps[i];
            }
        }

        // Walls: the tangential E on the low face of every non-periodic axis
        // is held at zero.
        for (std::size_t c = 0; c < 3; ++c) {
            // Ex is tangential to the faces across y and z, so with both axes non-periodic it is
            // zeroed at j = 0 and at k = 0. Both factors go to 0, so neither the old value nor the
            // curl can lift E from zero. This has to follow the dt/ε pass, which would otherwise
            // divide by the zeros written here.
            for (const std::size_t a : {(c + 1) % 3, (c + 2) % 3}) {
                if (periodic(boundaries.along(a))) continue;
                const std::array<std::size_t, 3> counts{grid.nx, grid.ny, grid.nz};
                std::array<std::size_t, 3> hi = counts;
                // One index along a and the full range along the other two, so the loops visit
                // just the plane at index 0. The high face needs no zeros of its own: a forward
                // difference there finds no neighbour and counts it as zero.
                hi[a] = 1;
                for (std::size_t k = 0; k < hi[2]; ++k)
                    for (std::size_t j = 0; j < hi[1]; ++j)
                        for (std::size_t i = 0; i < hi[0]; ++i) {
                            const std::size_t m = i + grid.nx * (j + grid.ny * k);
                            s.masks[c][m] = 0;
                            s.e_coefficients[c][m] = 0;
                        }
            }
        }

        for (std::size_t c = 0; c < 3; ++c) {
            if (!fill_until({&s.e[c], &s.h[c]}, n, 0.0, stop_now)) return halt::stopped;
            const std::size_t na = grid.count(fdfd::three::axis_of(c));
            // Ones everywhere first: build_cpml_until overwrites the tables of absorbing axes by
            // index, and the other axes keep 1.
            s.inverse_kappa[c].assign(na, 1.0);
            s.inverse_kappa_half[c].assign(na, 1.0);
        }
        s.varies = varying(grid, boundaries);
        s.stencils[0] = kernel::Stencil::make(grid, Field::E, {}, {});
        s.stencils[1] = kernel::Stencil::make(grid, Field::H, {}, {});
        // The order matters. The stencils read the graded 1/κ tables, build_stencils clears the
        // mark that shared_rows_until sets, and the twin is made from the otherwise finished
        // simulation.
        TAV_TRY_VOID(s.build_cpml_until(stop_now));
        if (stop_now()) return halt::stopped;
        s.build_stencils();
        TAV_TRY_VOID(s.shared_rows_until(stop_now));
        if (auto b = bloch::Bloch::make(s)) s.bloch = Owned<bloch::Bloch>(std::make_unique<bloch::Bloch>(std::move(*b)));
        return s;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
    return error::fail(invalid(text::fmt("a grid of {} cells needs more memory than can be allocated", n)));
}

}  // namespace fdtd
