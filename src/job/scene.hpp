// src/job/scene.hpp — stack presets, drawing the task's shapes, the z
// window of a job and the "scene" event that every job kind records first.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <functional>
#include <vector>

#include "error/error.hpp"
#include "geometry/shape.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "job/event.hpp"
#include "job/task.hpp"
#include "stack/stack.hpp"

namespace job {

// "soi_220" (sizes ignored), "soi" or "nitride" (both sizes needed: the core
// in nm, the bottom oxide in µm); the presets' own thickness errors pass
// through. With a temperature (K) every material of the stack is its
// catalogue entry's default model at that temperature; without one, the
// room-temperature presets.
error::Result<stack::LayerStack> named_stack(std::string_view name, const std::optional<double>& core_nm,
                                             const std::optional<double>& bottom_oxide_um,
                                             const std::optional<double>& temperature_k = std::nullopt);
// The stack with the rectangles, then the circles, then the rings drawn on
// their layers; the first item refused ends the drawing.
error::Result<stack::Structure> draw(stack::LayerStack stack, std::span<const RectSpec> rects,
                                     std::span<const CircleSpec> circles, std::span<const RingSpec> rings);
// The same, asking `until` (when set) once per `kShapesPerPoll` shapes:
// stopped once it has answered true, the shapes drawn so far released once
// the caller has its answer (freeing many shapes is work of its own).
halt::Outcome<stack::Structure> draw_until(stack::LayerStack stack, std::span<const RectSpec> rects,
                                           std::span<const CircleSpec> circles, std::span<const RingSpec> rings,
                                           const halt::Ask& until);
// The same with the polygons drawn last (`polygon_of`), their vertices
// counting towards the polls as shapes do.
halt::Outcome<stack::Structure> draw_until(stack::LayerStack stack, std::span<const RectSpec> rects,
                                           std::span<const CircleSpec> circles, std::span<const RingSpec> rings,
                                           std::span<const PolygonSpec> polygons, const halt::Ask& until);
// The polygon of the `position`-th (from 1) polygon entry, holding its edges
// (`geometry::Polygon::with_edges`): repeated neighbouring points (the last
// one equal to the first included) are dropped; it is refused, with the
// entry's position, the first vertex at fault and the way out, when a point
// isn't finite, when fewer than three distinct points are left, when the
// outline crosses itself or encloses no area. `meter` (when given) counts
// the work of the crossing test; once it has stopped the answer means
// nothing.
error::Result<geometry::Polygon> polygon_of(const PolygonSpec& spec, std::size_t position,
                                            halt::LocalMeter* meter = nullptr);
// `z_um` when given, else the named layer widened by 1 µm below and above
// (its cells checked at the step).
error::Result<Pair> window_z(const std::optional<Pair>& z_um, std::string_view layer,
                             const stack::Structure& structure, double step_nm);
// A circle of radius r about the centre as 64 points from angle 0, turning
// counter-clockwise for sense +1 and clockwise for −1.
std::vector<Pair> polygon64(double radius, Pair centre, int sense);
// A drawn shape as points: a rectangle's 4 corners, a circle's 64 points, a
// ring's closed outer and inner loops (130 points), a polygon's vertices
// (counter-clockwise).
std::vector<Pair> outline(const geometry::Shape& shape);
// The shape records of every drawn shape, layer by layer bottom-up.
// `until`, when set, is asked once per `kShapesPerPoll` shapes; once it has
// answered true the records made so far are returned.
std::vector<SceneShape> scene_shapes(const stack::Structure& structure, const halt::Ask& until = {});
inline constexpr std::size_t kShapesPerPoll = 1024;
// The "scene" event: windows and wavelength as given, the media at the
// wavelength, the layers and the shapes.
error::Result<Scene> scene(const stack::Structure& structure, const Pair& x_um, const Pair& y_um, const Pair& z_um,
                           double wavelength_um);
// The same, asking `until` as the shapes are recorded: stopped when it has
// cut them short.
halt::Outcome<Scene> scene_until(const stack::Structure& structure, const Pair& x_um, const Pair& y_um,
                                 const Pair& z_um, double wavelength_um, const halt::Ask& until);

}  // namespace job
