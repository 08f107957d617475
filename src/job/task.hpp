// src/job/task.hpp — the task records of structure and modes jobs and the
// shape items that every task record holds.
//
// Records are read from the resolved task table (params.hpp) by the one
// decoder (run/record.hpp); each lists its keys in record order, which is the
// order of the key list in the unknown-key message and of the missing-key
// checks. The decoders check kinds only; values are checked by the
// validation rules (rules.hpp) and by the drawing of the shapes (scene.hpp).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "run/record.hpp"
#include "job/event.hpp"
#include "stack/stack.hpp"

namespace job {

// Task records are read by the one record decoder.
namespace decode = run::record;

// A `[[task.rect]]` entry: the rectangle centre ± size/2 on a layer.
struct RectSpec {
    std::string layer;
    Pair center_um{};
    Pair size_um{};
    static const decode::Record<RectSpec>& record();
};
// A `[[task.circle]]` entry.
struct CircleSpec {
    std::string layer;
    Pair center_um{};
    double radius_um = 0;
    static const decode::Record<CircleSpec>& record();
};
// A `[[task.ring]]` entry: radii from radius − width/2 to radius + width/2.
struct RingSpec {
    std::string layer;
    Pair center_um{};
    double radius_um = 0;
    double width_um = 0;
    static const decode::Record<RingSpec>& record();
};

// A `[[task.polygon]]` entry: the polygon through the points, in order (the
// last joined to the first), on a layer.
struct PolygonSpec {
    std::string layer;
    std::vector<Pair> points_um;
    static const decode::Record<PolygonSpec>& record();
};

// The keys every task record holds, whatever its job kind: the kind, the
// layer stack (with the thicknesses of a preset that needs them), the
// wavelength, the layer the job looks at, its window along x and y, the grid
// step and the shapes drawn on the stack. `Window` is a pair where the window
// is required, an optional pair for the modes task, which needs only the
// window across its guide.
template <class Window>
struct SceneSpec {
    std::string kind;
    std::string stack;
    std::optional<double> core_nm;
    std::optional<double> bottom_oxide_um;
    std::optional<double> temperature_k;
    double wavelength_um = 0;
    std::string layer;
    Window x_um{};
    Window y_um{};
    double step_nm = 0;
    std::vector<RectSpec> rect;
    std::vector<CircleSpec> circle;
    std::vector<RingSpec> ring;
    std::vector<PolygonSpec> polygon;
};

// The key table entries of the `SceneSpec` keys of the task record T, in
// the runs in which every task record lists them, its own keys between:
// `kind` to `layer` first, then (after keys of its own) the window, the step,
// and the shapes.
template <class T>
struct SceneFields {
    using F = decode::Field<T>;
    static constexpr bool window_required = !decode::is_optional<decltype(T::x_um)>::value;

    static constexpr std::array<F, 7> head{
        decode::field<&T::kind, T>("kind", true),
        decode::field<&T::stack, T>("stack", true),
        decode::field<&T::core_nm, T>("core_nm", false),
        decode::field<&T::bottom_oxide_um, T>("bottom_oxide_um", false),
        decode::field<&T::temperature_k, T>("temperature_k", false),
        decode::field<&T::wavelength_um, T>("wavelength_um", true),
        decode::field<&T::layer, T>("layer", true),
    };
    static constexpr std::array<F, 2> window{
        decode::field<&T::x_um, T>("x_um", window_required),
        decode::field<&T::y_um, T>("y_um", window_required),
    };
    static constexpr std::array<F, 1> step{decode::field<&T::step_nm, T>("step_nm", true)};
    static constexpr std::array<F, 4> shapes{
        decode::field<&T::rect, T>("rect", false),
        decode::field<&T::circle, T>("circle", false),
        decode::field<&T::ring, T>("ring", false),
        decode::field<&T::polygon, T>("polygon", false),
    };
};

// What every task record takes besides its fields: `[task.parameters]`,
// evaluated and removed before the record is read.
inline constexpr std::string_view task_also[] = {"parameters"};

// A record's key table joined from its runs of entries, in the order given.
template <class T, std::size_t... N>
constexpr std::array<decode::Field<T>, (N + ...)> key_table(const std::array<decode::Field<T>, N>&... runs) {
    std::array<decode::Field<T>, (N + ...)> out{};
    auto at = out.begin();
    ((at = std::ranges::copy(runs, at).out), ...);
    return out;
}

// The task of a "structure" job: a layered structure, its shapes, and the
// windows of its scene and its two permittivity views.
struct StructureTask : SceneSpec<Pair> {
    std::optional<Pair> z_um;
    std::optional<double> side_y_um;

    static const decode::Record<StructureTask>& record();

    // The windows, the side view's cut, the step and the cell counts
    // (rules.cpp).
    error::Result<void> validate() const;
};

// `[task.sweep]` of a modes task.
struct SweepSpec {
    std::string parameter;
    double from = 0;
    double to = 0;
    std::uint64_t points = 0;
    std::optional<std::uint64_t> rect;
    static const decode::Record<SweepSpec>& record();
};

// The in-plane axis along which modes travel.
enum class Axis { X, Y };
// "x" or "y".
std::string_view letter(Axis a);

// The task of a "modes" job.
struct ModesTask : SceneSpec<std::optional<Pair>> {
    std::optional<std::string> propagation;
    std::optional<Pair> z_um;
    std::optional<double> cut_x_um;
    std::optional<double> cut_y_um;
    std::optional<std::uint64_t> modes;
    std::optional<double> modes_above;
    std::optional<SweepSpec> sweep;
    // Not a key: the names of the task's [task.parameters], ascending.
    std::vector<std::string> parameter_names;

    static const decode::Record<ModesTask>& record();

    // The propagation axis: y when absent; "unknown propagation" otherwise.
    error::Result<Axis> along() const;
    // The window across the guide: `x_um` along y, `y_um` along x.
    error::Result<Pair> across() const;
    // The plane's position along the propagation axis (0 when not given).
    error::Result<double> cut() const;
    // The sweep when it is one over the wavelength / over a parameter.
    const SweepSpec* wavelength_sweep() const;
    const SweepSpec* parameter_sweep() const;

    // The task rules (rules.cpp).
    error::Result<void> validate() const;
};

}  // namespace job
