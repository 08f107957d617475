// src/job/fdtd/task.hpp — the task record of an "fdtd" job, its sub-tables
// and its source and monitor entries.
//
// Read by the one record decoder (run/record.hpp) from the resolved task
// table; the readers check kinds only, the set-up (setup.hpp) checks values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "job/task.hpp"

namespace job::fdtd {

using Triple = std::array<double, 3>;

// `[task.boundaries]`: "cpml", "wall" or "periodic" per axis, and the Bloch
// wavenumbers.
struct BoundarySpec {
    std::optional<std::string> x, y, z;
    std::optional<Triple> bloch;
    static const decode::Record<BoundarySpec>& record();
};

// `[task.spectrum]`: `points` wavelengths from `from_um` to `to_um`.
struct SpectrumSpec {
    double from_um = 0;
    double to_um = 0;
    std::uint64_t points = 0;
    static const decode::Record<SpectrumSpec>& record();
};

// `[task.stop]`.
struct StopSpec {
    std::optional<std::string> until;
    std::optional<double> fraction;
    std::optional<double> time_um;
    std::optional<double> limit_um;
    static const decode::Record<StopSpec>& record();
};

// `[task.view]`: the field frames.
struct ViewSpec {
    std::optional<std::string> field;
    std::optional<double> z_um;
    std::optional<double> every_um;
    static const decode::Record<ViewSpec>& record();
};

// A `[[task.source]]` or `[[task.monitor]]` entry: every key any type takes.
struct ItemSpec {
    std::string type;
    std::optional<std::string> name;
    std::optional<std::string> normal;
    std::optional<double> at_um;
    std::optional<std::string> direction;
    std::optional<Pair> x_um;
    std::optional<Pair> y_um;
    std::optional<Pair> z_um;
    std::optional<std::vector<double>> position_um;
    std::optional<std::string> component;
    std::optional<std::string> polarization;
    std::optional<std::vector<double>> center_um;
    std::optional<double> waist_um;
    std::optional<double> focus_um;
    std::optional<double> angle_deg;
    std::optional<std::vector<double>> wavelengths_um;

    static const decode::Record<ItemSpec>& record();

    // The keys the entry gives, `type` aside, in record order.
    std::vector<std::string_view> given() const;
    // Refuses the first given key that is not in `takes`:
    // "source 1 (dipole): a dipole doesn't take name (it takes position_um, component)".
    error::Result<void> only(std::string_view label, std::span<const std::string_view> takes) const;
    // The window along axis 0, 1, 2 (x, y, z).
    const std::optional<Pair>& window(std::size_t axis) const { return axis == 0 ? x_um : axis == 1 ? y_um : z_um; }
};

// The task of an "fdtd" job.
struct FdtdTask : SceneSpec<Pair> {
    std::optional<std::uint8_t> dimensions;
    std::optional<std::string> polarization;
    std::optional<std::string> dispersion;
    std::optional<Pair> z_um;
    std::optional<double> courant;
    std::optional<std::uint64_t> pml_cells;
    std::optional<BoundarySpec> boundaries;
    std::optional<SpectrumSpec> spectrum;
    std::vector<ItemSpec> source;
    std::vector<ItemSpec> monitor;
    std::optional<StopSpec> stop;
    std::optional<ViewSpec> view;

    static const decode::Record<FdtdTask>& record();
};

}  // namespace job::fdtd
