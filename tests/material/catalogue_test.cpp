// The catalogue: entry table and its invariants, lookup, symmetry patterns,
// tensors, data to come, references and the model documentation.
#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <limits>
#include <set>

#include "material/catalogue/catalogue.hpp"

namespace {

namespace cat = material::catalogue;
using cat::Cell;
using cat::symmetry::Pattern;

// Checks the material catalogue, first by rules that hold over all its entries, then by the
// published values, titles and table cells of particular ones. The entries are built once, in a
// function static, and the helpers entry() and model() search that one list by id and return
// references into it, which stay valid for the whole run. Later tests cover the parts behind the
// entries: symmetry patterns, data still to come, references and the text shown for a source.
const std::vector<cat::Entry>& catalogue() {
    static const auto all = cat::entries::all();
    return all;
}

// An unknown id records a failure and falls back to the first entry, so the test runs on without a
// dangling reference. Failures that follow it may then be about the wrong entry: the first message
// is the one to read.
const cat::Entry& entry(std::string_view id) {
    for (const auto& e : catalogue())
        if (e.id == id) return e;
    ADD_FAILURE() << "no entry " << id;
    return catalogue().front();
}

// Searches across all entries, which works because model ids are unique over the whole catalogue,
// as EntriesInOrderWithTheirInvariants checks. A miss is reported as in entry(), with the first
// model of the first entry returned.
const cat::IndexModel& model(std::string_view id) {
    for (const auto& e : catalogue())
        for (const auto& m : e.models)
            if (m.id == id) return m;
    ADD_FAILURE() << "no model " << id;
    return catalogue().front().models.front();
}

TEST(Catalogue, EntriesInOrderWithTheirInvariants) {
    const auto& all = catalogue();
    const std::vector<std::string> ids = {"sio2", "si3n4", "si",  "gaas",   "algaas",    "ingap",
                                          "inp",  "aln",   "algan", "linbo3", "linbo3-mgo"};
    // Has to stop the test on a mismatch, since the loop below indexes ids by position in the
    // catalogue.
    ASSERT_EQ(all.size(), ids.size());
    // Declared outside the loop, so a model id repeated in another entry is caught. The set of
    // reference keys further down is rebuilt for each entry, as two entries may cite the same
    // work.
    std::set<std::string> model_ids;
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& e = all[i];
        EXPECT_EQ(e.id, ids[i]);
        ASSERT_FALSE(e.models.empty()) << e.id;
        // Exactly one default, and it is the first model.
        int defaults = 0;
        for (const auto& m : e.models) defaults += m.is_default;
        EXPECT_EQ(defaults, 1) << e.id;
        EXPECT_TRUE(e.models.front().is_default) << e.id;
        // Compares addresses: default_model has to point into the entry it was given, not at an
        // equal copy.
        EXPECT_EQ(cat::default_model(e), &e.models.front());
        std::set<std::string> refs;
        for (const auto& r : e.references) refs.insert(r.key);
        // A repeated key would leave the set smaller than the list.
        EXPECT_EQ(refs.size(), e.references.size()) << e.id;
        for (const auto& m : e.models) {
            EXPECT_TRUE(model_ids.insert(m.id).second) << "duplicate model id " << m.id;
            for (const auto& s : m.sources) EXPECT_TRUE(refs.count(s.key)) << m.id << " cites " << s.key;
            for (const auto& t : m.tables)
                for (const auto& row : t.rows) EXPECT_EQ(row.size(), t.headers.size()) << m.id << ": " << t.caption;
        }
        for (const auto& t : e.tensors) {
            // d: 3 rows of 6; r: 6 rows of 3; clamping applies to r tensors only.
            ASSERT_EQ(t.cells.size(), t.kind == 0 ? 3u : 6u) << t.title;
            for (const auto& row : t.cells) EXPECT_EQ(row.size(), t.kind == 0 ? 6u : 3u) << t.title;
            if (t.kind == 0) {
                EXPECT_EQ(t.clamping, 2) << t.title;
            }
            // Wavelength and source come together or not at all. The tensors that are zero by
            // symmetry have neither.
            EXPECT_EQ(t.source.has_value(), t.wavelength.has_value()) << t.title;
            if (t.source) {
                EXPECT_TRUE(refs.count(t.source->key)) << e.id << " tensor " << t.title;
            }
        }
        for (const auto& c : e.constants) EXPECT_TRUE(refs.count(c.source.key)) << e.id << " constant " << c.symbol;
    }
    // Builds the list a second time and compares it with the shared one, so building must give
    // equal content on each call.
    EXPECT_EQ(cat::entries::all(), all);
}

TEST(Catalogue, EveryModelBuildsOneMaterialPerAxisOverItsRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const auto& e : catalogue()) {
        for (const auto& m : e.models) {
            // NaN is passed for a parameter the model doesn't have. One that it does have gets its
            // default, so each model is built at its own default conditions.
            const double t = m.temperature ? m.temperature->default_value : nan;
            const double x = m.composition ? m.composition->default_value : nan;
            auto built = m.build(t, x);
            ASSERT_TRUE(built.has_value()) << m.id << ": " << built.error().to_text();
            // Materials come back in the order and number of the model's axes, one for each.
            ASSERT_EQ(built->size(), m.axes.size()) << m.id;
            EXPECT_TRUE(std::isfinite(m.range_um.first) && std::isfinite(m.range_um.second)) << m.id;
            for (const auto& mat : *built) {
                // The index is finite and real-positive over the whole band.
                for (double l : {mat.shortest_um(), 0.5 * (mat.shortest_um() + mat.longest_um()), mat.longest_um()}) {
                    // Both ends of the band are tried as well as the middle: a band from 0.5 to
                    // 4.0 is sampled at 0.5, 2.25 and 4.0.
                    const auto idx = mat.model().index(l);
                    EXPECT_TRUE(std::isfinite(idx.n) && idx.n > 1.0) << m.id << " at " << l;
                    EXPECT_TRUE(mat.permittivity(l).has_value());
                }
            }
            // A model without a temperature ignores the one passed, NaN included.
            if (!m.temperature) {
                // The first build had NaN for the temperature, so equality with a build at 1e9
                // shows that neither value reaches the materials.
                auto again = m.build(1e9, x);
                ASSERT_TRUE(again.has_value()) << m.id;
                EXPECT_EQ(*again, *built) << m.id;
            }
        }
    }
}

TEST(Catalogue, DefaultsParametersAndRanges) {
    const auto& gaas = entry("gaas");
    EXPECT_EQ(gaas.models[0].id, "skauli-2003");
    EXPECT_EQ(gaas.models[1].id, "gehrsitz-2000-gaas");
    EXPECT_FALSE(gaas.models[1].is_default);
    EXPECT_FALSE(gaas.models[1].composition.has_value());
    // The tolerance is half a unit in the fifth decimal, the last one written here.
    EXPECT_NEAR(gaas.models[1].range_um.first, 0.88804, 5e-6);
    const auto& g = model("gehrsitz-2000");
    // Both optionals are dereferenced below, so the test has to end here if either is empty.
    ASSERT_TRUE(g.temperature && g.composition);
    EXPECT_EQ(*g.temperature, (cat::Parameter{"T", "temperature", "K", 103, 313.15, 296.15}));
    EXPECT_EQ(*g.composition, (cat::Parameter{"x", "Al fraction", "", 0, 1, 0.3}));
    EXPECT_NEAR(g.range_um.first, 0.67648, 5e-6);
    EXPECT_EQ(g.range_um.second, 3.0);
    // The short end is a band edge in eV turned into µm, at the default x = 0.3: 1.424 + 0.3798 +
    // 0.0234 - 0.039 = 1.7882 eV, and 1.239842 / 1.7882 is about 0.6933, above the floor of
    // 0.619921. The comparison is exact, so a change in how the catalogue rounds this sum can fail
    // it.
    EXPECT_EQ(model("afromowitz-1974").range_um,
              (std::pair{std::max(1.239842 / (1.424 + 1.266 * 0.3 + 0.26 * 0.09 - 0.039), 0.619921), 1.7}));
    EXPECT_EQ(model("tanaka-1986").composition->max, 0.51);
    // These are the ends of the model's table, 5.5 and 1.9 eV, as wavelengths: 1.239842 / 5.5 =
    // 0.22543 and 1.239842 / 1.9 = 0.65255. TablesAsPrinted checks the same two rows.
    EXPECT_EQ(model("ferrini-2002-table").range_um, (std::pair{0.2254258181818182, 0.6525484210526317}));
    EXPECT_EQ(model("leviton-frey-2006").temperature->default_value, 295);
    EXPECT_EQ(model("jundt-1997").temperature->default_value, 297.65);
    EXPECT_EQ(model("gayer-2008-o").temperature->max, 373.15);
    EXPECT_EQ(model("gayer-2008-e").range_um, (std::pair{0.5, 4.0}));
    EXPECT_FALSE(model("gayer-2008-e").is_default);
    EXPECT_TRUE(model("rigler-2013-sample-1").is_default);
    EXPECT_FALSE(model("rigler-2013-sample-2").is_default);
    EXPECT_TRUE(model("pettit-turner-1965-298k").is_default);
    EXPECT_FALSE(model("pettit-turner-1965-77k").is_default);
    // Takes the last six bytes of the name, the length of ", 77 K".
    EXPECT_EQ(model("pettit-turner-1965-77k").name.substr(model("pettit-turner-1965-77k").name.size() - 6), ", 77 K");
    EXPECT_EQ(model("malitson-1965").remarks, "20 °C (Provenance: 293.15 K); the index relative to air");
    EXPECT_EQ(model("rigler-2013-sample-1").name, "GaN, III-polar (sample 1)");
    EXPECT_EQ(model("rigler-2013-sample-8").axes, std::vector{cat::Axis::Ordinary});
    EXPECT_EQ(model("rigler-2015-n-polar").axes, (std::vector{cat::Axis::Ordinary, cat::Axis::Extraordinary}));
    EXPECT_EQ(cat::axis_name(cat::Axis::Extraordinary), "extraordinary");
}

TEST(Catalogue, LookupIsByteExact) {
    // This is the catalogue's own lookup, not the helper of the same name above: a miss gives an
    // empty result and no test failure.
    auto e = cat::entry("sio2");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "Fused silica");
    EXPECT_EQ(e->formula, "SiO₂");
    // Neither case nor surrounding spaces are forgiven, and an empty id finds nothing.
    for (const char* k : {"SiO2", " sio2", "sio2 ", "", "linbo3-MgO"}) EXPECT_FALSE(cat::entry(k).has_value()) << k;
    EXPECT_EQ(cat::entry("linbo3-mgo")->name, "Lithium niobate, 5 mol% MgO");
}

TEST(Catalogue, Crystals) {
    EXPECT_EQ(entry("gaas").crystal.note, "");
    EXPECT_EQ(entry("inp").crystal.note, "");
    EXPECT_EQ(entry("inp").crystal.space_group, "F-43m (No. 216)");
    // The two glasses have no lattice, so space group and optic axis must be absent, not empty
    // strings.
    for (const char* id : {"sio2", "si3n4"}) {
        const auto& c = entry(id).crystal;
        EXPECT_EQ(c.point_group, "∞∞m");
        EXPECT_FALSE(c.space_group.has_value());
        EXPECT_FALSE(c.optic_axis.has_value());
        EXPECT_TRUE(c.centrosymmetric);
        EXPECT_EQ(entry(id).category, 0);
    }
    EXPECT_EQ(entry("si").crystal.space_group, "Fd-3m (No. 227)");
    EXPECT_EQ(entry("aln").crystal.optic_axis, "z (the c axis)");
    EXPECT_TRUE(entry("algan").crystal.positive);
    const auto& ln = entry("linbo3").crystal;
    EXPECT_EQ(ln.point_group, "3m");
    EXPECT_FALSE(ln.positive);
    EXPECT_EQ(ln.system, 3);
    EXPECT_EQ(entry("linbo3-mgo").category, 2);
}

// Kind 0 is the d tensor, 3 rows of 6, and kind 1 the r tensor, 6 rows of 3. An element is zero,
// independent, or the same as another up to a sign.
TEST(Symmetry, Patterns) {
    auto p = cat::symmetry::pattern(0, "-43m");
    ASSERT_TRUE(p.has_value());
    ASSERT_EQ(p->size(), 3u);
    int independent = 0;
    for (const auto& row : *p) {
        ASSERT_EQ(row.size(), 6u);
        // as<> gives a null pointer for any other alternative, so each independent element adds
        // one.
        for (const auto& e : row) independent += e.as<Pattern::Independent>() != nullptr;
    }
    EXPECT_EQ(independent, 1);
    EXPECT_TRUE((*p)[0][3].as<Pattern::Independent>());
    // Indexing here starts at 0, but Same names its row and column from 1: element [1][4] is d₂₅,
    // and Same{1, 4, 1} refers to d₁₄, which is [0][3], with a plus sign.
    EXPECT_EQ((*p)[1][4], Pattern(Pattern::Same{1, 4, 1}));
    EXPECT_EQ((*p)[2][5], Pattern(Pattern::Same{1, 4, 1}));
    // A group that isn't known gives an empty result, and names are matched with their case, so
    // "3M" isn't "3m".
    EXPECT_FALSE(cat::symmetry::pattern(0, "4mm").has_value());
    EXPECT_FALSE(cat::symmetry::pattern(1, "3M").has_value());
    auto r = cat::symmetry::pattern(1, "3m");
    ASSERT_EQ(r->size(), 6u);
    EXPECT_EQ((*r)[0].size(), 3u);
    // r₁₂ is minus r₂₂ in this group. The debug text shows the same numbering from 1.
    EXPECT_EQ((*r)[0][1].debug(), "Same { row: 2, col: 2, sign: -1 }");
    EXPECT_EQ((*r)[0][0].debug(), "Zero");
    EXPECT_EQ((*r)[0][2].debug(), "Independent");
    // Centrosymmetric groups vanish entirely.
    for (auto kind : {0, 1}) {
        const auto zero = cat::symmetry::pattern(kind, "m-3m");
        ASSERT_TRUE(zero.has_value());
        for (const auto& row : *zero)
            for (const auto& e : row) EXPECT_TRUE(e.as<Pattern::Zero>());
    }
}

TEST(Symmetry, CellsFromGivenElements) {
    using G = cat::symmetry::Given;
    // Each given element is a cell with its row and column, counted from 1. These four, r₂₂, r₁₃,
    // r₃₃ and r₅₁, are all that 3m leaves free in the r tensor, so nothing may remain unknown.
    const G all[] = {{Cell::Value{1}, 2, 2}, {Cell::Value{2}, 1, 3}, {Cell::Value{3}, 3, 3}, {Cell::Value{4}, 5, 1}};
    for (const auto& row : cat::symmetry::cells(1, "3m", all))
        for (const auto& c : row) EXPECT_FALSE(c.as<Cell::Unknown>());
    // With only r₃₃ given, the other free elements turn Unknown, while tied ones still say which
    // element they equal. So [1][2] is Same{1, 3, 1} although r₁₃ itself is unknown.
    const G one[] = {{Cell::Measured{3, 0.1}, 3, 3}};
    const auto cells = cat::symmetry::cells(1, "3m", one);
    EXPECT_EQ(cells[2][2], Cell(Cell::Measured{3, 0.1}));
    EXPECT_TRUE(cells[0][2].as<Cell::Unknown>());
    EXPECT_TRUE(cells[1][1].as<Cell::Unknown>());
    EXPECT_TRUE(cells[4][0].as<Cell::Unknown>());
    EXPECT_EQ(cells[1][2], Cell(Cell::Same{1, 3, 1}));
    EXPECT_EQ(cells[5][0], Cell(Cell::Same{2, 2, -1}));
}

TEST(Tensors, AsPublished) {
    // These entries are centrosymmetric, so both tensors vanish. They are still listed, d first
    // and then r, with a title that gives the reason.
    for (const char* id : {"sio2", "si3n4", "si"}) {
        const auto& t = entry(id).tensors;
        ASSERT_EQ(t.size(), 2u) << id;
        EXPECT_EQ(t[0].kind, 0);
        EXPECT_EQ(t[1].kind, 1);
        for (const auto& z : t) {
            EXPECT_EQ(z.title, "zero by symmetry");
            EXPECT_FALSE(z.wavelength || z.source);
            EXPECT_EQ(z.clamping, 2);
        }
        EXPECT_TRUE(entry(id).constants.empty());
    }
    const auto& algan = entry("algan").tensors;
    ASSERT_EQ(algan.size(), 7u);
    EXPECT_EQ(algan[0].title, "x = 0, Maker fringes, 1064 nm");
    // The value is half of 5.3 and its uncertainty is 8 % of 5.3, halved with it: 0.08 * 5.3 / 2 =
    // 0.212. The 33 element goes the same way with 40 % of 7.4, giving 1.48. Writing the products
    // out keeps the exact comparison possible.
    EXPECT_EQ(algan[0].cells[2][0], Cell(Cell::Measured{2.65, 0.08 * 5.3 / 2}));
    EXPECT_EQ(algan[0].cells[2][2], Cell(Cell::Measured{-3.7, 0.4 * 7.4 / 2}));
    EXPECT_NEAR(algan[0].cells[2][0].as<Cell::Measured>()->uncertainty, 0.212, 1e-15);
    EXPECT_NEAR(algan[0].cells[2][2].as<Cell::Measured>()->uncertainty, 1.48, 1e-15);
    EXPECT_EQ(algan[6].title, "x = 0.666, Maker fringes, 1064 nm");

    const auto& mgo = entry("linbo3-mgo").tensors;
    ASSERT_EQ(mgo.size(), 7u);
    EXPECT_EQ(mgo[4].title, "r₂₂, bulk, unclamped, 632.8 nm");
    EXPECT_EQ(mgo[5].title, "r₂₂, bulk, unclamped, 1064 nm");
    EXPECT_EQ(mgo[6].title, "r₂₂, bulk, unclamped, 1550 nm");
    EXPECT_EQ(mgo[4].clamping, 1);
    EXPECT_EQ(mgo[0].title, "SHG, 1.064 µm");
    // rfind with position 0 finds the text only at the very start, so this is a prefix test and
    // the rest of the definition is left open.
    EXPECT_EQ(mgo[0].definition.rfind(
                  "d = χ⁽²⁾/2 in pm/V, Voigt notation (jk = 11, 22, 33, 23, 13, 12 → l = 1 … 6); ", 0),
              0u);

    const auto& aln = entry("aln");
    ASSERT_EQ(aln.tensors.size(), 3u);
    EXPECT_EQ(aln.tensors[0].kind, 0);
    EXPECT_EQ(aln.tensors[1].kind, 1);
    EXPECT_EQ(aln.constants.size(), 5u);
    // size() counts UTF-8 bytes, not visible characters.
    EXPECT_EQ(aln.constants[4].symbol.size(), 15u);

    const auto& gaas = entry("gaas").tensors;
    ASSERT_EQ(gaas.size(), 7u);
    EXPECT_EQ(gaas[2].title, "clamped, 1.52 µm");
    EXPECT_EQ(gaas[2].clamping, 0);
    EXPECT_EQ(gaas[2].cells[3][0], Cell(Cell::Measured{-1.5, 0.08}));
    // r₅₂ refers back to r₄₁, the measured cell just checked, so the number is held once.
    EXPECT_EQ(gaas[2].cells[4][1], Cell(Cell::Same{4, 1, 1}));
    EXPECT_EQ(gaas[2].definition, "Δ(1/n²)_i = Σ_k r_ik E_k in pm/V, Voigt notation (i = 1 … 6 for 11, 22, 33, 23, 13, 12)");
    const std::string& sign = gaas[3].conditions;
    // The whole conditions text of tensor 3 has to end that of tensor 2. Were it the longer one,
    // the subtraction would wrap and substr would throw.
    EXPECT_EQ(gaas[2].conditions.substr(gaas[2].conditions.size() - sign.size()), sign);

    const auto& inp = entry("inp");
    ASSERT_EQ(inp.tensors.size(), 8u);
    EXPECT_EQ(inp.tensors[1].title, "clamped, 1.306 µm");
    EXPECT_EQ(inp.tensors[7].title, "unclamped, 1.064 µm");
    // A Value cell has no uncertainty, so it is not equal to a Measured cell with the same number.
    EXPECT_EQ(inp.tensors[7].cells[3][0], Cell(Cell::Value{-1.32}));
    ASSERT_EQ(inp.constants.size(), 5u);
    EXPECT_EQ(inp.constants[1].note, "1.064 µm, room temperature; d = χ⁽²⁾/2");
    EXPECT_EQ(inp.constants[3].value, -44);

    const auto& ln = entry("linbo3").tensors;
    // The same tie as in the pattern for 3m: r₁₂ is minus r₂₂. Below, r₄₂ likewise refers to r₅₁,
    // where the measured 18.1 stands.
    EXPECT_EQ(ln[4].cells[0][1], Cell(Cell::Same{2, 2, -1}));
    EXPECT_EQ(ln[4].cells[4][0], Cell(Cell::Measured{18.1, 1.0}));
    EXPECT_EQ(ln[4].cells[3][1], Cell(Cell::Same{5, 1, 1}));
}

// Broken content is an internal fault: it throws, it never returns bad data.
void expect_invariant(const std::function<void()>& f, const std::string& message) {
    // Only InvariantFailure is caught. Another exception leaves the helper and fails the test
    // through the framework, and a plain return reaches the failure after the call.
    try {
        f();
        ADD_FAILURE() << "no invariant failure for " << message;
    } catch (const error::InvariantFailure& e) {
        // The message needs to appear somewhere in the exception's text, so wording around it may
        // change.
        EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
    }
}

TEST(Catalogue, ContentInvariants) {
    using G = cat::symmetry::Given;
    // Element 11 is zero in -43m. A value given for it contradicts the symmetry, and cells() must
    // refuse it and not drop it.
    const G off[] = {{Cell::Value{1}, 1, 1}};
    // The group that pattern() answers with an empty result is a fault here, because cells() is
    // called with the catalogue's own content.
    expect_invariant([] { (void)cat::symmetry::cells(0, "4mm", {}); }, "a point group the catalogue knows");
    expect_invariant([&] { (void)cat::symmetry::cells(0, "-43m", off); }, "-43m: element 11 isn't independent");
    // References differ in the same way: row() throws on an unknown key, while source_text falls
    // back to showing the key.
    expect_invariant([] { (void)cat::references::row("nobody-1900"); }, "no reference nobody-1900");
}

TEST(Coming, MissingData) {
    EXPECT_EQ(cat::coming::table().size(), 10u);
    EXPECT_TRUE(cat::coming::of("si").empty());
    const std::pair<const char*, std::size_t> counts[] = {{"algaas", 2}, {"linbo3", 1}, {"linbo3-mgo", 1},
                                                          {"ingap", 3},  {"inp", 1},    {"algan", 2}};
    std::size_t total = 0;
    for (auto [id, n] : counts) {
        EXPECT_EQ(entry(id).missing.size(), n) << id;
        total += n;
    }
    // The counts above add up to 2 + 1 + 1 + 3 + 1 + 2 = 10, the size of the table, so no row is
    // lost or belongs to an entry that isn't listed here.
    EXPECT_EQ(total, cat::coming::table().size());
    for (const char* id : {"sio2", "si3n4", "si", "gaas", "aln"}) EXPECT_TRUE(entry(id).missing.empty()) << id;
    const auto& algaas = entry("algaas").missing;
    EXPECT_EQ(algaas[0].what, "d₁₄(x)");
    // The note is put together from the source in the table's row, so the first row of the table
    // has to be the first one for algaas.
    EXPECT_EQ(algaas[0].note, "from " + std::string(cat::coming::table()[0].source) + ", coming");
    EXPECT_EQ(algaas[1], (cat::Missing{"r₄₁ at other x", "coming when a measurement is published"}));
    // The second field is the source. When it is empty the note can name no origin and takes the
    // general wording; otherwise it becomes "from …, coming".
    auto m = cat::coming::missing({{"w", "", "c", "d", "n", 0}, {"v", "Someone 2001", "", "", "", 0}});
    EXPECT_EQ(m[0].note, "coming when a measurement is published");
    EXPECT_EQ(m[1].note, "from Someone 2001, coming");
    for (const auto& i : cat::coming::table()) EXPECT_EQ(i.flag, 0);
}

TEST(References, TableAndOrder) {
    const auto rows = cat::references::table();
    EXPECT_EQ(rows.size(), 42u);
    std::set<std::string_view> keys;
    for (const auto& r : rows) EXPECT_TRUE(keys.insert(r.key).second) << r.key;
    EXPECT_EQ(rows.front().key, "li-1980");
    EXPECT_EQ(rows.back().key, "arbabi-goddard-2013");
    // li-1980 opens the table but is asked for last here, so the result shows that the caller's
    // order is kept, not the table's.
    const std::string_view order[] = {"luke-2015", "leviton-frey-2006", "li-1980"};
    const auto refs = cat::references::references(order);
    ASSERT_EQ(refs.size(), 3u);
    EXPECT_EQ(refs[0].key, "luke-2015");
    EXPECT_EQ(refs[1].key, "leviton-frey-2006");
    EXPECT_EQ(refs[2].key, "li-1980");
    EXPECT_FALSE(refs[0].url.has_value());
    EXPECT_TRUE(refs[1].url.has_value());
    // Every entry lists its references in its own order.
    EXPECT_EQ(entry("sio2").references[0].key, "malitson-1965");
    EXPECT_EQ(entry("linbo3-mgo").references.size(), 7u);
    EXPECT_EQ(entry("linbo3").references.back().key, "linbo3-thz-pockels-2025");
}

TEST(References, SourcesAsShown) {
    const auto& sio2 = entry("sio2");
    const auto& ref = sio2.references[0];
    // The citation, the DOI with its "doi:" prefix and the place within the work are joined with
    // ", ".
    EXPECT_EQ(cat::source_text(sio2, sio2.models[0].sources[0]),
              ref.citation + ", doi:" + ref.doi + ", Eq. (1), Table I");
    // A key that the entry doesn't list is shown as it stands, in place of a citation.
    EXPECT_EQ(cat::source_text(sio2, cat::Source{"nobody-1900", "p. 1"}), "nobody-1900, p. 1");
}

// References keep unconfirmed cells empty; what is shown leaves them out.
TEST(References, EmptyCitationOrDoiLeftOut) {
    const auto& algaas = entry("algaas");  // afromowitz-1974: nothing confirmed
    // With neither citation nor DOI to show, the key takes their place, so the reader still sees
    // which work is meant.
    EXPECT_EQ(cat::source_text(algaas, cat::Source{"afromowitz-1974", "Eq. (2)"}), "afromowitz-1974, Eq. (2)");
    const auto& algan = entry("algan");  // algan-chi2-2005: a citation without a DOI
    const auto sanford = cat::references::row("algan-chi2-2005");
    // Guards the example itself: once a DOI is filled in for this reference, the test stops here
    // and needs another row that has a citation only.
    ASSERT_FALSE(sanford.citation.empty());
    ASSERT_TRUE(sanford.doi.empty());
    EXPECT_EQ(cat::source_text(algan, cat::Source{"algan-chi2-2005", "Table 1"}),
              std::string(sanford.citation) + ", Table 1");
    for (const auto& e : catalogue()) {
        for (const auto& m : e.models)
            for (const auto& src : m.sources) {
                const auto shown = cat::source_text(e, src);
                // "doi:," would be an empty DOI left in the text, and a leading ", " an empty
                // citation.
                EXPECT_EQ(shown.find("doi:,"), std::string::npos) << shown;
                EXPECT_NE(shown.rfind(", ", 0), 0u) << shown;
            }
    }
}

TEST(Documentation, TablesAsPrinted) {
    // at() throws if the model has no table, where indexing would be undefined. Cells are strings
    // compared byte for byte, so digit grouping and the kind of minus sign count: this table uses
    // "−", the ferrini-2002 one an ASCII "-".
    const auto& sk = model("skauli-2003").tables.at(0);
    EXPECT_EQ(sk.headers[0], "");
    EXPECT_EQ(sk.rows[0][1], "1.425 000");
    EXPECT_EQ(sk.rows[0][2], "−0.000 371 64");
    EXPECT_EQ(sk.rows[3][2], "+0.000 011 36");
    EXPECT_EQ(sk.rows[6], (std::vector<std::string>{"$A$", "0.689 578", "", ""}));
    EXPECT_EQ(model("luke-2015").tables[0].rows[1][2], "1239842");

    const auto& ft = model("ferrini-2002-table").tables.at(0);
    // Rows run from 1.9 to 5.5 in steps of 0.1, which makes 37, and row 30 is 1.9 + 3.0 = 4.9.
    ASSERT_EQ(ft.rows.size(), 37u);
    EXPECT_EQ(ft.rows[0], (std::vector<std::string>{"1.9", "3.588", "0.077", "12.869", "0.554"}));
    EXPECT_EQ(ft.rows[30], (std::vector<std::string>{"4.9", "3.352", "3.755", "-2.864", "25.173"}));
    EXPECT_EQ(ft.rows[36][0], "5.5");

    const auto& r1 = model("rigler-2013-sample-1").tables.at(0);
    EXPECT_EQ(r1.caption, "Table II, sample 1: GaN, III-polar");
    EXPECT_EQ(r1.rows, (std::vector<std::vector<std::string>>{{"$A_{TE}$", "4.180"},
                                                              {"$B_{TE}$ (nm)", "182.8"},
                                                              {"$A_{TM}$", "4.300"},
                                                              {"$B_{TM}$ (nm)", "195.42"}}));
    EXPECT_EQ(model("rigler-2013-sample-8").tables.at(0).rows.size(), 2u);
    EXPECT_EQ(model("rigler-2015-n-polar").tables.at(0).rows[0], (std::vector<std::string>{"$A_o$", "3.110", "0.02"}));

    const auto& ge = model("gayer-2008-e").tables.at(0);
    ASSERT_EQ(ge.rows.size(), 10u);
    EXPECT_EQ(ge.rows[0], (std::vector<std::string>{"$a_1$", "5.756"}));
    EXPECT_EQ(ge.rows[9], (std::vector<std::string>{"$b_4$", "1.516×10⁻⁴"}));
    EXPECT_EQ(model("gayer-2008-o").tables.at(0).rows[8][1], "−4.641×10⁻⁹");

    const auto& g = model("gehrsitz-2000").tables;
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[0].rows[0][0], "$c_0$");
    EXPECT_EQ(g[0].rows[5][0], "$c_5$");
    EXPECT_EQ(g[0].rows[5][4], "503.79");
    EXPECT_EQ(model("gehrsitz-2000-gaas").tables[0].caption, "Table IV at x = 0 (Table II, GaAs Fit 2)");

    const auto& lf = model("leviton-frey-2006").tables.at(0);
    EXPECT_EQ(lf.rows[2], (std::vector<std::string>{"$T^2$", "5.27414E-07", "-4.49019E-07", "1.84595E-05",
                                                    "-6.53638E-08", "6.59069E-06", "1.01968E-04"}));
    const auto& zm = model("zelmon-1997-mgo").tables.at(0);
    // The header keeps the label as printed and says what the column really holds.
    // LithiumNiobatePairs checks that the materials are built from the exchanged columns.
    EXPECT_EQ(zm.headers[1], "$n_e$ (printed; is $n_o$)");
    EXPECT_EQ(zm.rows[0], (std::vector<std::string>{"$A$", "2.4272", "2.2454"}));
    // Both temperatures show the same tables; their names and remarks tell the two models apart.
    EXPECT_EQ(model("pettit-turner-1965-298k").tables, model("pettit-turner-1965-77k").tables);
    EXPECT_EQ(model("pettit-turner-1965-77k").remarks, "77 K; measured from 0.60 eV to the band edge (1.407 eV, Table II)");
}

TEST(Documentation, LithiumNiobatePairs) {
    // The MgO-doped crystal: the column printed n_e is used as n_o.
    auto built = model("zelmon-1997-mgo").build(std::nan(""), std::nan(""));
    ASSERT_TRUE(built.has_value());
    ASSERT_EQ(built->size(), 2u);
    EXPECT_EQ((*built)[0].name(), "LiNbO3 (o)");
    EXPECT_EQ((*built)[1].name(), "LiNbO3 (e)");
    // 2.4272 is the $A$ cell of the column printed n_e, and it has to end up in the ordinary
    // material.
    EXPECT_EQ((*built)[0].model().as<material::Model::Sellmeier>()->terms[0].b, 2.4272);
    // Lithium niobate has the larger index for the ordinary ray, so columns taken as printed would
    // turn this comparison round.
    EXPECT_GT((*built)[0].model().index(1.55).n, (*built)[1].model().index(1.55).n);
    EXPECT_EQ((*built)[0].provenance().database, "our own transcription of Table 2, columns exchanged, checked against the paper");
    // The undoped crystal's table needs no exchange, and its provenance doesn't mention one.
    auto congruent = model("zelmon-1997-congruent").build(std::nan(""), std::nan(""));
    EXPECT_EQ((*congruent)[0].provenance().database, "our own transcription of Table 1, checked against the paper");
}

}  // namespace

namespace {

// models_only gives the id, name and models of an entry and leaves tensors and references empty,
// so a caller mustn't take those empty lists as the entry's content. Its models have to equal
// those of the full entry.
TEST(Catalogue, ModelsOnlyLookupMatchesTheWholeEntry) {
    for (const auto& e : material::catalogue::entries::all()) {
        const auto light = material::catalogue::entries::models_only(e.id);
        ASSERT_TRUE(light.has_value()) << e.id;
        EXPECT_EQ(light->id, e.id);
        EXPECT_EQ(light->name, e.name);
        EXPECT_TRUE(light->models == e.models) << e.id;
        EXPECT_TRUE(light->tensors.empty());
        EXPECT_TRUE(light->references.empty());
        // Compares the lookup's result directly with the entry: an empty result is unequal, so a
        // miss fails the check without being dereferenced.
        EXPECT_TRUE(material::catalogue::entry(e.id) == e) << e.id;
    }
    EXPECT_FALSE(material::catalogue::entries::models_only("unobtainium").has_value());
}

}  // namespace
