// src/job/views.hpp — the plane of a modes job and what is built on it: the
// shapes re-expressed so that the modes travel along y, the permittivity
// cross-section handed to the full-vector mode solver, and a solved mode's
// intensity and dominant transverse electric component as rasters.
//
// Frame coordinates: modes along y keep job coordinates; for modes along x
// a job point (x, y) becomes (y, −x), so the frame's x is the across axis
// and the plane is always one of constant frame y (the cut along y, −cut
// along x).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "job/task.hpp"
#include "mode/fields.hpp"
#include "mode/vector/section.hpp"
#include "raster/raster.hpp"
#include "stack/stack.hpp"

namespace job {

// The task's shapes in frame coordinates and the plane's frame y.
struct Frame {
    std::vector<RectSpec> rect;
    std::vector<CircleSpec> circle;
    std::vector<RingSpec> ring;
    std::vector<PolygonSpec> polygon;
    double plane_y = 0;

    static Frame make(Axis axis, double cut, std::span<const RectSpec> rects, std::span<const CircleSpec> circles,
                      std::span<const RingSpec> rings, std::span<const PolygonSpec> polygons = {});
};

// The nodes across and in height of `cross_section` below, without its
// cells (the dry run sizes the solve from them).
error::Result<std::pair<std::vector<double>, std::vector<double>>> cross_section_nodes(
    const stack::Structure& structure, std::span<const RectSpec> rects, std::span<const CircleSpec> circles,
    std::span<const RingSpec> rings, std::span<const PolygonSpec> polygons, double plane_y, double lo, double hi,
    double zlo, double zhi, double step);

// The cross-section at the plane (frame coordinates) over [lo, hi] across and
// [zlo, zhi] in height: nodes of about `step` through every shape edge the
// plane meets and every layer interface, each cell holding the permittivity
// at λ of the material at its centre. Errors: the wavelength or a material's
// range (the material check), and the section's own refusals.
error::Result<mode::vector::CrossSection> cross_section(const stack::Structure& structure,
                                                        std::span<const RectSpec> rects,
                                                        std::span<const CircleSpec> circles,
                                                        std::span<const RingSpec> rings,
                                                        std::span<const PolygonSpec> polygons, double plane_y, double lo,
                                                        double hi, double zlo, double zhi, double step,
                                                        double wavelength_um);

// The same without polygons.
inline error::Result<mode::vector::CrossSection> cross_section(const stack::Structure& structure,
                                                               std::span<const RectSpec> rects,
                                                               std::span<const CircleSpec> circles,
                                                               std::span<const RingSpec> rings, double plane_y,
                                                               double lo, double hi, double zlo, double zhi,
                                                               double step, double wavelength_um) {
    return cross_section(structure, rects, circles, rings, {}, plane_y, lo, hi, zlo, zhi, step, wavelength_um);
}

// |Ex|² + |Ey|² + |Ez|² sampled over the window on a raster of about `step`,
// normalised so that the brightest sample is 1.
raster::Raster intensity(const mode::fields::Fields& fields, const mode::vector::CrossSection& section, double lo,
                         double hi, double zlo, double zhi, double step);

// The transverse E component carrying more power ("E" + the across letter,
// or "Ez" for the height component), turned so that its strongest cell is
// real and positive, its real part sampled as `intensity` samples and
// normalised to [−1, 1].
std::pair<std::string, raster::Raster> signed_field(const mode::fields::Fields& fields,
                                                    const mode::vector::CrossSection& section, double lo, double hi,
                                                    double zlo, double zhi, double step,
                                                    std::string_view across_letter);

// Every value rounded to three decimals in single precision (halves away from
// zero), a negative zero written as 0.
void round3(raster::Raster& raster);

}  // namespace job
