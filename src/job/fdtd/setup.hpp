// src/job/fdtd/setup.hpp — the validated set-up of an "fdtd" task: windows,
// grid, boundaries, time step, pulse, stop rule, view, and the planned
// sources and monitors in grid indices.
//
// `Setup::make` checks the task in a fixed order and returns the first
// fault; it touches no engine. The dry run (`check`) adds to it what the
// run refuses before its first step. The placement operations turn the item entries' µm values into grid indices.
// Units: µm, c = 1, frequencies in c/µm, times in µm/c.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error/error.hpp"
#include "fdfd/ports.hpp"
#include "fdfd/three/grid.hpp"
#include "fdtd/boundaries.hpp"
#include "fdtd/field.hpp"
#include "fdtd/waveform.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "job/fdtd/task.hpp"
#include "run/job.hpp"
#include "stack/stack.hpp"

namespace job::fdtd {

using Axis = ::fdfd::three::Axis;
using Cell = ::fdfd::three::Cell;
using Grid = ::fdfd::three::Grid3d;
using Direction = ::fdfd::ports::Direction;
using Field = ::fdtd::Field;
using Range = std::array<std::size_t, 2>;  // cells [a, b)

// The largest grid an fdtd job may have, in cells.
inline constexpr double max_grid_cells = 2e7;
// The most steps a run may need to reach its stop rule's time: a thousand
// times the 1e6 or so that a decay run's default 2000 um/c takes at a step
// of 2 nm. A run that needs more has a time step too small for its grid (a
// courant near 0) or a time too long to be stepped.
inline constexpr double max_steps = 1e9;
// At most this many frames per run.
inline constexpr std::uint64_t max_frames = 500;

// The quantity the frames show: a component, or |F|² of a field.
struct Shown {
    Field field = Field::E;
    std::optional<Axis> component;  // none: the intensity

    // "Ex" … "Hz", "|E|^2", "|H|^2"; none for another text.
    static std::optional<Shown> parse(std::string_view text);
    std::string name() const;
};

// "x", "y" or "z".
constexpr std::string_view axis_letter(Axis a) { return a == Axis::X ? "x" : a == Axis::Y ? "y" : "z"; }
// (field, axis) of "Ex" … "Hz", or none.
std::optional<std::pair<Field, Axis>> component(std::string_view text);
std::string component_name(Field field, Axis axis);
// In 2-D a TE job's components are Ex, Ey, Hz and a TM job's Ez, Hx, Hy.
error::Result<void> in_polarization(bool three_d, bool te, Field field, Axis axis, std::string_view label);
// The label that begins the messages about the j-th (0-based) monitor entry:
// "monitor 2 (mode)", followed by the name the entry gives when it gives one
// ("monitor 2 (mode) \"out\"").
std::string monitor_label(std::size_t j, const ItemSpec& item);
// None or "+": Forward; "-": Backward.
error::Result<Direction> direction_of(const std::optional<std::string>& text, std::string_view label);

// Source plans.
struct ModeSource {
    std::array<Range, 2> window{};  // across the normal, in the cyclic order
    std::size_t node = 0;
    Axis normal = Axis::X;
    Direction direction = Direction::Forward;
    bool te = true;
};
struct DipoleSource {
    Field field = Field::E;
    Axis component = Axis::Z;
    std::array<double, 3> position{};
    std::complex<double> amplitude{1, 0};
};
struct PlaneWaveSource {
    std::array<std::size_t, 3> low{};
    std::array<std::size_t, 3> high{};
    std::array<int, 3> direction{};
    std::array<double, 3> polarization{};
    double eps = 1;
};
struct BeamSource {
    Axis axis = Axis::X;
    std::size_t plane = 0;
    Direction direction = Direction::Forward;
    std::array<double, 2> centre{};
    double waist = 0;
    double focus = 0;
    Axis tilt = Axis::Y;
    double angle = 0;
    bool parallel = false;  // p (E in the plane of incidence) or s
    double eps = 1;
    double power = 0;       // carried across the plane at amplitude 1, set by the run
};
using SourcePlan = std::variant<ModeSource, DipoleSource, PlaneWaveSource, BeamSource>;
// What a source plan asks of the run, each answered by every kind of plan:
// whether it can drive the complex fields of a Bloch wavenumber (a dipole
// only), whether it enters through the medium at its plane (all but a
// dipole) and whether it needs a guide's modes (a mode source).
bool drives_complex_fields(const SourcePlan& plan);
bool enters_through_medium(const SourcePlan& plan);
bool needs_modes(const SourcePlan& plan);

// A flux plane: normal, half-plane index, and for each of the two axes
// across the normal (cyclic order) a range of half-plane indices or none
// (the whole axis).
struct FluxPlane {
    Axis normal = Axis::X;
    std::size_t index = 0;
    std::array<std::optional<Range>, 2> range{};
};

// Monitor plans.
struct ModeMonitor {
    std::string name;
    std::size_t node = 0;
    std::array<Range, 2> window{};
    bool te = true;
    Axis normal = Axis::X;
};
struct FluxMonitor {
    FluxPlane plane;
    std::string name;
};
struct FluxBoxMonitor {
    std::string name;
    std::vector<std::pair<FluxPlane, double>> planes;  // sign −1 low face, +1 high face
};
struct FieldMonitor {
    std::vector<double> wavelengths;
};
struct ResonanceMonitor {
    std::string name;
    std::vector<double> position;
    Cell cell{};
    Field field = Field::H;
    Axis component = Axis::Z;
};
using MonitorPlan = std::variant<ModeMonitor, FluxMonitor, FluxBoxMonitor, FieldMonitor, ResonanceMonitor>;
// The name of a monitor plan (none for a field monitor).
std::optional<std::string> name_of(const MonitorPlan& plan);
// Whether a monitor plan needs a guide's modes (a mode monitor), answered by
// every kind of plan.
bool needs_modes(const MonitorPlan& plan);

// When the stepping ends.
struct StopDecay {
    double fraction = 1e-8;
    double limit_um = 2000;
};
struct StopTime {
    double time_um = 0;
};
using StopRule = std::variant<StopDecay, StopTime>;
error::Result<StopRule> stop_of(const StopSpec& spec);

struct Setup {
    FdtdTask task;
    stack::Structure structure;
    bool three_d = false;
    bool te = true;
    Pair layer_z{};
    Grid grid;
    ::fdtd::Boundaries boundaries;
    double courant = 0.9;
    double frequency = 0;
    double bandwidth = 0;
    std::vector<double> wavelengths;
    StopRule stop;
    Shown shown;
    std::size_t view_plane = 0;
    double view_z = 0;
    std::optional<double> view_every_um;
    std::array<std::size_t, 2> margins{};
    std::vector<SourcePlan> sources;
    std::vector<MonitorPlan> monitors;

    // Validates the job's "fdtd" task into a set-up; the first fault in the
    // fixed order of the checks.
    static error::Result<Setup> make(const run::Job& job);
    // The same, asking `until` as the task is read and its shapes drawn
    // (see params::task_until and draw_until): stopped once it has answered
    // true, what was made then released once the caller has its answer.
    static halt::Outcome<Setup> make_until(const run::Job& job, const halt::Ask& until);

    // The time step of the grid and boundaries at this Courant number.
    double dt() const;
    // The pulse of every source: a Gaussian at `frequency`, half-power
    // width `bandwidth`, delayed by six widths.
    ::fdtd::Gaussian waveform() const;
    // The pulse's end: delay + 6 widths.
    double pulse_end() const;

    // Placement on the grid (each failure a task error starting with `label`).
    error::Result<std::size_t> node(Axis axis, double u, std::string_view label) const;
    error::Result<Range> cells(Axis axis, const std::optional<Pair>& window, std::string_view label) const;
    error::Result<std::array<Range, 2>> window(const ItemSpec& item, Axis normal, std::string_view label) const;
    error::Result<std::array<double, 3>> position(const std::optional<std::vector<double>>& p,
                                                  std::string_view label) const;
    error::Result<Axis> normal(const ItemSpec& item, std::string_view label, bool allow_z) const;
    error::Result<bool> polarization(const ItemSpec& item, std::string_view label) const;
    error::Result<std::size_t> half_plane(Axis axis, double u, std::string_view label) const;
    error::Result<std::size_t> clear_plane(Axis axis, double u, std::string_view label) const;
    // A dipole of this component at p lies within its component's nodes.
    error::Result<void> within_nodes(Field field, Axis component, const std::array<double, 3>& p,
                                     std::string_view label) const;
    // A point's coordinate u along an axis lies in the window clear of the
    // axis's CPMLs (both ends included): a source or probe inside a CPML
    // drives or sees a field the layer absorbs.
    error::Result<void> clear_of_cpml(Axis axis, double u, std::string_view label) const;
    Cell cell_of(const std::array<double, 3>& p) const;
    // The span of x (0) or y (1) clear of the margins, µm.
    Pair inner(std::size_t axis) const;
    // The CPML cells at the low and high end of an axis (0 and 0 when periodic).
    std::array<std::size_t, 2> pml(Axis axis) const;

    error::Result<SourcePlan> source(std::size_t i) const;
    error::Result<MonitorPlan> monitor(std::size_t j) const;

    // The cells the decay test watches, and the components summed there.
    std::vector<Cell> probe_points() const;
    static std::vector<std::pair<Field, Axis>> probe_components(bool three_d, bool te);
};

// The grid of a task: cells filling each window exactly; in 2-D one z cell
// of the step's height centred on the layer's middle.
Grid grid_of(const FdtdTask& task, bool three_d, const Pair& layer_z, const Pair& z_window);
error::Result<::fdtd::Boundaries> boundaries_of(const FdtdTask& task, bool three_d, std::uint64_t pml_cells,
                                                const Grid& grid);
// The engine's time step for this grid, bit for bit.
double time_step(const Grid& grid, const ::fdtd::Boundaries& boundaries, double courant);

// The dry run: the set-up, then what the run refuses before its first step
// without building the simulation: the memory estimate, the stack (layer
// limit, lossless materials in 3-D), the media where beams and plane waves
// enter, and the port modes of mode sources and monitors, solved as the run
// solves them. The port-mode solves and the sampling of beams' and plane
// waves' surfaces ask `until` (none: never); once it answers true the
// check ends, passing. `notes`, when given, gets the measure of each
// "solve_error" the run would record before its steps (a mode source's or
// monitor's window that clips its mode), with its share.
error::Result<void> check(const run::Job& job, const halt::Ask& until = {}, std::vector<std::string>* notes = nullptr);

}  // namespace job::fdtd
