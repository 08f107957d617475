// src/job/event.hpp — the record of a run's events log.
//
// Every job kind reports what it does as a sequence of `job::Event` values,
// recorded through `run::Run::record` as one compact JSON object per line of
// `events.jsonl`. The object's first key is "type" (the variant's tag), then
// the variant's fields in the order they are declared below, each exactly
// once (a `Swept` event's point and value, then its plain event's fields). Texts are JSON strings; counts are integers; doubles are written in
// their shortest round-trip form, a non-finite one as null; pairs and
// complex numbers are two-element arrays ([from, to], [x, y], [re, im]); an
// absent optional value is null; raster values are single-precision numbers
// in their shortest round-trip form.
//
//     job::Event e = job::Started{"demo", "structure"};
//     std::string line;
//     e.write_json(line);   // {"type":"started","job":"demo","kind":"structure"}
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "raster/raster.hpp"

namespace job {

// A window [from, to] or a point [x, y], in µm.
using Pair = std::array<double, 2>;

// A material and the real part of its relative permittivity at the scene's
// wavelength.
struct SceneMedium {
    std::string material;
    double eps = 0;
};
// A stack layer: its name, its z range [bottom, top] and its two materials.
struct SceneLayer {
    std::string name;
    Pair z_um{};
    SceneMedium material;
    SceneMedium background;
};
// A drawn shape: its layer and its outline in µm.
struct SceneShape {
    std::string layer;
    std::vector<Pair> outline;
};

namespace fdtd {
// One labelled curve over a spectrum's wavelengths.
struct SpectrumSeries {
    std::string label;
    std::vector<double> values;
};
// One resonance found in a probe's time series.
struct FoundResonance {
    double wavelength_um = 0;
    double frequency = 0;
    double q = 0;
    double decay = 0;
    double amplitude = 0;
    double error = 0;
};
}  // namespace fdtd

// The variants, in tag order.
struct Started {
    std::string job;
    std::string kind;
};
struct Scene {
    Pair x_um{}, y_um{}, z_um{};
    double wavelength_um = 0;
    SceneMedium substrate;
    SceneMedium cladding;
    std::vector<SceneLayer> layers;
    std::vector<SceneShape> shapes;
};
struct Permittivity {
    std::string view;
    std::array<std::string, 2> axes;
    double wavelength_um = 0;
    raster::Raster raster;
};
struct Mode {
    std::string label;
    double wavelength_um = 0;
    std::complex<double> effective_index;
    double te_fraction = 0;
    raster::Raster intensity;
    double cut_y_um = 0;
};
struct SweepPoint {
    std::string parameter;
    double value = 0;
    double wavelength_um = 0;
    std::vector<std::complex<double>> effective_indices;
    std::vector<double> te_fractions;
};
struct Field {
    std::string label;
    double wavelength_um = 0;
    double z_um = 0;
    raster::Raster intensity;
};
struct SParameters {
    double wavelength_um = 0;
    std::vector<std::string> ports;
    std::vector<double> effective_indices;
    std::vector<std::vector<std::complex<double>>> s;  // rows
};
struct Finished {
    std::optional<std::string> stopped;
    double seconds = 0;
};
struct ModeField {
    std::string label;
    double wavelength_um = 0;
    std::string component;
    raster::Raster values;
};
// A plain event as a sweep point reports it: the point's index and its
// parameter value first, then the plain event's fields.
template <class Plain>
struct Swept {
    std::uint64_t point = 0;
    double value = 0;
    Plain plain;
};

struct SweepShapes {
    std::uint64_t point = 0;
    double value = 0;
    std::vector<SceneShape> shapes;
};
using SweepPermittivity = Swept<Permittivity>;
// A sweep point's mode: a `Mode`'s fields with its signed field view
// (`component`, `field`) put before `cut_y_um`, so not a `Swept<Mode>`.
struct SweepMode {
    std::uint64_t point = 0;
    double value = 0;
    std::string label;
    double wavelength_um = 0;
    std::complex<double> effective_index;
    double te_fraction = 0;
    raster::Raster intensity;
    std::string component;
    raster::Raster field;
    double cut_y_um = 0;
};
struct Sweep {
    std::string parameter;
    double from = 0;
    double to = 0;
    std::uint64_t points = 0;
};
using SweepField = Swept<Field>;
struct Cut {
    std::string normal;
    double at_um = 0;
};
struct Solver {
    std::string module;
    std::array<std::uint64_t, 2> cells{};
    double step_um = 0;
    std::uint64_t unknowns = 0;
    std::vector<std::pair<std::string, std::string>> details;
};
struct SolveError {
    std::optional<std::uint64_t> point;
    double value = 0;
    std::string measure;
    double error = 0;
};
struct FdtdFrame {
    std::uint64_t step = 0;
    double time_um = 0;
    std::string field;
    double z_um = 0;
    std::uint64_t nx = 0;
    std::uint64_t ny = 0;
    Pair x_um{}, y_um{};
    double peak = 0;
    std::string data;
};
struct FdtdProgress {
    std::uint64_t step = 0;
    double time_um = 0;
    double until_um = 0;
    double decay = 0;
    std::optional<double> fraction;
    double steps_seconds = 0;
    double frames_seconds = 0;
    double cell_updates_per_second = 0;
};
struct FdtdSpectrum {
    std::string monitor;
    std::string kind;
    std::string quantity;
    std::vector<double> wavelengths_um;
    std::vector<fdtd::SpectrumSeries> series;
    double time_um = 0;
    bool last = false;
};
struct FdtdResonances {
    std::string monitor;
    std::vector<double> position_um;
    std::string component;
    std::vector<fdtd::FoundResonance> resonances;
};

// A raster of more than `kSerialValues` values has its values formatted on
// the pool, `kValuesChunk` values a chunk, each chunk asking the stop first.
inline constexpr std::size_t kValuesChunk = std::size_t{1} << 15;
inline constexpr std::size_t kSerialValues = 2 * kValuesChunk;

class Event {
public:
    using Kind = std::variant<Started, Scene, Permittivity, Mode, SweepPoint, Field, SParameters, Finished, ModeField,
                              SweepShapes, SweepPermittivity, SweepMode, Sweep, SweepField, Cut, Solver, SolveError,
                              FdtdFrame, FdtdProgress, FdtdSpectrum, FdtdResonances>;

    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    Event(K&& kind) : kind_(std::forward<K>(kind)) {}

    const Kind& kind() const { return kind_; }
    template <class K>
    const K* as() const { return std::get_if<K>(&kind_); }
    template <class K>
    K* as() { return std::get_if<K>(&kind_); }

    // The tag written under "type" ("started", "scene", ..., "fdtd_resonances").
    std::string_view tag() const;
    // Appends the event as one compact JSON object (no line feed).
    void write_json(std::string& out) const;
    // The same, asking `until` (from several threads at once) while the
    // values of a large raster or the outlines of many shapes are formatted:
    // stopped, with `out` holding an unfinished line, when it answered true
    // before the line was complete. A small event is written whole without
    // asking.
    halt::Outcome<void> write_json_until(std::string& out, const halt::Ask& until) const;

private:
    Kind kind_;
};

// The tag of the variant at `index` (0 … 20).
std::string_view tag_of(std::size_t index);

}  // namespace job
