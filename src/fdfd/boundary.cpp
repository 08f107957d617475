// src/fdfd/boundary.cpp — the check of one axis's ends.
#include "fdfd/boundary.hpp"

#include <cmath>

#include "text/text.hpp"

namespace fdfd {

error::Result<void> check_axis(const AxisBoundary& axis, std::size_t cells) {
    if (const auto* b = std::get_if<Bloch>(&axis)) {
        if (!std::isfinite(b->k)) return error::invalid("fdfd boundaries", "the Bloch wavenumber must be finite");
        return {};
    }
    const Pml& p = std::get<Pml>(axis);
    // low + high ≥ cells, written so that a huge count can't wrap.
    if (p.low >= cells || p.high >= cells - p.low)
        return error::invalid("fdfd boundaries",
                              text::fmt("PMLs of {} and {} cells leave nothing of {} cells", p.low, p.high, cells));
    return {};
}

}  // namespace fdfd
