// src/job/fdfd/task.hpp — the task record of an "fdfd" job: a layer stack and
// the layer whose plane is simulated, a window with its grid step and PMLs,
// the shapes, the waveguide ports and an optional wavelength sweep.
//
//     [task]
//     kind = "fdfd"
//     stack = "soi_220"
//     wavelength_um = 1.55
//     layer = "Si"
//     x_um = [-3, 3]
//     y_um = [-2, 2]
//     step_nm = 50
//     [[task.rect]]
//     layer = "Si"
//     center_um = [0, 0]
//     size_um = [8, 0.5]
//     [[task.port]]              # or: port = [[-1.5, "left", [-1, 1]], ...]
//     x_um = -1.5
//     side = "left"
//     [[task.port]]
//     x_um = 1.5
//     side = "right"
//     [task.sweep]               # optional
//     parameter = "wavelength"
//     from = 1.5
//     to = 1.6
//     points = 11
//
// The record is read by the one record decoder (run/record.hpp) from the
// resolved task table (job/params.hpp); `validate` checks it alone, without a
// stack or a grid. The device (device.hpp) checks the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "job/event.hpp"
#include "job/task.hpp"

namespace job::fdfd {

// The PML thickness in cells when the task gives none.
inline constexpr std::uint64_t default_pml_cells = 20;
// The most ports a task may have: every port is driven by a solve of its own
// at every wavelength and the S-matrix grows with the square of the count.
inline constexpr std::size_t max_ports = 1000;

// A `[[task.port]]` entry.
struct PortSpec {
    double x_um = 0;                // the port lies in the grid column holding x
    std::string side;               // "left" (enters towards +x) or "right"
    std::optional<Pair> y_um;       // the rows of its mode window; absent: the whole height
    static const decode::Record<PortSpec>& record();
};

// `[task.sweep]`: the vacuum wavelength from `from` to `to` (µm) in `points`
// points, ends included; `to` may be the smaller.
struct WavelengthSweep {
    std::string parameter;
    double from = 0;
    double to = 0;
    std::uint64_t points = 0;
    static const decode::Record<WavelengthSweep>& record();
};

struct FdfdTask : SceneSpec<Pair> {
    std::optional<std::string> polarization;
    std::optional<std::uint64_t> pml_cells;
    std::optional<double> field_um;
    std::vector<PortSpec> port;
    std::optional<WavelengthSweep> sweep;

    static const decode::Record<FdfdTask>& record();

    // The checks of the record alone, in this order: the windows, the step,
    // the cell counts, `field_um`, `pml_cells`, the port count, each port (its
    // keys, its window inside the task's, no earlier port in the same
    // place), then the sweep. Task errors, but the sweep's ends give the
    // wavelength's own error.
    error::Result<void> validate() const;

    // `pml_cells`, or 20.
    std::uint64_t pml() const { return pml_cells.value_or(default_pml_cells); }
    // The wavelengths of the job: the sweep's points, from + (i·(to − from))
    // / (points − 1), or `wavelength_um` alone.
    std::vector<double> wavelengths() const;
};

}  // namespace job::fdfd
