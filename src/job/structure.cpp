// src/job/structure.cpp — the structure job and its dry run.
#include "job/structure.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "checked/memory.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "job/params.hpp"
#include "job/rules.hpp"
#include "job/scene.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace job {
namespace {

error::Result<void> check_wavelength(double w) {
    if (w > 0 && std::isfinite(w)) return {};
    return error::invalid("wavelength", text::fmt("must be positive and finite, got {} um", w));
}

// Gives the pages of `bytes` at `data` (a line of GBs, a view's values of
// hundreds of MB) back to the system a piece at a time, asking `until`
// between pieces, before the buffer is freed (freeing it at once is the
// kernel's work on all its pages, which no stop can cut short): false once
// it answered true, and then the rest is the caller's to hand to the
// release. The buffer is not read after this.
bool give_back_until(const void* data, std::size_t bytes, const halt::Ask& until) {
    constexpr std::size_t kPiece = std::size_t{64} << 20;
    if (!until || bytes < 2 * kPiece) return true;
    const reclaim::PagePieces pieces(data, bytes, kPiece);
    for (std::size_t i = 0; i < pieces.count(); ++i) {
        if (i > 0 && until()) return false;
        pieces.give_back(i);
    }
    return true;
}

void release_pages_until(std::string& line, const halt::Ask& until) {
    if (!give_back_until(line.data(), line.capacity(), until))
        reclaim::release_later([&]() noexcept { return std::move(line); });
}

// Frees a recorded scene's shapes (an outline each: a GB for half a
// million rings) from the back, asking `until` once per kShapesPerPoll;
// once stopped, the rest goes to the release.
void release_shapes_until(std::vector<SceneShape>& shapes, const halt::Ask& until) {
    halt::LocalMeter freed(until, static_cast<double>(kShapesPerPoll));
    while (until && !shapes.empty()) {
        if (freed.add(1)) {
            reclaim::release_later([&]() noexcept { return std::move(shapes); });
            return;
        }
        shapes.pop_back();
    }
}

// The cells along a window at a step: as the views lay them out
// (raster::centres), at least one.
std::uint64_t cells_along(const Pair& window, double step_um) {
    const double q = std::round((window[1] - window[0]) / step_um);
    return q >= 1 ? checked::saturating_u64(q) : 1;
}

}  // namespace

error::Result<void> check_view_memory(const StructureTask& task, const Pair& z) {
    // Per cell of a view: its value (4 bytes) and the room its line is
    // written in (16), then, once recorded, the line as it is read back and
    // its copy with sorted members that the caller receives (about 10 bytes
    // a value each); the views are made one after the other.
    constexpr std::uint64_t kBytesPerCell = 32;
    const double step = task.step_nm / 1000;
    const std::uint64_t nx = cells_along(task.x_um, step), ny = cells_along(task.y_um, step);
    const std::uint64_t nz = cells_along(z, step);
    const auto cells = checked::add<std::uint64_t>(checked::mul<std::uint64_t>(nx, ny).value_or(UINT64_MAX),
                                                   checked::mul<std::uint64_t>(nx, nz).value_or(UINT64_MAX));
    const std::uint64_t need =
        checked::mul<std::uint64_t>(cells.value_or(UINT64_MAX), kBytesPerCell).value_or(UINT64_MAX);
    const checked::MemoryRoom room = checked::memory_room();
    if (checked::room_for(need, room.bytes)) return {};
    return error::invalid("job", text::fmt("it needs more memory than this machine can give: its views of {} x {} "
                                           "and {} x {} cells need about {}, more than {}: take a larger step_nm or a "
                                           "smaller window",
                                           nx, ny, nx, nz, text::bytes_or_more(need),
                                           checked::room_words(room, text::bytes(room.bytes))));
}

halt::Outcome<void> record_until(run::Run& run, Event&& event, const halt::Ask& until) {
    std::string line;
    line.reserve(128);
    auto recorded = event.write_json_until(line, until);
    if (recorded) recorded = run.record_line_until(line, until);
    if (recorded.stopped()) {
        // Stopped: the scene and its line (hundreds of MB) are released
        // after the caller has its answer.
        reclaim::release_later([&] { return std::move(line); });
        reclaim::release_later([&] { return std::move(event); });
    }
    // Recorded: a stop while the line's pages go is seen by the caller's
    // next question.
    if (recorded) {
        release_pages_until(line, until);
        if (Scene* scene = event.as<Scene>()) release_shapes_until(scene->shapes, until);
        if (const Permittivity* view = event.as<Permittivity>();
            view != nullptr && !give_back_until(view->raster.values.data(),
                                                view->raster.values.capacity() * sizeof(float), until))
            reclaim::release_later([&] { return std::move(event); });
    }
    return recorded;
}

ReleaseDrawn::~ReleaseDrawn() {
    reclaim::release_later([&] { return std::move(drawn); });
    reclaim::release_later([&] { return std::move(task); });
}

halt::Outcome<stack::Structure> drawn_until(const run::Job& job, StructureTask& task, const halt::Ask& until) {
    TAV_TRY(st, named_stack(task.stack, task.core_nm, task.bottom_oxide_um, task.temperature_k));
    auto drawn = draw_until(std::move(*st), task.rect, task.circle, task.ring, task.polygon, until);
    if (drawn.failed()) return std::move(drawn).passed();
    if (drawn && !(params::asks_stop(job) && until())) return drawn;
    if (drawn) reclaim::release_later([&] { return std::move(*drawn); });
    reclaim::release_later([&] { return std::move(task); });
    return halt::stopped;
}

halt::Outcome<Scene> structure_scene(const StructureTask& task, const stack::Structure& structure,
                                     const halt::Ask& until) {
    TAV_TRY(z, window_z(task.z_um, task.layer, structure, task.step_nm));
    TAV_TRY_VOID(check_wavelength(task.wavelength_um));
    return scene_until(structure, task.x_um, task.y_um, *z, task.wavelength_um, until);
}

namespace {

// The structure job until its stop: every phase's stop ends it, passing.
// The task is read and drawn, and the dry run's checks of the materials
// and the memory made, asking only whether a stop was requested: a job
// they refuse is refused whatever its deadline.
halt::Outcome<void> structure_until(const run::Job& job, run::Run& run, const run::Stop& stop,
                                    const halt::Ask& until) {
    const halt::Ask checking = [&stop] { return stop.requested(); };
    TAV_TRY(task, params::task_until<StructureTask>(job, checking));
    const StructureTask& t = *task;
    TAV_TRY_VOID(t.validate());
    TAV_TRY(built, drawn_until(job, *task, checking));
    const stack::Structure& s = *built;
    const ReleaseDrawn release{*task, *built};
    TAV_TRY_VOID(check_wavelength(t.wavelength_um));
    {
        TAV_TRY(z, window_z(t.z_um, t.layer, s, t.step_nm));
        // A layer the stack lacks is the top view's refusal, after the scene.
        const double w[] = {t.wavelength_um};
        if (s.stack().layer(t.layer)) TAV_TRY_VOID(check_materials(s.stack(), w));
        TAV_TRY_VOID(check_view_memory(t, *z));
    }

    auto sc = structure_scene(t, s, until);
    if (!sc && until()) return halt::stopped;  // the stop's doing
    if (!sc) return std::move(sc).passed();
    TAV_TRY_VOID(record_until(run, Event(std::move(*sc)), until));

    const double step = t.step_nm / 1000;
    {
        TAV_TRY(top, s.top_view_until(t.layer, t.x_um[0], t.x_um[1], t.y_um[0], t.y_um[1], step, t.wavelength_um,
                                      until));
        Permittivity e{text::fmt("top view of layer {}", t.layer), {"x", "y"}, t.wavelength_um, std::move(*top)};
        TAV_TRY_VOID(record_until(run, Event(std::move(e)), until));
    }  // the top view's raster is freed before the side view is made

    if (stop.reason()) return halt::stopped;

    TAV_TRY(z, window_z(t.z_um, t.layer, s, t.step_nm));
    const double y = t.side_y_um.value_or(0.0);
    TAV_TRY(side, s.side_view_until(y, t.x_um[0], t.x_um[1], (*z)[0], (*z)[1], step, t.wavelength_um, until));
    Permittivity e{text::fmt("side view at y = {} um", y), {"x", "z"}, t.wavelength_um, std::move(*side)};
    TAV_TRY_VOID(record_until(run, Event(std::move(e)), until));
    return {};
}

// The dry run until its stop.
halt::Outcome<void> check_structure_until(const run::Job& job, const halt::Ask& until) {
    TAV_TRY(read, params::task_until<StructureTask>(job, until));
    const StructureTask& task = *read;
    TAV_TRY_VOID(task.validate());
    TAV_TRY(drawn, drawn_until(job, *read, until));
    const stack::Structure& s = *drawn;
    const ReleaseDrawn release{*read, *drawn};
    TAV_TRY(z, window_z(task.z_um, task.layer, s, task.step_nm));
    if (!s.stack().layer(task.layer))
        return error::fail(task_error(s.stack().no_layer(task.layer)));
    const double w[] = {task.wavelength_um};
    TAV_TRY_VOID(check_materials(s.stack(), w));
    return check_view_memory(task, *z);
}

// A stopped job passes.
error::Result<void> passed_when_stopped(halt::Outcome<void>&& outcome) {
    if (outcome.failed()) return halt::failure_of(std::move(outcome));
    return {};
}

}  // namespace

error::Result<void> structure(const run::Job& job, run::Run& run, const run::Stop& stop) {
    // A task of many shapes is long to read and draw, a scene of many shapes
    // and a view of many cells are long work of their own: the stop is
    // asked between the first phases and while the others are made and
    // written, and an event cut short is not recorded. Small ones are made
    // whole, and the stop is asked between the views.
    const halt::Ask until = stop.ask();
    return passed_when_stopped(structure_until(job, run, stop, until));
}

error::Result<void> check_structure(const run::Job& job, const halt::Ask& until) {
    return passed_when_stopped(check_structure_until(job, until));
}

}  // namespace job
