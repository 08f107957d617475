// src/raster/raster.cpp — cell centres and the JSON form of a raster.
#include "raster/raster.hpp"

#include <cmath>
#include <new>

#include "text/text.hpp"

namespace raster {

error::Result<std::vector<double>> centres(double lo, double hi, double step) {
    if (!(std::isfinite(lo) && std::isfinite(hi) && lo < hi))
        return error::invalid("raster", text::fmt("the range {} to {} um is empty", lo, hi));
    if (!(step > 0 && std::isfinite(step)))
        return error::invalid("raster", text::fmt("the step must be positive, got {} um", step));
    // Counted in floating point first: a tiny step must not overflow an
    // integer conversion before the limit is checked.
    const double count = std::fmax(std::round((hi - lo) / step), 1.0);
    if (count > max_cells_per_side)
        return error::invalid("raster", text::fmt("{} cells along one side is more than 10000", count));
    const auto n = static_cast<std::size_t>(count);
    const double w = (hi - lo) / count;
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = lo + (static_cast<double>(i) + 0.5) * w;
    return out;
}

json::Value Raster::to_json() const {
    json::Object o;
    o.reserve(7);
    o.push_back("nx", nx);
    o.push_back("ny", ny);
    o.push_back("x0", x0);
    o.push_back("x1", x1);
    o.push_back("y0", y0);
    o.push_back("y1", y1);
    json::Array a;
    a.reserve(values.size());
    for (float v : values) a.emplace_back(v);
    o.push_back("values", std::move(a));
    return json::Value(std::move(o));
}

}  // namespace raster
