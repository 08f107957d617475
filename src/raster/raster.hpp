// src/raster/raster.hpp — regular grids of permittivity values.
//
// A raster is nx·ny single-precision values, row-major (row j holds the nx
// values of the j-th centre along the second axis), over the requested
// extents [x0, x1] × [y0, y1] in µm. Views of a structure (stack/stack.hpp)
// fill them; the job layer writes them into its events log.
#pragma once

#include <cstddef>
#include <vector>

#include "error/error.hpp"
#include "json/value.hpp"

namespace raster {

// The largest number of cells along one side of a raster.
inline constexpr double max_cells_per_side = 10000;

struct Raster {
    std::vector<float> values;
    std::size_t nx = 0;
    std::size_t ny = 0;
    double x0 = 0, x1 = 0;
    double y0 = 0, y1 = 0;

    // The JSON form: {"nx":…,"ny":…,"x0":…,"x1":…,"y0":…,"y1":…,"values":[…]}
    // with each value in the shortest form that reads back to the same float
    // (non-finite values as null).
    json::Value to_json() const;
    bool operator==(const Raster&) const = default;
};

// The cell centres dividing [lo, hi] into max(round((hi − lo)/step), 1)
// equal cells (halves rounded away from zero): lo + (i + ½)·(hi − lo)/count.
// Refuses an empty or non-finite range, a step that is not positive and
// finite, and more than 10000 cells (InvalidValue "raster").
error::Result<std::vector<double>> centres(double lo, double hi, double step);

}  // namespace raster
