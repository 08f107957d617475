// src/facade/conformance/samples.hpp — the fixed inputs of the conformance
// cases that are too large to write inline: a modes job, an FDFD job, a
// Mach-Zehnder circuit description and a sampled strip cross-section.
//
// Each call builds the values afresh and returns the same values every time;
// nothing is read and nothing can fail. The documents are JSON values whose
// doubles stay doubles (40.0) and whose only integers are "timeout_minutes"
// and "modes"; rendered with members in byte order of their names they are
// 252, 324 and 515 bytes long.
#pragma once

#include <vector>

#include "json/value.hpp"

namespace facade::conformance {

// A 0.5 µm wide, 10 µm long strip of the "Si" layer of "soi_220" along x,
// one mode at 1.55 µm in the window y ∈ [-1, 1] µm at a 40 nm step.
json::Value modes_job();

// The same kind of strip across a 6 µm × 4 µm window, TE, 50 nm cells, two
// ports 1.5 µm either side of its centre.
json::Value fdfd_job();

// A Mach-Zehnder interferometer: two 50 % couplers and waveguide arms of 150
// and 100 µm.
json::Value mzi();

// A strip cross-section: node positions (µm) along x and y and one relative
// permittivity per cell, row by row along y.
struct Strip {
    std::vector<double> x_um;                  // 21 nodes, i × 0.05
    std::vector<double> y_um;                  // 16 nodes, j × 0.055
    std::vector<std::vector<double>> rows;     // 15 rows of 20 cells
};
Strip strip();

}  // namespace facade::conformance
