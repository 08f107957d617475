// The material functions of the facade: choosing a catalogue material by key,
// model, axis, temperature and composition, and evaluating it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "facade/material.hpp"
#include "material/catalogue/catalogue.hpp"
#include "text/text.hpp"

namespace {

namespace cat = material::catalogue;
using facade::IndexOptions;

// Checks the facade's index functions against three references: a silica formula worked out here,
// the catalogue's own entries and models, and the facade's answers to the same question asked
// another way. Small helpers look up keys, ids and names in the catalogue, so the expected texts
// follow its contents instead of repeating them. `failure` puts one call to either index function
// and keeps just its error, which lets a loop demand the same refusal from both. An exact
// comparison means both sides must come from the same arithmetic; a tolerance means the reference
// is computed independently.
const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Fused silica after Malitson (1965): three-term Sellmeier, λ in µm.
double malitson(double w) {
    // The strengths `b` have no unit and the resonances `c` are wavelengths in µm, not yet
    // squared. Some tables list the squares instead; such values put here would be squared twice
    // by the loop.
    const double b[] = {0.6961663, 0.4079426, 0.8974794};
    const double c[] = {0.0684043, 0.1162414, 9.896161};
    double eps = 1;
    // At 1.55 µm, w² = 2.4025 and the three terms come to about 0.69753, 0.41025 and -0.02257.
    // With the starting 1 they make eps = 2.08521, whose root is 1.44402. The last term is
    // negative because its resonance at 9.9 µm lies above the wavelength.
    for (int i = 0; i < 3; ++i) eps += b[i] * w * w / (w * w - c[i] * c[i]);
    return std::sqrt(eps);
}

// The key of the entry holding the index model `id`.
std::string entry_with_model(const std::string& id) {
    // The first entry holding the model wins. Tests ask by model id so that they need not know
    // under which key the catalogue files it.
    for (const facade::MaterialInfo& m : facade::materials()) {
        for (const facade::IndexModelInfo& x : m.models) {
            if (x.id == id) return m.id;
        }
    }
    // ADD_FAILURE marks the test failed but doesn't leave it, so the caller goes on with an empty
    // key.
    ADD_FAILURE() << "no entry has the model " << id;
    return "";
}

std::string message(const error::Error& e) { return e.to_text(); }

// The error of refractive_index (or group_index), or nothing on success.
std::optional<error::Error> failure(bool group, const std::string& key, const std::vector<double>& w,
                                    const IndexOptions& options) {
    // The two functions give results of different types, so each branch reduces its own to the
    // error alone. The values of a successful call are dropped.
    if (group) {
        auto r = facade::group_index(key, w, options);
        if (r) return std::nullopt;
        return r.error();
    }
    auto r = facade::refractive_index(key, w, options);
    if (r) return std::nullopt;
    return r.error();
}

TEST(FacadeMaterial, SilicaMatchesThePublishedSellmeierFormula) {
    const std::vector<double> w = {0.21, 0.5893, 1.064, 1.31, 1.55, 3.71};
    auto n = facade::refractive_index("sio2", w, {});
    ASSERT_TRUE(n) << message(n.error());
    ASSERT_EQ(n->size(), w.size());
    // The size was asserted first, since a shorter result would be read past its end here. The
    // real part gets a tolerance because `malitson` is a separate computation; the imaginary part
    // must be exactly 0, as the formula has no loss.
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_NEAR((*n)[i].real(), malitson(w[i]), 1e-12) << w[i];
        EXPECT_EQ((*n)[i].imag(), 0.0);
    }
    // Published values: n_D = 1.4585 at the sodium line, 1.4440 at 1.55 µm.
    EXPECT_NEAR((*n)[1].real(), 1.4585, 1e-4);
    EXPECT_NEAR((*n)[4].real(), 1.4440, 1e-4);
}

TEST(FacadeMaterial, GroupIndexIsNMinusLambdaTimesTheSlope) {
    // Independent slope: a five-point difference of the index itself.
    const std::vector<double> w = {0.6, 1.0, 1.55, 2.5};
    auto ng = facade::group_index("sio2", w, {});
    ASSERT_TRUE(ng) << message(ng.error());
    for (std::size_t i = 0; i < w.size(); ++i) {
        // The step grows with the wavelength, 0.00155 µm at 1.55 µm, so the relative error of the
        // difference stays alike across the list.
        const double h = 1e-3 * w[i];
        // The weights -1, 8, -8, 1 over 12h cancel the error terms up to h⁴, which leaves the
        // slope far more exact than the 1e-7 allowed below. At 1.55 µm the slope is about -0.0120
        // per µm, so the group index is 1.4440 + 1.55 × 0.0120 = 1.4626.
        const double d = (-malitson(w[i] + 2 * h) + 8 * malitson(w[i] + h) - 8 * malitson(w[i] - h) +
                          malitson(w[i] - 2 * h)) / (12 * h);
        EXPECT_NEAR((*ng)[i], malitson(w[i]) - w[i] * d, 1e-7) << w[i];
    }
    // The group index of fused silica at 1.55 µm is about 1.4626.
    EXPECT_NEAR((*ng)[2], 1.4626, 2e-4);
}

TEST(FacadeMaterial, ResultsDoNotDependOnTheThreadCount) {
    // Many wavelengths run on the pool; each result is the single-value one.
    std::vector<double> w(100'000);
    // The points run from 0.3 to just under 3.3 µm, inside silica's 0.21 to 3.71 µm. One point
    // outside would turn the whole call into an error.
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 0.3 + 3.0 * static_cast<double>(i) / w.size();
    auto all = facade::refractive_index("sio2", w, {});
    auto g = facade::group_index("sio2", w, {});
    ASSERT_TRUE(all && g);
    // Steps of 997 take 101 of the 100,000 points, from 0 to 99,700, spread over the whole list
    // without the cost of a separate call for each point.
    for (std::size_t i = 0; i < w.size(); i += 997) {
        auto one = facade::refractive_index("sio2", std::vector<double>{w[i]}, {});
        auto gone = facade::group_index("sio2", std::vector<double>{w[i]}, {});
        ASSERT_TRUE(one && gone);
        // Equality is exact on purpose: a value may not change in its last bit with its place in
        // the list or with the thread that computed it.
        EXPECT_EQ((*all)[i], (*one)[0]);
        EXPECT_EQ((*g)[i], (*gone)[0]);
    }
}

TEST(FacadeMaterial, EveryCatalogueModelIsDescribedAndEvaluates) {
    const std::vector<cat::Entry> entries = cat::entries::all();
    const std::vector<facade::MaterialInfo> infos = facade::materials();
    // Entries and infos are paired by position from here on, so `materials()` must keep the
    // catalogue's order as well as its count. The assertion also keeps `infos[e]` in range.
    ASSERT_EQ(infos.size(), entries.size());
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const cat::Entry& entry = entries[e];
        const facade::MaterialInfo& info = infos[e];
        EXPECT_EQ(info.id, entry.id);
        EXPECT_EQ(info.name, entry.name);
        EXPECT_EQ(info.formula, entry.formula);
        ASSERT_EQ(info.models.size(), entry.models.size());
        int defaults = 0;
        for (std::size_t k = 0; k < entry.models.size(); ++k) {
            const cat::IndexModel& model = entry.models[k];
            const facade::IndexModelInfo& m = info.models[k];
            EXPECT_EQ(m.id, model.id);
            // A bool adds as 0 or 1, so the sum counts the models marked as default.
            defaults += m.is_default;
            ASSERT_EQ(m.axes.size(), model.axes.size());
            EXPECT_EQ(m.sources.size(), model.sources.size());
            EXPECT_EQ(m.temperature_k.has_value(), model.temperature.has_value());
            EXPECT_EQ(m.composition.has_value(), model.composition.has_value());
            // Every axis of every model evaluates with the defaults at the
            // middle of its range, and the result is a finite index.
            for (const std::string& axis : m.axes) {
                // The middle stays clear of both ends, where rounding could put the wavelength
                // just outside the range.
                const double mid = 0.5 * (m.range_um.first + m.range_um.second);
                // Model and axis are both named: without the model the default one would answer
                // for all, and a model with several axes is refused when none is chosen.
                // Temperature and composition stay unset so that the model's own defaults are
                // used.
                auto n = facade::refractive_index(entry.id, std::vector<double>{mid},
                                                  IndexOptions{m.id, axis, std::nullopt, std::nullopt});
                ASSERT_TRUE(n) << entry.id << " " << m.id << " " << axis << ": " << message(n.error());
                EXPECT_TRUE(std::isfinite((*n)[0].real()) && (*n)[0].real() > 0) << entry.id << " " << m.id;
            }
        }
        // An entry may have no index model at all, and then has no default. Any other needs
        // exactly one, or a call that names no model would have none, or several, to take.
        if (!entry.models.empty()) {
            EXPECT_EQ(defaults, 1) << entry.id;
        }
    }
}

TEST(FacadeMaterial, DefaultsOfTemperatureAndCompositionAreTheModelsOwn) {
    const std::string key = entry_with_model("leviton-frey-2006");
    const IndexOptions model{"leviton-frey-2006", std::nullopt, std::nullopt, std::nullopt};
    // Stays NaN unless `materials()` tells a temperature for this model, so a missing one can't
    // pass for a plausible number.
    double shown = nan;
    for (const auto& m : facade::materials()) {
        for (const auto& x : m.models) {
            if (x.id == "leviton-frey-2006") shown = x.temperature_k.value_or(nan);
        }
    }
    IndexOptions at_default = model;
    at_default.temperature_k = shown;
    IndexOptions cold = model;
    // 100 K lies within the model's range of 30 to 300 K; a value outside it would be refused
    // rather than clamped.
    cold.temperature_k = 100;
    const std::vector<double> w = {1.0, 1.55};
    auto a = facade::refractive_index(key, w, model);
    auto b = facade::refractive_index(key, w, at_default);
    auto c = facade::refractive_index(key, w, cold);
    ASSERT_TRUE(a && b && c);
    // Giving the temperature that `materials()` shows must be the same as giving none, to the last
    // bit. This ties the default shown to callers to the one used in the evaluation.
    EXPECT_EQ(*a, *b);
    // Silica's index falls on cooling.
    EXPECT_LT((*c)[1].real(), (*a)[1].real());
    // A model without a temperature refuses one rather than give its own
    // temperature's index for it; a composition it has no use for is
    // ignored.
    const std::vector<double> si_w = {1.55};
    auto d = facade::refractive_index("si", si_w, IndexOptions{"li-1980", std::nullopt, 300.0, std::nullopt});
    ASSERT_FALSE(d);
    EXPECT_EQ(message(d.error()), "invalid temperature: Li 1980 (si) takes no temperature");
    // The 0.5 is a composition, the last of the four options. The result must equal the plain
    // call's exactly.
    auto e = facade::refractive_index("sio2", w, IndexOptions{std::nullopt, std::nullopt, std::nullopt, 0.5});
    auto f = facade::refractive_index("sio2", w, {});
    ASSERT_TRUE(e && f);
    EXPECT_EQ(*e, *f);
}

TEST(FacadeMaterial, AnAxisChoosesItsMaterialOfTheBuild) {
    const std::string key = entry_with_model("zelmon-1997-congruent");
    const std::optional<cat::Entry> entry = cat::entry(key);
    ASSERT_TRUE(entry);
    const cat::IndexModel* model = nullptr;
    for (const auto& m : entry->models) {
        // `model` points into `entry`, which therefore has to stay alive and unchanged until the
        // test ends.
        if (m.id == "zelmon-1997-congruent") model = &m;
    }
    ASSERT_TRUE(model && model->axes.size() == 2);
    // `build` takes both numbers whatever the model uses, and NaN stands for the one it doesn't
    // have.
    auto built = model->build(model->temperature ? model->temperature->default_value : nan,
                              model->composition ? model->composition->default_value : nan);
    ASSERT_TRUE(built && built->size() == 2);
    const std::vector<double> w = {0.8, 1.55};
    for (std::size_t axis = 0; axis < 2; ++axis) {
        // The axis is handed over by its catalogue name while the reference is picked by position.
        // The test thus fails if `axes` and the materials from `build` ever fall out of step, for
        // example if the two were swapped.
        auto n = facade::refractive_index(key, w,
                                          IndexOptions{"zelmon-1997-congruent",
                                                       std::string(cat::axis_name(model->axes[axis])),
                                                       std::nullopt, std::nullopt});
        ASSERT_TRUE(n) << message(n.error());
        for (std::size_t i = 0; i < w.size(); ++i) {
            EXPECT_EQ((*n)[i], (*built)[axis].model().index(w[i]).complex());
        }
    }
}

TEST(FacadeMaterial, TheEndsOfTheRangeAreValid) {
    // The ends are read from the material itself, so the test holds for whatever range the model
    // declares.
    auto m = facade::material("sio2", {});
    ASSERT_TRUE(m);
    const double lo = m->shortest_um(), hi = m->longest_um();
    EXPECT_TRUE(facade::refractive_index("sio2", std::vector<double>{lo, hi}, {}));
    EXPECT_TRUE(facade::group_index("sio2", std::vector<double>{lo, hi}, {}));
    // `nextafter` gives the neighbouring double, the smallest possible step outside. Any slack in
    // the range check would let it through.
    for (double w : {std::nextafter(lo, 0.0), std::nextafter(hi, inf)}) {
        for (bool group : {false, true}) {
            // The valid 1.0 stands first, so the error has to carry the wavelength that failed and
            // not simply the first of the list.
            auto r = failure(group, "sio2", {1.0, w}, {});
            ASSERT_TRUE(r);
            const auto* o = r->as<error::OutsideValidity>();
            ASSERT_TRUE(o);
            EXPECT_EQ(o->material, m->name());
            EXPECT_EQ(o->wavelength_um, w);
            EXPECT_EQ(o->shortest_um, lo);
            EXPECT_EQ(o->longest_um, hi);
        }
    }
}

TEST(FacadeMaterial, NoWavelengthsStillChoosesTheMaterial) {
    auto ok = facade::refractive_index("sio2", {}, {});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->empty());
    auto g = facade::group_index("sio2", {}, {});
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->empty());
    // An empty list doesn't skip the choice: a key in the wrong case and an axis that silica lacks
    // are still refused.
    EXPECT_FALSE(facade::refractive_index("SiO2", {}, {}));
    EXPECT_FALSE(facade::group_index("sio2", {}, IndexOptions{std::nullopt, "ordinary", std::nullopt, std::nullopt}));
}

// Keys are joined in catalogue order, the order in which the error message lists them.
std::string keys() {
    std::string s;
    for (const auto& e : cat::entries::all()) s += (s.empty() ? "" : ", ") + e.id;
    return s;
}

// The key must exist, since the entry is dereferenced unchecked.
std::string model_ids(const std::string& key) {
    std::string s;
    const std::optional<cat::Entry> entry = cat::entry(key);
    for (const auto& m : entry->models) s += (s.empty() ? "" : ", ") + m.id;
    return s;
}

std::string model_name(const std::string& id) {
    for (const auto& e : cat::entries::all()) {
        for (const auto& m : e.models) {
            if (m.id == id) return m.name;
        }
    }
    return "";
}

TEST(FacadeMaterial, ErrorMessages) {
    const std::string ln = entry_with_model("zelmon-1997-congruent");
    const std::string zelmon = model_name("zelmon-1997-congruent");
    const std::string leviton = entry_with_model("leviton-frey-2006");
    const IndexOptions none;
    // Composition is left unset here, as none of the cases concerns it.
    auto with = [](std::optional<std::string> model, std::optional<std::string> axis,
                   std::optional<double> t = std::nullopt) { return IndexOptions{model, axis, t, std::nullopt}; };
    // `what` is compared for an InvalidValue alone. The one case that expects OutsideValidity
    // leaves it empty.
    struct Case {
        std::string key;
        std::vector<double> w;
        IndexOptions options;
        std::string what;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"SiO2", {1.0}, none, "material", text::fmt("invalid material: no \"SiO2\" in the catalogue, which has {}", keys())},
        {"a\"b\n", {}, none, "material",
         text::fmt("invalid material: no \"a\\\"b\\n\" in the catalogue, which has {}", keys())},
        {"sio2", {1.0}, with("malitson", std::nullopt), "index model",
         text::fmt("invalid index model: sio2 has no model \"malitson\", only {}", model_ids("sio2"))},
        {ln, {1.0}, with("zelmon-1997-congruent", std::nullopt), "axis",
         text::fmt("invalid axis: {} ({}) has the axes ordinary and extraordinary: choose one", zelmon, ln)},
        {ln, {1.0}, with("zelmon-1997-congruent", "Ordinary"), "axis",
         text::fmt("invalid axis: {} ({}) has the axes ordinary and extraordinary, not \"Ordinary\"", zelmon, ln)},
        {"sio2", {1.0}, with(std::nullopt, "ordinary"), "axis",
         text::fmt("invalid axis: {} (sio2) has the axes isotropic, not \"ordinary\"", model_name("malitson-1965"))},
        {leviton, {1.0}, with("leviton-frey-2006", std::nullopt, 10.0), "temperature",
         "invalid temperature: 10 is outside the model's range 30 to 300"},
        {"sio2", {1.0, 0.0}, none, "wavelength", "invalid wavelength: must be positive and finite, got 0 um"},
        {"sio2", {1.0, -0.0}, none, "wavelength", "invalid wavelength: must be positive and finite, got -0 um"},
        {"sio2", {1.0, -1.5}, none, "wavelength", "invalid wavelength: must be positive and finite, got -1.5 um"},
        {"sio2", {1.0, nan}, none, "wavelength", "invalid wavelength: must be positive and finite, got NaN um"},
        {"sio2", {1.0, inf}, none, "wavelength", "invalid wavelength: must be positive and finite, got inf um"},
        // Wavelengths are checked in input order: the invalid one comes first.
        {"sio2", {1.0, -inf, 1000.0}, none, "wavelength", "invalid wavelength: must be positive and finite, got -inf um"},
        {"sio2", {1.0, 1000.0, -1.0}, none, "", "SiO2 is only valid from 0.21 to 3.71 um, not at 1000 um"},
        // The model and the axis are chosen before any wavelength is looked at.
        {ln, {-1.0}, with("zelmon-1997-congruent", "o"), "axis",
         text::fmt("invalid axis: {} ({}) has the axes ordinary and extraordinary, not \"o\"", zelmon, ln)},
    };
    for (const Case& c : cases) {
        // Both functions have to give the same text, so the checks and their order can't drift
        // apart between them.
        for (bool group : {false, true}) {
            auto r = failure(group, c.key, c.w, c.options);
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(message(*r), c.text);
            if (const auto* iv = r->as<error::InvalidValue>()) {
                EXPECT_EQ(iv->what, c.what) << c.text;
            } else {
                EXPECT_TRUE(r->is<error::OutsideValidity>()) << c.text;
            }
        }
    }
}

TEST(FacadeMaterial, TheMaterialOfTheDefaultModel) {
    auto m = facade::material("sio2", {});
    ASSERT_TRUE(m) << message(m.error());
    EXPECT_EQ(m->name(), "SiO2");
    EXPECT_EQ(m->shortest_um(), 0.21);
    EXPECT_EQ(m->longest_um(), 3.71);
}

// A long list asks the stop between each two pieces of
// `index_poll_wavelengths` wavelengths, by count alone: a stop answered at
// the k-th question ends the call there, stopped; one that never comes
// changes no value.
TEST(FacadeMaterial, ALongListAsksTheStopBetweenPiecesOfWavelengths) {
    // Three full pieces and a rest of 5 make four pieces with three gaps, hence three questions.
    std::vector<double> w(3 * facade::index_poll_wavelengths + 5);
    for (std::size_t i = 0; i < w.size(); ++i) w[i] = 1.0 + 0.5 * static_cast<double>(i) / static_cast<double>(w.size());
    int asked = 0;
    // The comma operator counts the question and then answers false, so this stop never comes.
    auto all = facade::group_index("sio2", w, {}, [&] { return ++asked, false; });
    ASSERT_TRUE(all);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(*all, *facade::group_index("sio2", w, {}));
    // 1 and 3 are the first and the last question of this list.
    for (int k : {1, 3}) {
        int n = 0;
        // From the k-th question on the answer stays true. Were the stop asked again after that,
        // `n` would pass k and the check below would fail.
        auto r = facade::refractive_index("sio2", w, {}, [&] { return ++n >= k; });
        EXPECT_TRUE(r.stopped());
        EXPECT_EQ(n, k);
    }
    // One piece asks nothing; a wavelength more asks once, its values those
    // of the list evaluated whole.
    for (const std::size_t count : {facade::index_poll_wavelengths, facade::index_poll_wavelengths + 1}) {
        const std::vector<double> part(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(count));
        asked = 0;
        auto some = facade::group_index("sio2", part, {}, [&] { return ++asked, false; });
        ASSERT_TRUE(some);
        EXPECT_EQ(asked, count > facade::index_poll_wavelengths ? 1 : 0);
        // `part` is a prefix of `w`, so its values must equal the start of `all`. The length
        // compared is that of `some`; the rest of `all` isn't read.
        EXPECT_TRUE(std::equal(some->begin(), some->end(), all->begin()));
    }
}

}  // namespace
