// src/fdtd/simulation.hpp — the whole state of one FDTD run on a uniform
// three-dimensional Yee grid, its construction and its time stepping.
//
// Layout. Every field component is one list of N = nx·ny·nz doubles, x
// fastest: cell (i, j, k) is i + nx·(j + ny·k). E_c sits at the cell's corner
// moved half a step along c, H_c at the corner moved half a step along the
// two other axes. E differences look back one cell, H differences forward.
//
// Times. After n completed steps E stands at n·dt and H at n·dt − dt/2;
// during step n + 1 the H sources are evaluated at n·dt and the E sources at
// n·dt + dt/2.
//
// Units: µm, c = 1, times in µm/c, wavenumbers in rad/µm; permittivities are
// relative and real.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "fdfd/ports.hpp"
#include "fdfd/three/grid.hpp"
#include "fdfd/three/ports.hpp"
#include "fdtd/boundaries.hpp"
#include "fdtd/field.hpp"
#include "fdtd/kernel/blocked.hpp"
#include "fdtd/kernel/shared_rows.hpp"
#include "fdtd/kernel/slab.hpp"
#include "fdtd/kernel/stencil.hpp"
#include "fdtd/media.hpp"
#include "fdtd/monitors/monitors.hpp"
#include "fdtd/points.hpp"
#include "fdtd/profile.hpp"
#include "fdtd/smoothing.hpp"
#include "fdtd/sources/dipoles.hpp"
#include "fdtd/sources/sources.hpp"
#include "fdtd/sources/plane_wave.hpp"
#include "fdtd/sources/beam.hpp"
#include "fdtd/sources/surface.hpp"
#include "fdtd/waveform.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace fdtd {

namespace bloch {
class Bloch;
}

// Which update kernel `step` uses. `Auto` is what construction sets; `Rows`
// always takes the row kernel; `Tiled` asks for the time-blocked kernel with
// a tile height in rows and the staggered or two-phase schedule.
struct KernelAuto {};
struct KernelRows {};
struct KernelTiled {
    std::size_t tile_rows = 1;
    bool staggered = false;
};
using KernelChoice = std::variant<KernelAuto, KernelRows, KernelTiled>;

// The plan handed to the time-blocked kernel: tile height, steps per block
// and schedule.
using Blocking = kernel::blocked::Blocking;

// The automatic choice takes the tiled kernel for grids whose per-cell lists
// (96 bytes per cell) exceed this many bytes, when every thread gets 4 rows.
inline constexpr std::size_t tiled_from_bytes = (std::size_t{1} << 23) - 1;

// A permittivity callback (x, y, z in µm) → relative permittivity; called
// from several threads at once during construction.
using Permittivity = fdfd::three::Permittivity;

// Help for the permittivity sampling, both parts optional. `uniform` answers
// the permittivity that the callback gives at every point of the closed box
// from `low` to `high`, or nothing when it can't tell at once (it must never
// answer a value that some point of the box doesn't have); it is called
// from several threads at once, on the hull of the samples of a run of
// cells along x or of one cell. `until` is asked between rounds of
// sampling, a round being a fixed number of cells. `planar` says that the
// callback's value does not depend on z (a 2-D structure): a cut cell then
// asks it once per column of samples instead of once per sample, with the
// same result.
struct Sampling {
    fdfd::three::BoxQuery uniform;
    halt::Ask until;
    bool planar = false;
};

// A value owned through a pointer and deep-copied with its owner.
template <class T>
class Owned {
public:
    Owned() = default;
    explicit Owned(std::unique_ptr<T> p) : p_(std::move(p)) {}
    Owned(const Owned& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
    Owned(Owned&&) noexcept = default;
    Owned& operator=(const Owned& o) {
        if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
        return *this;
    }
    Owned& operator=(Owned&&) noexcept = default;
    ~Owned() = default;

    explicit operator bool() const { return p_ != nullptr; }
    T* get() const { return p_.get(); }
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    std::unique_ptr<T> take() { return std::move(p_); }
    void put(std::unique_ptr<T> p) { p_ = std::move(p); }

private:
    std::unique_ptr<T> p_;
};

class Simulation {
public:
    fdfd::three::Grid3d grid;
    Boundaries boundaries;
    double dt = 0;
    std::uint64_t steps = 0;
    Vec3 e;                                     // Ex, Ey, Ez
    Vec3 h;                                     // Hx, Hy, Hz
    // The E factors per cell. Code that writes them in place after the
    // construction calls `recheck` (the kernels read repeated rows from
    // shared copies found once).
    Vec3 masks;                                 // factor of the old E: 1, or 0 where E is held at zero
    Vec3 e_coefficients;                        // factor of the curl and of E sources: dt/ε, 0 where masked
    std::array<std::vector<double>, 3> inverse_kappa;        // 1/κ at whole positions, per axis
    std::array<std::vector<double>, 3> inverse_kappa_half;   // 1/κ at half positions, per axis
    std::vector<kernel::Slab> slabs;
    std::array<kernel::Stencil, 2> stencils;   // [0] E (backward), [1] H (forward)
    KernelChoice kernel = KernelAuto{};
    bool reference = false;                     // step through the reference update path
    std::vector<Source> sources;
    std::vector<sources::Applied> applied;
    std::vector<Probe> probes;
    std::array<bool, 3> varies{true, true, true};   // false exactly for a one-cell periodic axis
    media::Media media;
    Owned<bloch::Bloch> bloch;                  // the twin of the imaginary parts, when some k ≠ 0
    std::optional<smoothing::Anisotropic> smoothing;
    // The time-blocked kernel's cached source points and their per-step
    // injections.
    Points points;
    // The plane-wave runs and the transform, flux and mode monitors join
    // here with their records.

    // Launches across total-field/scattered-field surfaces: mode sources,
    // plane waves on their auxiliary lines and Gaussian beams.
    std::vector<sources::PlaneWaveRun> plane_waves;   // advanced in every half step

    // The leapfrog wavenumber (2/dt)·sin(π·f·dt) of the waveform's carrier;
    // `what` names the launch in messages; a mode solved at `solved_k0` must
    // have been solved at that wavenumber.
    error::Result<double> carrier_wavenumber(const Waveform& waveform, std::string_view what,
                                             std::optional<double> solved_k0) const;
    // The corrected neighbour pairs of the surface that `side` draws, for the
    // targets in the box (half-open cell ranges per axis).
    std::vector<sources::Link> links(const sources::Box& box, const sources::Side& side) const;
    // Whether every E value the links touch is plain, unmasked and of
    // permittivity eps.
    bool uniform(const std::vector<sources::Link>& links, double eps) const;
    // Whether an E value whose curl factor is `coefficient` (dt/ε) passes
    // `uniform`'s test for the permittivity eps at the time step dt.
    static bool plain(double coefficient, double eps, double dt);
    // The surfaces `add_plane_wave` and `add_beam` link, on a grid with these
    // ends, for a wave or beam they accept.
    static sources::Surface plane_wave_surface(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                                               const sources::PlaneWave& wave);
    static sources::Surface beam_surface(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                                         const sources::GaussianBeam& beam);
    // The axes along which the field varies on a grid with these ends: all
    // but a one-cell periodic axis (`varies` of the simulation built on it).
    static std::array<bool, 3> varying(const fdfd::three::Grid3d& grid, const Boundaries& boundaries);
    // The leapfrog wavenumber (2/dt)·sin(π·f·dt) of a carrier of frequency f
    // at the time step dt.
    static double leapfrog_wavenumber(double f, double dt);
    // Whether the paraxial field of `beam` (`sources::beam_field`) is finite
    // at every E position of its plane that `add_beam` samples, on a grid
    // with these ends, at the vacuum leapfrog wavenumber k. A focus or a
    // waist too far out for doubles (the distance to the focus, or the
    // Rayleigh range, squared past the largest double) gives a field that is
    // not a number there, and every plane wave of the beam with it.
    static bool beam_finite(const fdfd::three::Grid3d& grid, const Boundaries& boundaries,
                            const sources::GaussianBeam& beam, double k);
    // The E values that `uniform` reads for the links of a surface, each
    // with the permittivity the construction gives it, on a grid with these
    // ends, without building the simulation: only these values are sampled.
    // (Walls hold no E value here as in a built simulation; dispersive media
    // and masks, added after the construction, are not known here.) Asks
    // `sampling.until` once per plane of the box's cells as it finds the
    // links, then once per `kLinkNodesPerPoll` nodes; stopped once it
    // answers true.
    static constexpr std::size_t kLinkNodesPerPoll = 256;
    struct LinkMedium {
        std::size_t component = 0;
        fdfd::three::Cell cell{};
        double permittivity = 0;
    };
    static halt::Outcome<std::vector<LinkMedium>> link_media(const fdfd::three::Grid3d& grid,
                                                             const Permittivity& permittivity,
                                                             const Sampling& sampling, const Boundaries& boundaries,
                                                             const sources::Surface& surface);
    // The currents (E, then H; a field without terms gives none) that apply
    // the links' corrections for incident phasors of the neighbours.
    std::vector<sources::Applied> phasor_surface(const std::vector<sources::Link>& links,
                                                 const sources::Phasor& e_phasor, const sources::Phasor& h_phasor,
                                                 const Waveform& waveform) const;
    // A port mode launched across its plane in one direction.
    error::Result<void> add_mode_source(const fdfd::three::ports::PortMode3d& mode, fdfd::ports::Direction direction,
                                        const Waveform& waveform);
    // A plane wave in a box; answers the index of its run in `plane_waves`.
    error::Result<std::size_t> add_plane_wave(const sources::PlaneWave& wave);
    // A Gaussian beam launched across a plane.
    error::Result<void> add_beam(const sources::GaussianBeam& beam, const Waveform& waveform);
    // The power a beam of amplitude 1 carries across its plane at the
    // waveform's carrier (its plane waves' Poynting flux through the window),
    // for beams that `add_beam` accepts.
    error::Result<double> beam_power(const sources::GaussianBeam& beam, const Waveform& waveform) const;
    // The beam's plane waves on its plane's window, at the lattice wavenumber k.
    sources::PlaneSpectrum beam_spectrum(const sources::GaussianBeam& beam, double k) const;

    Simulation();
    Simulation(const Simulation&);
    Simulation(Simulation&&) noexcept;
    Simulation& operator=(const Simulation&);
    Simulation& operator=(Simulation&&) noexcept;
    ~Simulation();

    // Hands the memory of the per-cell lists, CPML slabs, transforms,
    // captures and the twin back to the system in pieces of `piece` bytes,
    // `batch` pieces at a time on the pool (0: as many as it has threads),
    // asking `until` before each batch (giving gigabytes back whole takes a
    // tenth of a second or more that nothing could ask). Lists shorter than
    // a piece are left to the destructor. The simulation is done with: once
    // a list's first piece is given back, its values are lost. Lists are
    // taken in a fixed order, each emptied once its last piece is given back;
    // stopped once `until` has answered true, the lists not yet reached as they
    // were (the destructor then hands them over as it does).
    static constexpr std::size_t kGiveBackPiece = std::size_t{16} << 20;
    halt::Outcome<void> give_back_until(const halt::Ask& until, std::size_t piece = kGiveBackPiece,
                                        std::size_t batch = 0);

    // Builds a simulation at rest: checks the grid, the CPML settings, the
    // ends and the Courant number, takes dt from the Courant rule, samples the
    // permittivity of every E component in parallel (the sub-cell average of
    // 8 × 8 × 8 samples), masks the walls, grades the CPMLs, builds the
    // stencils and, with a nonzero Bloch wavenumber, the twin.
    static error::Result<Simulation> new_parallel(const fdfd::three::Grid3d& grid, const Permittivity& permittivity,
                                                  const Boundaries& boundaries, double courant);
    // The same with help for the sampling: values of cells whose box
    // `uniform` answers are not sampled (they are the same bits), and the
    // answer is stopped, nothing built, once `until` answers true. Besides the sampling's rounds,
    // `until` is asked before every `kCellsPerPoll` cells of each pass
    // that fills or rewrites a per-cell list or a CPML slab, and before the
    // stencils are built.
    static constexpr std::size_t kCellsPerPoll = std::size_t{1} << 18;
    static halt::Outcome<Simulation> new_parallel_until(const fdfd::three::Grid3d& grid,
                                                        const Permittivity& permittivity,
                                                        const Boundaries& boundaries, double courant,
                                                        const Sampling& sampling);

    // The permittivity the construction gives E component c of `cell`: the
    // sub-cell average of 8 × 8 × 8 samples around its Yee position, or the
    // average of the value `sampling.uniform` answers for their hull.
    static double node_permittivity(const fdfd::three::Grid3d& grid, const Permittivity& permittivity,
                                    const Sampling& sampling, std::size_t c, const fdfd::three::Cell& cell);
    // The permittivity the construction gives E component c of every cell
    // (flat order), written into `out` (resized to the grid's cells), in
    // parallel rounds asking `sampling.until` before each: false once
    // stopped.
    static bool component_permittivity(const fdfd::three::Grid3d& grid, const Permittivity& permittivity,
                                       const Sampling& sampling, std::size_t c, std::vector<double>& out);

    // The neighbour tables x, y, z: forward (H updates) or backward (E).
    std::array<OffsetTable, 3> offsets(bool forward) const;

    // Grades the 1/κ tables of the absorbing axes and appends the CPML slabs.
    void build_cpml();
    // The same, asking `until` before every `kCellsPerPoll` entries of each
    // slab's memory; stopped, the slabs partly built, once it answers true.
    halt::Outcome<void> build_cpml_until(const halt::Ask& until);
    // Builds the E and the H stencil from the offsets and the 1/κ tables.
    void build_stencils();

    // One time step, and its parts (the halves update the components of the
    // polarization given).
    void step();
    void step_h(double t, kernel::Polarization polarization = kernel::Polarization::Both);
    void step_e(double t, kernel::Polarization polarization = kernel::Polarization::Both);
    // The step's end: the dispersive media's correction (unless the step
    // made it), the step count, the probes and the monitors.
    void finish_step(bool update_media = true);
    // One step as `step` makes it (the same bits), asking `until` as it goes:
    // on the plain path before every `work` cell updates of the curl updates
    // (rows of nx cells, at least one) and between the parts of the step; a
    // tiled step asks as `step_tiled_until` does. Stopped once it answered
    // true: the step is then abandoned part way, before its end records
    // anything, so the step count, the probes' series and every monitor hold
    // the results of the whole steps before it; the fields do not, and the
    // simulation cannot be stepped again (as after `step_tiled_until`).
    halt::Outcome<void> step_until(const halt::Ask& until, std::uint64_t work);

    // The components `step` and `step_tiled` update. With one periodic cell
    // along z (offset 0: every z difference is exactly zero), no Bloch twin,
    // no smoothing and the plain update, the sets Ex, Ey, Hz and Ez, Hx, Hy
    // never meet. A set that no source drives and that holds only zeros (its
    // fields and CPML memory +0, its dispersive currents zero) is then not
    // stepped: it stays +0, which is what stepping it would give, and every
    // field and result keeps its bits. The zeros are checked again when a
    // source, current, plane wave or dispersive group is added, and when the
    // step count is not the one the last step left; code that writes a field
    // between steps calls `recheck`.
    kernel::Polarization polarization();
    // Forgets what was found about the fields and the E factors: code that
    // writes fields, masks or e_coefficients in place calls it.
    void recheck() {
        quiet_.valid = false;
        shared_found_ = false;
    }

    // The rows of masks and e_coefficients the kernels read from shared
    // copies, found again when the lists changed (their storage, or a
    // `recheck`); nothing under smoothing, whose update swaps in its own
    // factors.
    const kernel::SharedRows* shared_rows();
    // Finds them now when they are to be found, asking `until` as
    // `SharedRows::find_until` does; stopped, nothing found, once it
    // answers true.
    halt::Outcome<void> shared_rows_until(const halt::Ask& until);

    // The tiled plan that `step` would use, or nothing for the plain path.
    std::optional<Blocking> tile_plan() const;
    // Advances `k` steps with the time-blocked kernel: injections from the
    // sources, one step's end for k = 1; for k ≥ 2 the probes (and monitors)
    // record each step from the kernel's captures. Dispersive media step
    // inside the kernel, row by row (`media::RowSteps`). Refuses a batch
    // whose buffers cannot be sized, and a batch of several steps over
    // dispersive media that cannot be stepped by rows (their pass runs
    // between steps). Needs `blockable` grids.
    error::Result<void> step_tiled(const Blocking& blocking, std::size_t k);
    // The same, asking `until` from the kernel's tasks as it goes (see
    // `kernel::blocked::Feeds`); stopped once it answered true. The batch is
    // then abandoned part way: the step count, the probes' series and every
    // transform's sums are those before the batch, the results of the whole
    // steps made, but the fields and CPML memory mix steps, so every later
    // `step_tiled` or `step_tiled_until` of this simulation fails (`step` is
    // fatal). Before the kernel runs, the sums it adds to are copied aside
    // (a running transform of a few frequencies adds in the kernel).
    halt::Outcome<void> step_tiled_until(const Blocking& blocking, std::size_t k, const halt::Ask& until);
    // Whether a batch was abandoned part way.
    bool abandoned() const { return abandoned_; }

    // The reference update path: plain per-cell loops over z-planes with the
    // tables rebuilt on every call; gives the stencil kernel's values bit for
    // bit.
    void update_h_reference();
    void update_e_reference();
    // The curl pass of one half step over the components x, y, z, with the
    // half step's neighbour tables and coefficient vectors.
    void curl_update_reference(Field kind, const std::array<OffsetTable, 3>& offsets,
                               const std::array<std::vector<double>, 3>& coefficients);
    // The CPML pass of one half step over the slabs of that field.
    void update_slabs_reference(Field kind, const std::array<OffsetTable, 3>& offsets);

    // The per-axis coefficient vectors (1/κ)/d of a half step: whole positions
    // for E, half positions for H.
    std::array<std::vector<double>, 3> coefficients(Field kind) const;

    // N = nx·ny·nz.
    std::size_t cells() const { return grid.nx * grid.ny * grid.nz; }

    // Observers and currents: probes, running transforms (plain boxes, flux
    // planes, mode monitors) and dipoles. Defined in monitors/observers.cpp
    // and sources/dipoles.cpp.
    monitors::Monitors monitors;
    // The tiled batches' capture buffer, kept from batch to batch so that a
    // large tapped box is not allocated and zeroed again for every batch;
    // it only grows (a batch writes every value it then reads).
    std::vector<double> captures;

    // A probe of one component at a cell; returns its handle.
    error::Result<std::size_t> add_probe(Field field, fdfd::three::Axis component,
                                         const std::array<std::size_t, 3>& cell);
    // The probe's series with the twin's values as imaginary parts.
    std::vector<Complex> probe_complex(std::size_t handle) const;
    // A transform of the six components on the inclusive box [low, high].
    error::Result<std::size_t> add_dft(const std::array<std::size_t, 3>& low, const std::array<std::size_t, 3>& high,
                                       const std::vector<units::Frequency>& frequencies);
    // The same of the given components only (the ones that will be read),
    // in the order given.
    error::Result<std::size_t> add_dft(const std::array<std::size_t, 3>& low, const std::array<std::size_t, 3>& high,
                                       const std::vector<units::Frequency>& frequencies,
                                       const std::vector<std::pair<Field, fdfd::three::Axis>>& components);
    // The bytes the simulation holds: its per-cell lists, the CPML slabs, the
    // twin, the transforms and the sums a stoppable batch kept aside.
    std::uint64_t bytes() const;
    // The bytes `new_parallel` will hold for the grid and ends (per-cell
    // lists, CPML slabs, the twin of a nonzero Bloch wavenumber): `bytes()`
    // of the new simulation within its small per-axis tables; nothing when
    // the count overflows.
    static std::optional<std::uint64_t> estimate_bytes(const fdfd::three::Grid3d& grid, const Boundaries& boundaries);
    // Refuses a transform of `series` boxes of `volume` cells at
    // `frequencies` frequencies when it and what the simulation holds would
    // not fit in the machine's memory; `what` names it in the message. Under
    // an address-space limit the room is what the limit leaves beside what
    // the process maps, the simulation's values included: only the
    // transform is counted against it. A transform whose bytes can't be
    // counted is refused even in a simulation whose `room_counted` is set;
    // any other passes there.
    error::Result<void> check_room(std::string_view what, std::size_t series, std::size_t volume,
                                   std::size_t frequencies) const;
    // Set by a caller that counted every transform it adds in one estimate,
    // with the simulation, and held it against the memory before the
    // simulation was made (a job's run, as its dry run does): the room is
    // then not asked again as each transform is added, so that the run is
    // refused or accepted as its dry run is.
    bool room_counted = false;
    // A flux monitor of one plane (weight 1).
    error::Result<std::size_t> add_flux(const monitors::FluxPlane& plane,
                                        const std::vector<units::Frequency>& frequencies);
    // A group of mode monitors, one per mode, at each mode's frequency.
    // `components` are the E components the run's fields can hold (a 2-D TE
    // or TM run leaves the others at zero): only those are recorded, the
    // others read as zero.
    error::Result<std::size_t> add_mode_monitor(const std::vector<fdfd::three::ports::PortMode3d>& modes,
                                                const std::vector<fdfd::three::Axis>& components = {
                                                    fdfd::three::Axis::X, fdfd::three::Axis::Y,
                                                    fdfd::three::Axis::Z});
    // The flux of a monitor at each of its frequencies.
    std::vector<double> flux(std::size_t handle) const;
    // Forward and backward amplitudes of each mode of a group.
    error::Result<std::vector<std::pair<Complex, Complex>>> mode_amplitudes(
        std::size_t handle, const fdfd::three::Boundaries3d& boundaries) const;
    // A point dipole spread over the nodes of its component.
    error::Result<void> add_dipole(const sources::Dipole& dipole);
    // Appends a current (and its rotated copy to the twin).
    void push_current(sources::Applied current);

private:
    // The set `polarization` found, with what it was found for.
    struct Quiet {
        bool valid = false;
        std::uint64_t steps = 0;
        std::size_t sources = 0, applied = 0, plane_waves = 0, media = 0;
        kernel::Polarization set = kernel::Polarization::Both;
    };
    Quiet quiet_;
    kernel::SharedRows shared_rows_;
    bool shared_found_ = false;
    bool abandoned_ = false;
    // The sums a stoppable batch kept aside, reused from batch to batch.
    std::vector<Complex> kept_sums_;
    // Carries the check over steps this simulation took itself from `from`.
    void stepped(std::uint64_t from);
    // A stop asked between chunks of `rows` rows of the curl updates.
    struct Asking {
        const halt::Ask& until;
        std::size_t rows;
    };
    // A plain step, and its halves, asking when `asking` is given; false
    // once stopped, the halves then left part way.
    bool plain_step(const Asking* asking);
    bool half_h(double t, kernel::Polarization polarization, const Asking* asking);
    bool half_e(double t, kernel::Polarization polarization, const Asking* asking);
    bool curl(Vec3& target, const Vec3& source, const kernel::Stencil& stencil, const kernel::CellCoefficients* cells,
              kernel::Polarization polarization, const Asking* asking);
};

}  // namespace fdtd
