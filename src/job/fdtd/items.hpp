// src/job/fdtd/items.hpp — adding the planned sources and monitors to a
// simulation, with the port modes they solve.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "fdfd/three/lattice.hpp"
#include "fdfd/three/ports.hpp"
#include "fdtd/simulation.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/event.hpp"
#include "job/fdtd/setup.hpp"
#include "run/run.hpp"

namespace job::fdtd {

// What the run added for one monitor plan.
struct AddedMode {
    std::string name;
    std::size_t monitor = 0;
    Axis normal = Axis::X;
};
struct AddedFlux {
    std::string name;
    std::size_t flux = 0;
    Axis normal = Axis::X;
};
struct AddedFluxBox {
    std::string name;
    std::vector<std::pair<std::size_t, double>> planes;
};
struct AddedField {
    std::vector<double> wavelengths;
    std::size_t dft = 0;
};
struct AddedResonance {
    std::string name;
    std::string component;
    std::vector<double> position;
    std::size_t probe = 0;
};
using Added = std::variant<AddedMode, AddedFlux, AddedFluxBox, AddedField, AddedResonance>;

struct Monitors {
    std::vector<std::pair<std::size_t, Direction>> sources;  // each mode source's own mode monitor
    std::vector<Added> added;
    std::vector<double> frequencies;
    std::vector<SolveError> clipped;  // `clipped_window` of each mode source and monitor that has one, in order
};

// The guided mode on a plane of the grid at a frequency, solved on an
// 8-cell slab around it at the leapfrog's wavelength for the time step dt,
// the first of the polarization asked for (TE: E mostly along the in-layer
// axis). The mode is solved on the part of the window clear of the CPML,
// between conducting walls: the run's CPML would absorb any field a mode
// keeps there. Refuses a plane that `guides` refuses, and a mode whose index
// isn't above the cladding's or that keeps 1% or more of its field in the
// two outer cells of that part. `slab_eps`, when given, keeps the slab's sampled
// permittivity for the next call on the same plane: an empty one is filled,
// a filled one is used instead of sampling again (the same values: they do
// not depend on the frequency). The box query of `sampling`, when given,
// spares the sampling of the slab's cells that lie in one medium (the same
// values). Its `until` (none: never) is asked before the solve, between
// rounds of the sampling and wherever the eigen-solver polls; stopped once
// it answers true.
halt::Outcome<::fdfd::three::ports::PortMode3d> port_mode(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const ::fdtd::Boundaries& boundaries,
    Axis normal, double frequency, std::size_t node, const std::array<Range, 2>& window, bool te,
    std::vector<std::complex<double>>* slab_eps = nullptr, const ::fdtd::Sampling& sampling = {});
// The E components the run's fields hold: the three in 3-D, in 2-D those
// of the polarization (Ex, Ey in TE, Ez in TM; its sources drive no other).
// Field maps and mode monitors transform only these.
std::vector<Axis> e_components(const Setup& setup);
// `port_mode` at each of the frequencies on one plane, in order: the slab's
// permittivity sampled once (after the first frequency's checks), the
// solves in parallel; the failure of the first frequency that fails;
// stopped once `sampling.until` answers true.
halt::Outcome<std::vector<::fdfd::three::ports::PortMode3d>> plane_modes(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const ::fdtd::Boundaries& boundaries,
    Axis normal, const std::vector<double>& frequencies, std::size_t node, const std::array<Range, 2>& window, bool te,
    const ::fdtd::Sampling& sampling = {});
// Refuses a plane on which nothing can be guided: nothing in its window
// clear of the CPML has a permittivity above the highest at that part's
// edge (the cladding), or that part keeps fewer than 3 cells along an axis.
// `port_mode` makes this test before its solve.
error::Result<void> guides(const Grid& grid, const ::fdfd::three::Permittivity& eps,
                           const ::fdtd::Boundaries& boundaries, Axis normal, std::size_t node,
                           const std::array<Range, 2>& window, bool te);
// The port modes of mode source i: the mode it launches at the pulse's
// frequency, then its own monitor's (three nodes on), one per frequency of
// the spectrum. Refusals are labelled with the item. The run and the dry run
// both solve them here, with the set-up's time step; stopped once
// `sampling.until` answers true.
struct SourceModes {
    ::fdfd::three::ports::PortMode3d launch;
    std::vector<::fdfd::three::ports::PortMode3d> monitor;
};
halt::Outcome<SourceModes> source_modes(const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps,
                                        const Setup& setup, std::size_t i, const ::fdtd::Sampling& sampling = {});
// The modes of mode monitor j, one per frequency of the spectrum; stopped
// once `sampling.until` answers true.
halt::Outcome<std::vector<::fdfd::three::ports::PortMode3d>> monitor_modes(
    const Grid& grid, double dt, const ::fdfd::three::Permittivity& eps, const Setup& setup, std::size_t j,
    const ::fdtd::Sampling& sampling = {});
// The port modes of the set-up's items, as their checks solved them: one
// slot per source (a mode source's) and one per monitor (a mode
// monitor's), empty for the other items. `add_items` adds them as they are
// instead of solving them again.
struct ItemModes {
    std::vector<std::optional<SourceModes>> sources;
    std::vector<std::optional<std::vector<::fdfd::three::ports::PortMode3d>>> monitors;
};
// The tests of the media the sources and monitors meet, in the run's order:
// per source `entry_medium` and `source_field`, or `source_modes` for a
// mode source; then `monitor_modes` for every mode monitor; with the modes
// they solved. The port-mode solves answer `sampling.until`: stopped once
// it answers true (a medium's sampling cut short by it passes, as in
// `entry_medium`).
halt::Outcome<ItemModes> checked_items(const Setup& setup, const ::fdfd::three::Permittivity& eps,
                                       const ::fdtd::Sampling& sampling);
// The "solve_error" of a mode source or monitor (`label`, on the plane
// `node` normal to `normal` with the planned `window`) whose walls clip
// its modes: the most of any of its modes' share of the slope of the
// transverse E along the walls (`guided::slope_shares`) in the two outer
// cells of its window (the part clear of the CPML) at either end of an
// axis across the plane, when above `guided::clipping_share` along one of
// them. `point` none, `value` the job's wavelength, `measure` naming
// the item, its plane and window and the axes to widen it along, `error`
// that share. None when the modes clear their window's walls.
std::optional<SolveError> clipped_window(const Setup& setup, std::string_view label, Axis normal, std::size_t node,
                                         const std::array<Range, 2>& window,
                                         std::span<const ::fdfd::three::ports::PortMode3d> modes);
// The `clipped_window` of each mode source and monitor whose checked modes
// have one, sources first, in the set-up's order.
std::vector<SolveError> clipped_items(const Setup& setup, const ItemModes& modes);
// Refuses a beam or plane wave (source i of the set-up; other sources pass)
// whose total-field/scattered-field surface the engine would refuse: the E
// values its links read, with the permittivity the simulation gives them
// (`sampling` the run's), must all be the medium's where it enters. The
// range of indices there is named. Once `sampling.until` answers true
// while they are sampled, the check passes.
error::Result<void> entry_medium(const Setup& setup, const ::fdfd::three::Permittivity& eps,
                                 const ::fdtd::Sampling& sampling, std::size_t i);
// Refuses source i of the set-up (other sources than beams pass) when the
// field it would drive is not finite at a cell it drives: a beam whose
// paraxial profile is not finite on its plane (`Simulation::beam_finite`,
// with the permittivity where it enters), naming the key to blame: its
// focus_um when the same beam focused on its plane is finite, else its
// waist_um.
error::Result<void> source_field(const Setup& setup, const ::fdfd::three::Permittivity& eps, std::size_t i);
// The imaginary-part twin of a Bloch simulation.
const ::fdtd::Simulation* bloch_twin(const ::fdtd::Simulation& sim);
// Adds the sources, then the monitors, in task order; engine refusals carry
// the item's label. The port-mode solves answer `sampling.until`:
// stopped once it answers true. Given the `checked_items` of the set-up
// (`checked`), its modes are added as they are, moved out of it, and the
// media checks it made are not made again.
halt::Outcome<Monitors> add_items(::fdtd::Simulation& sim, Setup& setup, const ::fdfd::three::Permittivity& eps,
                                  const ::fdtd::Sampling& sampling, const ::fdtd::Gaussian& pulse,
                                  ItemModes* checked = nullptr);

}  // namespace job::fdtd
