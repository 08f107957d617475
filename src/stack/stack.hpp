// src/stack/stack.hpp — planar layer stacks and the structures drawn in them.
//
// A layer stack is a substrate below z = 0, named layers of given thickness
// stacked upward from z = 0 (each with a core material, which fills the
// shapes drawn in it, and a background material for the rest), and a cover
// above the last layer. A structure is a stack plus the shapes of each layer;
// it answers which material lies at a point (x, y, z), all in µm, and makes
// permittivity views of itself.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "geometry/index.hpp"
#include "geometry/shape.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "material/material.hpp"
#include "raster/raster.hpp"

namespace stack {

// A view asks its stop (a `halt::LocalMeter`) once per this many units of
// work: cells sampled and shapes tested, a count fixed by the size of the
// work and not by the clock, so the same work asks at the same places on any
// machine. Work shorter than one step never asks.
inline constexpr std::size_t kWorkPerPoll = std::size_t{1} << 15;

struct Layer {
    material::Material core;
    material::Material background;
    std::string name;
    double thickness;  // µm, positive and finite in a stack
};

// A layer found by name with its faces.
struct Placed {
    const Layer& layer;
    double z_bottom;
    double z_top;
};

class LayerStack {
public:
    // Refuses an empty layer list, a thickness that is not positive and
    // finite, and a repeated name (InvalidValue "layer stack"); the first
    // failing layer, bottom-up, decides.
    static error::Result<LayerStack> make(material::Material substrate, std::vector<Layer> layers,
                                          material::Material cover);
    // Silicon on insulator: substrate silicon, "BOX" silica/silica of `box`,
    // "Si" silicon/silica of `core`, cover silica (thicknesses in µm).
    static error::Result<LayerStack> soi(double core_um, double box_um);
    // The same with a silicon-nitride core layer "SiN".
    static error::Result<LayerStack> nitride(double core_um, double box_um);
    // SOI with a 2 µm box and a 0.22 µm silicon layer.
    static LayerStack soi_220();

    // The first layer named `name` (byte for byte) with its bottom and top z.
    std::optional<Placed> layer(std::string_view name) const;
    // The message for a layer name that the stack lacks, naming the layers it
    // has, bottom-up: "the stack has no layer si: BOX or Si".
    std::string no_layer(std::string_view name) const;

    const material::Material& substrate() const { return substrate_; }
    const std::vector<Layer>& layers() const { return layers_; }
    const material::Material& cover() const { return cover_; }

private:
    LayerStack(material::Material substrate, std::vector<Layer> layers, material::Material cover)
        : substrate_(std::move(substrate)), layers_(std::move(layers)), cover_(std::move(cover)) {}
    material::Material substrate_;
    std::vector<Layer> layers_;
    material::Material cover_;
};

class Structure {
public:
    // A structure with no shapes yet.
    explicit Structure(LayerStack stack);
    Structure(const Structure& other);
    Structure(Structure&& other) noexcept;
    Structure& operator=(const Structure& other);
    Structure& operator=(Structure&& other) noexcept;
    ~Structure();

    // Appends the shape to the first layer named `layer`, or refuses an
    // unknown name (InvalidValue "structure") leaving the structure as it
    // was. Drops the spatial indexes. Needs exclusive access.
    error::Result<void> draw(std::string_view layer, geometry::Shape shape);
    // Makes room for `more[i]` more shapes on layer i (layers beyond `more`
    // get none), so that drawing them never copies the shapes drawn before
    // as a layer's list grows. Needs exclusive access.
    void reserve(const std::vector<std::size_t>& more);

    // The material at (x, y, z): the substrate below 0, the cover at or above
    // the last layer's top (or for a NaN z), else within the layer the core
    // when a drawn shape contains (x, y), the background otherwise. Layers
    // with more than eight shapes are searched through a spatial index, built
    // once for all layers on first need. Safe to call from many threads.
    const material::Material& material_at(double x, double y, double z) const;

    // Real relative permittivity at cell centres through the middle of the
    // named layer (x-y plane), at a vacuum wavelength in µm. Fails on an
    // unknown layer, bad extents, and with OutsideValidity for the first
    // sampled material that is not valid at the wavelength.
    error::Result<raster::Raster> top_view(std::string_view layer, double x0, double x1, double y0, double y1,
                                           double step, double wavelength_um) const;
    // The same in the x-z plane at the given y across the whole stack; the
    // raster's y0, y1 hold z0, z1.
    error::Result<raster::Raster> side_view(double y, double x0, double x1, double z0, double z1, double step,
                                            double wavelength_um) const;
    // The two views asking `until` as they go (once per `kWorkPerPoll`
    // cells sampled and shapes tested): stopped when it answered true before
    // the view was complete. A view smaller than one step is made whole
    // without asking.
    halt::Outcome<raster::Raster> top_view_until(std::string_view layer, double x0, double x1,
                                                                double y0, double y1, double step,
                                                                double wavelength_um,
                                                                const halt::Ask& until) const;
    halt::Outcome<raster::Raster> side_view_until(double y, double x0, double x1, double z0,
                                                                 double z1, double step, double wavelength_um,
                                                                 const halt::Ask& until) const;

    const LayerStack& stack() const { return stack_; }
    // The shapes of each layer, in layer order, each in drawing order.
    const std::vector<std::vector<geometry::Shape>>& shapes() const { return shapes_; }

    // The per-layer spatial indexes, building them if needed (shared with
    // the job layer's cross-section sampling).
    const std::vector<geometry::index::Index>& indexes() const;
    // Builds them if they are not yet built, asking `until` as they are
    // (geometry::index::Index::of_until): stopped once it has answered true,
    // nothing then kept (the next need builds them again). Safe to call from
    // many threads.
    halt::Outcome<void> index_until(const halt::Ask& until) const;

    // Whether the layer with position `layer` covers (x, y) with its core.
    bool core_at(std::size_t layer, double x, double y) const;
    // The same, adding the number of shapes tested to `tests`.
    bool core_at(std::size_t layer, double x, double y, std::size_t& tests) const;
    // Whether `core_at` answers true at every point of the closed box (true),
    // false at every point (false), or nothing when that isn't known at once
    // (`geometry::Shape::over`).
    std::optional<bool> core_over(std::size_t layer, const geometry::Bounds& box) const;

private:
    // Samples the real permittivity of the material at each (first, second)
    // centre pair; `at` maps (u, v, tests) to a material, counting the
    // shapes it tests. Stopped when `meter` stops it.
    template <class At>
    halt::Outcome<raster::Raster> sample(const std::vector<double>& us, const std::vector<double>& vs,
                                         double wavelength_um, halt::LocalMeter& meter, At&& at) const;
    // The material at (x, y, z), counting the shapes tested.
    const material::Material& material_at(double x, double y, double z, std::size_t& tests) const;

    LayerStack stack_;
    std::vector<std::vector<geometry::Shape>> shapes_;
    // The once-built index cell: `ready_` publishes `built_` to readers.
    mutable std::mutex build_;
    mutable std::unique_ptr<const std::vector<geometry::index::Index>> built_;
    mutable std::atomic<const std::vector<geometry::index::Index>*> ready_{nullptr};
};

}  // namespace stack
