// src/job/task.hpp — the task records of structure and modes jobs and the
// shape items that every task record holds.
//
// Records are read from the resolved task table (params.hpp) by the one
// decoder (run/record.hpp); each lists its keys in record order, which is the
// order of the key list in the unknown-key message and of the missing-key
// checks. The decoders check kinds only; values are checked by the
// validation rules (rules.hpp) and by the drawing of the shapes (scene.hpp).
#pragma once

#include <array>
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

// The task of a "structure" job: a layered structure, its shapes, and the
// windows of its scene and its two permittivity views.
struct StructureTask {
    std::string kind;
    std::string stack;
    std::optional<double> core_nm;
    std::optional<double> bottom_oxide_um;
    double wavelength_um = 0;
    std::string layer;
    Pair x_um{};
    Pair y_um{};
    std::optional<Pair> z_um;
    std::optional<double> side_y_um;
    double step_nm = 0;
    std::vector<RectSpec> rect;
    std::vector<CircleSpec> circle;
    std::vector<RingSpec> ring;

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
struct ModesTask {
    std::string kind;
    std::string stack;
    std::optional<double> core_nm;
    std::optional<double> bottom_oxide_um;
    double wavelength_um = 0;
    std::string layer;
    std::optional<std::string> propagation;
    std::optional<Pair> x_um;
    std::optional<Pair> y_um;
    std::optional<Pair> z_um;
    std::optional<double> cut_x_um;
    std::optional<double> cut_y_um;
    double step_nm = 0;
    std::optional<std::uint64_t> modes;
    std::optional<double> modes_above;
    std::vector<RectSpec> rect;
    std::vector<CircleSpec> circle;
    std::vector<RingSpec> ring;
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
