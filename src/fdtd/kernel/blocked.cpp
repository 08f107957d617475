#include "fdtd/kernel/blocked.hpp"

namespace fdtd::kernel::blocked {

bool blockable(const fdfd::three::Grid3d& grid, const Stencil& e, const Stencil& h) {
    const std::array<std::int64_t, 3> strides{1, static_cast<std::int64_t>(grid.nx),
                                              static_cast<std::int64_t>(grid.nx * grid.ny)};
    for (const Stencil* s : {&e, &h}) {
        const std::int64_t sign = s->field == Field::H ? 1 : -1;
        for (std::size_t a = 1; a < 3; ++a) {
            const bool single = grid.count(fdfd::three::axis_of(a)) == 1;
            for (const Offset& o : s->offsets[a]) {
                if (!o) continue;
                if (*o == sign * strides[a]) continue;
                if (single && *o == 0) continue;
                return false;
            }
        }
    }
    return true;
}

}  // namespace fdtd::kernel::blocked
