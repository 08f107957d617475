// src/material/catalogue/entries.cpp — the entry table of the catalogue and
// its lookup. Each entry's index models are in index_models.cpp, its tensors
// and constants in tensors.cpp.
#include <array>

#include "material/catalogue/detail.hpp"
#include "text/text.hpp"

namespace material::catalogue {
namespace entries {
namespace {

// Assembles catalogue entries from a compile-time table. Each row holds an entry's id, texts,
// category and reference keys; build() adds to them the crystal chosen by crystal_of() and the
// models, tensors, constants, missing data and references that other functions look up by the same
// id. all() builds the whole table, one() a single row, and models_only() a lighter entry without
// the last four lists. Entries are made afresh on each call and returned by value, so callers
// share no state. The helpers at the end read a finished entry to find its default model or word a
// source.
Crystal amorphous(std::string_view note) {
    return Crystal{"∞∞m", "amorphous", std::string(note), std::nullopt, std::nullopt, false, true, 0};
}

// Shared by gaas, algaas, ingap and inp, which differ only in the note. The braces fill Crystal by
// position, so a change to its members must be followed in each initializer here.
Crystal zincblende(std::string_view note) {
    return Crystal{"-43m", "zincblende", std::string(note), "F-43m (No. 216)", std::nullopt, false, false, 1};
}

// Takes no note, unlike the other two helpers, because both lithium niobate entries use the same
// text.
Crystal trigonal_3m() {
    return Crystal{"3m",
                   "lithium niobate (ilmenite-like)",
                   "ferroelectric below its Curie temperature; the mirror plane is perpendicular to x",
                   "R3c (No. 161)",
                   "z (the c axis)",
                   false,
                   false,
                   3};
}

// One row of the entry table.
struct Row {
    // The key for every lookup that build() makes: crystal, physics, models and missing data. It
    // must be spelled as in kIds.
    std::string_view id;
    std::string_view name;
    std::string_view formula;
    std::string_view description;
    // Copied unchanged into the entry by build() and models_only().
    std::uint8_t category;
    // A view of one of the key arrays below, which differ in length and have static storage, so a
    // row never outlives its keys.
    std::span<const std::string_view> references;
};

// These arrays hold reference keys, not citations. A key that an entry's models cite through src()
// should also stand in that entry's array; otherwise source_text() finds no citation and shows the
// bare key. Here both silica models are covered: malitson-1965 cites itself and
// arbabi-goddard-2013, and leviton-frey-2006 cites itself.
constexpr std::string_view kSio2Refs[] = {"malitson-1965", "leviton-frey-2006", "arbabi-goddard-2013"};
constexpr std::string_view kSi3n4Refs[] = {"luke-2015", "arbabi-goddard-2013"};
constexpr std::string_view kSiRefs[] = {"li-1980"};
constexpr std::string_view kGaasRefs[] = {"skauli-2003",       "gehrsitz-2000",
                                          "gaas-eo-1992",      "gaas-eo-bulk-1976",
                                          "op-gaas-nonlinearity-2002", "chi2-absolute-scale-1997"};
constexpr std::string_view kAlgaasRefs[] = {"algaas-eo-mqw-1988",           "gehrsitz-2000",   "algaas-index-mbe-2021",
                                            "afromowitz-1974",              "algaas-on-insulator-shg-2024",
                                            "algaas-chi2-1993",             "algaas-parameters-1985"};
constexpr std::string_view kIngapRefs[] = {"tanaka-1986", "ferrini-2002", "ingap-optical-constants-1995",
                                           "ingap-chi2-1997", "ingap-on-insulator-2026"};
constexpr std::string_view kInpRefs[] = {"pettit-turner-1965", "inp-eo-raman-1984", "inp-shg-1974"};
constexpr std::string_view kAlnRefs[] = {"rigler-2015", "aln-index-crystals-1966", "aln-nonlinear-eo-2017",
                                         "aln-eo-waveguides-1992", "chi2-absolute-scale-1997"};
constexpr std::string_view kAlganRefs[] = {"rigler-2013", "algan-chi2-2005"};
constexpr std::string_view kLinbo3Refs[] = {"zelmon-1997",          "jundt-1997",
                                            "chi2-absolute-scale-1997", "linbo3-shg-melt-1971",
                                            "nlo-crystal-standards-1992", "chi2-measurements-1976",
                                            "linbo3-tensors-2002",  "linbo3-thz-pockels-2025"};
constexpr std::string_view kLinbo3MgoRefs[] = {"zelmon-1997",
                                               "gayer-2008",
                                               "chi2-absolute-scale-1997",
                                               "nlo-crystal-standards-1992",
                                               "linbo3-eo-accurate-2017",
                                               "linbo3-eo-method-2017",
                                               "linbo3-r22-dispersion-2007"};

// The row order is also the order in which all() returns the entries.
constexpr std::array<Row, 11> kRows = {{
    {"sio2", "Fused silica", "SiO₂",
     "The cladding and buried oxide of silicon photonics; a glass, isotropic and centrosymmetric.", 0, kSio2Refs},
    {"si3n4", "Silicon nitride (LPCVD)", "Si₃N₄",
     "Stoichiometric LPCVD nitride, the low-loss waveguide core of nitride photonics.", 0, kSi3n4Refs},
    {"si", "Silicon", "Si",
     "Crystalline silicon, the core of silicon photonics; centrosymmetric, so its bulk has no χ⁽²⁾ or Pockels effect "
     "in the electric-dipole approximation.",
     1, kSiRefs},
    {"gaas", "Gallium arsenide", "GaAs",
     "The direct-gap III-V semiconductor of lasers and of quasi-phase-matched mid-infrared nonlinear optics.", 1,
     kGaasRefs},
    {"algaas", "Aluminium gallium arsenide", "AlₓGa₁₋ₓAs",
     "The GaAs-lattice-matched alloy of III-V photonics: its gap and index set by the Al fraction x.", 1, kAlgaasRefs},
    {"ingap", "Indium gallium phosphide", "In₀.₄₉Ga₀.₅₁P",
     "The GaAs-lattice-matched III-V of χ⁽²⁾ integrated photonics: a large d14 and a 1.9 eV gap, with no two-photon "
     "absorption at 1.55 µm.",
     1, kIngapRefs},
    {"inp", "Indium phosphide", "InP",
     "The substrate of telecom lasers, modulators and the InP generic integration platforms.", 1, kInpRefs},
    {"aln", "Aluminium nitride", "AlN",
     "A wide-gap (6 eV) wurtzite crystal, sputtered or epitaxial, for UV to mid-IR photonics, piezoelectric and χ⁽²⁾ "
     "devices.",
     1, kAlnRefs},
    {"algan", "Aluminium gallium nitride", "AlₓGa₁₋ₓN",
     "The GaN–AlN alloy of UV optoelectronics and of quasi-phase-matched UV frequency conversion; the films of the "
     "rigler-2013 models span x = 0 to 0.30 in both polarities.",
     1, kAlganRefs},
    {"linbo3", "Lithium niobate (congruent)", "LiNbO₃",
     "The ferroelectric crystal of electro-optic modulators and periodically poled frequency conversion, in bulk and "
     "as thin film (LNOI).",
     2, kLinbo3Refs},
    {"linbo3-mgo", "Lithium niobate, 5 mol% MgO", "MgO:LiNbO₃",
     "Congruent lithium niobate doped with 5 mol% MgO against photorefractive damage, the usual crystal of "
     "periodically poled frequency converters.",
     2, kLinbo3MgoRefs},
}};

// The table lists the entries in the order of kIds, by which the makers of
// their models, tensors and constants are found.
constexpr bool table_in_id_order() {
    // Runs at compile time. Should the table have more rows than there are ids, reading past the
    // end of kIds isn't a constant expression, so the build stops there as well.
    for (std::size_t i = 0; i < kRows.size(); ++i)
        if (kRows[i].id != kIds[i]) return false;
    // Catches a table shorter than kIds, which the loop alone would accept.
    return kRows.size() == kIds.size();
}
// It also guarantees that each row's id is one of kIds, which made_for() requires of its callers.
static_assert(table_in_id_order(), "the entry table lists the entries in the order of kIds");

// Compares the id with each known case and lets what remains fall through to the lithium niobate
// crystal. A new entry therefore needs its own line here, or it would be given point group 3m.
Crystal crystal_of(std::string_view id) {
    if (id == "sio2") return amorphous("thermal and deposited oxides differ from fused silica by up to about 1e-2");
    if (id == "si3n4") return amorphous("a deposited film; its index depends on the deposition");
    if (id == "si")
        return Crystal{"m-3m",
                       "diamond",
                       "inhomogeneous strain, surfaces and a static field each give an effective χ⁽²⁾ that depends on "
                       "the device (the symmetry tag)",
                       "Fd-3m (No. 227)",
                       std::nullopt,
                       false,
                       true,
                       1};
    // Neither has a remark on its crystal, so the note is empty.
    if (id == "gaas" || id == "inp") return zincblende("");
    if (id == "algaas") return zincblende("a random alloy; lattice matched to GaAs for every x");
    if (id == "ingap")
        return zincblende("a disordered (random) alloy; CuPt ordering of the group-III sites lowers the symmetry to 3m "
                          "about a ⟨111⟩ axis and makes the crystal slightly birefringent (ingap-chi2-1997, Eq. (1))");
    if (id == "aln")
        return Crystal{"6mm",
                       "wurtzite",
                       "positive birefringence, n_e − n_o ≈ 0.05 (about 2.5 % in the thin films of the rigler-2015 "
                       "models and in bulk crystals), while one sputtered film of the literature is slightly negative",
                       "P6₃mc (No. 186)",
                       "z (the c axis)",
                       true,
                       false,
                       2};
    if (id == "algan")
        return Crystal{"6mm",
                       "wurtzite",
                       "III-metal-polar and N-polar films differ slightly in index, more at long wavelengths",
                       "P6₃mc (No. 186)",
                       "z (the c axis, normal to the films)",
                       true,
                       false,
                       2};
    return trigonal_3m();  // linbo3, linbo3-mgo
}

}  // namespace

namespace {
// Fills Entry by position, so the arguments must keep the order of its members. An id without rows
// in the table of missing data, such as gaas, simply gets an empty list there.
Entry build(const Row& r) {
    // Held in a local so that one call supplies both lists, which are then moved into the entry.
    Physics physics = physics_of(r.id);
    return Entry{std::string(r.id), std::string(r.name), std::string(r.formula),
                 std::string(r.description), crystal_of(r.id), models_of(r.id),
                 std::move(physics.tensors), std::move(physics.constants),
                 coming::missing(coming::of(r.id)), references::references(r.references), r.category};
}
}  // namespace

// Builds all eleven entries again on each call, with their models and bands; one() is the cheaper
// way to a single entry.
std::vector<Entry> all() {
    std::vector<Entry> out;
    out.reserve(kRows.size());
    for (const Row& r : kRows) out.push_back(build(r));
    return out;
}

// Needs an exact match, including case, and builds nothing until a row matches. An unknown key
// gives nullopt rather than an error.
std::optional<Entry> one(std::string_view key) {
    for (const Row& r : kRows)
        if (r.id == key) return build(r);
    return std::nullopt;
}

// Leaves tensors, constants, missing data and references empty, and so skips their lookups. With
// no references, source_text() on such an entry falls back to the key: "luke-2015, Eq. (1)".
std::optional<Entry> models_only(std::string_view key) {
    for (const Row& r : kRows)
        if (r.id == key)
            return Entry{std::string(r.id), std::string(r.name), std::string(r.formula),
                         std::string(r.description), crystal_of(r.id), models_of(r.id), {}, {}, {}, {},
                         r.category};
    return std::nullopt;
}

}  // namespace entries

// The switch has no default label, so a compiler can warn when a new axis is not handled. The
// return after it serves a value outside the enumeration.
std::string_view axis_name(Axis axis) {
    switch (axis) {
        case Axis::Isotropic: return "isotropic";
        case Axis::Ordinary: return "ordinary";
        case Axis::Extraordinary: return "extraordinary";
    }
    return "isotropic";
}

std::optional<Entry> entry(std::string_view key) { return entries::one(key); }

// The pointer refers into the entry passed in, so it is valid only while that entry lives and its
// models stay in place; a temporary entry must not be passed. The first flagged model wins, then
// the first model of all, and an entry without models gives nullptr.
const IndexModel* default_model(const Entry& entry) {
    for (const auto& m : entry.models)
        if (m.is_default) return &m;
    return entry.models.empty() ? nullptr : &entry.models.front();
}

// Joins citation, DOI and detail with commas. The first reference with the source's key decides
// the text; when none matches, the key stands in for the citation, as in "li-1980, Table 1, 293
// K".
std::string source_text(const Entry& entry, const Source& source) {
    for (const auto& r : entry.references) {
        if (r.key != source.key) continue;
        // What could not be confirmed is empty and left out: no "doi:," and
        // no leading comma; a reference without a citation shows its key.
        std::string out = r.citation.empty() ? source.key : r.citation;
        if (!r.doi.empty()) out += ", doi:" + r.doi;
        return out + ", " + source.detail;
    }
    return text::fmt("{}, {}", source.key, source.detail);
}

}  // namespace material::catalogue
