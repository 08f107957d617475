// src/facade/material.cpp — choosing a catalogue material and evaluating it.
#include "facade/material.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "checked/checked.hpp"
#include "halt/ask.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace facade {

namespace cat = material::catalogue;

namespace {

// Wavelengths evaluated per task of the pool: large enough that scheduling
// costs nothing next to the formulas.
constexpr std::size_t grain = 8192;

// Keeps the model's own axis order: material uses a name's position in this list as the index into
// what build returns, so sorting or dropping names here would pick the wrong material.
std::vector<std::string> axis_names(const cat::IndexModel& model) {
    std::vector<std::string> names;
    names.reserve(model.axes.size());
    for (cat::Axis a : model.axes) names.emplace_back(cat::axis_name(a));
    return names;
}

// Puts sep between items only, so one item comes back bare and an empty list gives an empty
// string.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string s;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) s += sep;
        s += items[i];
    }
    return s;
}

// The parameter's default when the model has it, else NaN (not applicable).
double parameter_or_nan(const std::optional<cat::Parameter>& p) {
    return p ? p->default_value : std::nan("");
}

// Checks every wavelength in input order against the positive-and-finite rule
// and the material's range; the first failure is the answer.
error::Result<void> check_wavelengths(const material::Material& m, std::span<const double> wavelengths_um) {
    for (double w : wavelengths_um) {
        // Written as a negated range so that NaN, for which both comparisons are false, is caught
        // along with zero, negative and infinite values.
        if (!(w > 0.0 && w < INFINITY)) {
            // The value goes through units::Wavelength::um for its error, which TAV_TRY returns
            // from here.
            TAV_TRY(valid, units::Wavelength::um(w));
        }
        // Both ends of the range are allowed, and the negated form again catches NaN.
        if (!(w >= m.shortest_um() && w <= m.longest_um())) {
            return error::fail(error::OutsideValidity{m.name(), w, m.shortest_um(), m.longest_um()});
        }
    }
    return {};
}

// Evaluates f(λ) for every wavelength on the pool, in input order. The checks
// run inside the parallel pass; only when one fails is the input walked again
// in order to report the first failing wavelength.
template <class T, class F>
halt::Outcome<std::vector<T>> evaluate(std::string_view key, const IndexOptions& options,
                                       std::span<const double> wavelengths_um, const halt::Ask& until,
                                       F f) {
    // Choosing comes before counting, so a bad key or option is reported ahead of a list that is
    // too long, and also for an empty list.
    TAV_TRY(chosen, material(key, options));
    TAV_TRY_VOID(check_index_wavelengths(wavelengths_um.size()));
    std::vector<T> out;
    try {
        // Sized in full before the pass, so that each task writes its own slots by index and input
        // order holds without locking.
        out.resize(wavelengths_um.size());
    } catch (const std::bad_alloc&) {
        // The count has already passed the limit of one call, so at 16 bytes a complex value this
        // is at most 10000000 · 16 = 160000000 bytes.
        const auto bytes = checked::mul<std::uint64_t>(wavelengths_um.size(), sizeof(T));
        return error::invalid("wavelength", text::fmt("{} wavelengths are more than memory can hold results for: "
                                                      "they need {}",
                                                      wavelengths_um.size(),
                                                      text::bytes_or_more(bytes)));
    }
    const material::Model& model = chosen->model();
    const double lo = chosen->shortest_um(), hi = chosen->longest_um();
    // Shared by all tasks and only ever turned from false to true. It tells that some wavelength
    // was refused, not which one.
    std::atomic<bool> refused{false};
    // In batches of whole chunks (the same chunks as one pass), asking the
    // stop between them.
    static_assert(index_poll_wavelengths % grain == 0);
    // A batch is 131072 / 8192 = 16 chunks. A full call of 10000000 wavelengths makes 1221 chunks,
    // the last one short, in 77 batches.
    const halt::Outcome<void> whole = pool::for_batches_until(
        wavelengths_um.size(), grain, index_poll_wavelengths / grain, until, [&](std::size_t b, std::size_t e) {
            // Gathered per chunk, so the shared flag is written at most once for each chunk rather
            // than once per wavelength.
            bool ok = true;
            for (std::size_t i = b; i < e; ++i) {
                const double w = wavelengths_um[i];
                // Must accept exactly what check_wavelengths accepts: a value refused here but
                // passed there would trip the assertion below.
                if (w > 0.0 && w < INFINITY && w >= lo && w <= hi) {
                    out[i] = f(model, w);
                } else {
                    // The slot keeps the zero that resize gave it. That zero never reaches the
                    // caller, because a refusal discards the whole list.
                    ok = false;
                }
            }
            // Relaxed order is enough: the flag publishes no other data and is read after the pass
            // has returned.
            if (!ok) refused.store(true, std::memory_order_relaxed);
        });
    // Looked at before the refusals, since a stopped pass may have left slots unevaluated; a stop
    // therefore wins over a bad wavelength.
    if (whole.stopped()) return halt::stopped;
    if (refused.load(std::memory_order_relaxed)) {
        // Chunks may finish in any order, so only this serial walk can name the first bad
        // wavelength in the input.
        auto first = check_wavelengths(*chosen, wavelengths_um);
        TAV_ASSERT(!first, "a refused wavelength fails the ordered check");
        return error::fail(std::move(first.error()));
    }
    return out;
}

}  // namespace

IndexModelInfo model_info(const cat::Entry& entry, const cat::IndexModel& model) {
    IndexModelInfo info;
    info.id = model.id;
    info.name = model.name;
    const cat::IndexModel* def = cat::default_model(entry);
    // Compared by id rather than by address, so a copy of the model still counts as the default.
    // An entry without a default marks none of its models.
    info.is_default = def != nullptr && def->id == model.id;
    info.axes = axis_names(model);
    info.range_um = model.range_um;
    // A model without the parameter leaves the field empty, where material would pass NaN to
    // build.
    if (model.temperature) info.temperature_k = model.temperature->default_value;
    if (model.composition) info.composition = model.composition->default_value;
    info.accuracy = model.accuracy;
    info.sources.reserve(model.sources.size());
    for (const cat::Source& s : model.sources) info.sources.push_back(cat::source_text(entry, s));
    return info;
}

std::vector<MaterialInfo> materials() {
    std::vector<MaterialInfo> out;
    // Kept in a local because the loops below hold references into it.
    const std::vector<cat::Entry> entries = cat::entries::all();
    out.reserve(entries.size());
    for (const cat::Entry& e : entries) {
        MaterialInfo info{e.id, e.name, e.formula, {}};
        info.models.reserve(e.models.size());
        for (const cat::IndexModel& m : e.models) info.models.push_back(model_info(e, m));
        out.push_back(std::move(info));
    }
    return out;
}

// Exactly max_index_wavelengths still passes; one more is refused.
error::Result<void> check_index_wavelengths(std::size_t count) {
    if (count > max_index_wavelengths)
        return error::invalid("wavelength", text::fmt("{} wavelengths are more than the {} of one call: split them",
                                                      count, max_index_wavelengths));
    return {};
}

// Narrows in steps: entry, model, axis, then parameters. A failed step returns at once, and the
// first three list the choices there are.
error::Result<material::Material> material(std::string_view key, const IndexOptions& options) {
    const std::optional<cat::Entry> found = cat::entries::models_only(key);
    if (!found) {
        std::vector<std::string> keys;
        for (const cat::Entry& e : cat::entries::all()) keys.push_back(e.id);
        return error::invalid("material",
                              text::fmt("no {} in the catalogue, which has {}", text::quoted(key), join(keys, ", ")));
    }
    const cat::Entry& entry = *found;

    // Points into found, which lives until the return, so it stays valid through the build below.
    const cat::IndexModel* model = nullptr;
    if (!options.model) {
        model = cat::default_model(entry);
        if (model == nullptr) return error::invalid("index model", text::fmt("{} has no index model", entry.id));
    } else {
        for (const cat::IndexModel& m : entry.models) {
            // Ids must match exactly, including case; the first match is taken.
            if (m.id == *options.model) {
                model = &m;
                break;
            }
        }
        if (model == nullptr) {
            std::vector<std::string> ids;
            for (const cat::IndexModel& m : entry.models) ids.push_back(m.id);
            return error::invalid("index model", text::fmt("{} has no model {}, only {}", entry.id,
                                                           text::quoted(*options.model), join(ids, ", ")));
        }
    }

    const std::vector<std::string> axes = axis_names(*model);
    std::size_t axis = 0;
    if (!options.axis) {
        // A single axis is taken silently as index 0. With two, index 0 would be an arbitrary
        // pick, so the caller has to name one.
        if (axes.size() != 1) {
            return error::invalid("axis", text::fmt("{} ({}) has the axes {}: choose one", model->name, entry.id,
                                                    join(axes, " and ")));
        }
    } else {
        while (axis < axes.size() && axes[axis] != *options.axis) ++axis;
        // The search running off the end means that no name matched.
        if (axis == axes.size()) {
            return error::invalid("axis", text::fmt("{} ({}) has the axes {}, not {}", model->name, entry.id,
                                                    join(axes, " and "), text::quoted(*options.axis)));
        }
    }

    // A temperature the model cannot follow would give the index at the
    // model's own temperature without a word: refuse it.
    if (options.temperature_k && !model->temperature)
        return error::invalid("temperature", text::fmt("{} ({}) takes no temperature", model->name, entry.id));
    // A given temperature wins over the default. NaN is left only for a model without the
    // parameter, as the check above has refused a temperature for it.
    const double temperature = options.temperature_k ? *options.temperature_k : parameter_or_nan(model->temperature);
    const double composition = options.composition ? *options.composition : parameter_or_nan(model->composition);
    TAV_ASSERT(model->build != nullptr, "every index model can build its materials");
    TAV_TRY(built, model->build(temperature, composition));
    // The materials come in the order of model->axes, which is what lets the position found among
    // the names select one.
    TAV_ASSERT(axis < built->size(), "an index model builds one material per axis");
    return std::move((*built)[axis]);
}

// The choice of material, the checks, the batches and the stop all happen in evaluate; only the
// formula for one wavelength is given here.
halt::Outcome<std::vector<std::complex<double>>> refractive_index(std::string_view key,
                                                                  std::span<const double> wavelengths_um,
                                                                  const IndexOptions& options,
                                                                  const halt::Ask& until) {
    return evaluate<std::complex<double>>(key, options, wavelengths_um, until, [](const material::Model& m, double w) {
        return m.index(w).complex();
    });
}

halt::Outcome<std::vector<double>> group_index(std::string_view key, std::span<const double> wavelengths_um,
                                               const IndexOptions& options, const halt::Ask& until) {
    return evaluate<double>(key, options, wavelengths_um, until, [](const material::Model& m, double w) {
        // One call gives both the index and its slope at w, so the two belong to the same
        // wavelength.
        const material::IndexSlope s = m.index_and_slope(w);
        // The slope is per µm, as w is in µm, so the product has no unit. With n = 1.45, dn =
        // -0.012 and w = 1.55 this gives 1.45 + 0.0186 = 1.4686: an index that falls with
        // wavelength has a group index above n.
        return s.n - w * s.dn;
    });
}

}  // namespace facade
