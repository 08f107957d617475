// src/material/catalogue/index_models.cpp — the index models of every entry:
// their documentation (formula, variables, coefficient tables as printed,
// accuracy, sources, remarks), parameters, ranges and build functions.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "material/catalogue/detail.hpp"
#include "material/catalogue/models.hpp"
#include "text/text.hpp"

namespace material::catalogue::entries {
namespace {

using Materials = error::Result<std::vector<Material>>;
// Describes the refractive-index models of each catalogue entry and ties each description to a
// function that computes it. models_of() picks the entry's maker by id; the maker returns
// IndexModel records with formula, printed tables, accuracy, sources, parameter limits, wavelength
// range and a build pointer. Build functions share the arguments (temperature, composition) and
// hand the work to the models namespace, ignoring what a model doesn't depend on. Most printed
// tables are text kept apart from the numbers used for computing, so a corrected coefficient must
// be changed in both places.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------ adapters

Materials one(error::Result<Material> made) {
    TAV_TRY(m, std::move(made));
    std::vector<Material> out;
    // Moved in with push_back because a braced list would copy the material.
    out.push_back(std::move(*m));
    return out;
}

// The band of a material built once at a fixed parameter; (NaN, NaN) when
// the model refuses it.
std::pair<double, double> band(const error::Result<Material>& m) {
    // Any comparison with NaN is false, so no wavelength tests as lying inside such a range.
    if (!m) return {kNaN, kNaN};
    return {m->shortest_um(), m->longest_um()};
}

// ------------------------------------------------------------ row makers

// [ "${first}_{rest}$", value ] for each symbol and value.
std::vector<std::vector<std::string>> symbol_rows(std::span<const std::string_view> symbols,
                                                  std::span<const std::string_view> values) {
    std::vector<std::vector<std::string>> out;
    // Stops at the shorter list, so a value left out drops the last rows of the table without an
    // error.
    for (std::size_t i = 0; i < symbols.size() && i < values.size(); ++i)
        out.push_back({text::fmt("${}_{}$", symbols[i].substr(0, 1), symbols[i].substr(1)), std::string(values[i])});
    return out;
}

// [ "$c_{i}$", five texts ] for i = 0, 1, ….
std::vector<std::vector<std::string>> numbered_rows(std::span<const std::array<std::string_view, 5>> rows) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::vector<std::string> r = {text::fmt("$c_{}$", i)};
        for (auto t : rows[i]) r.emplace_back(t);
        out.push_back(std::move(r));
    }
    return out;
}

// [ label, six texts ] for each pair.
std::vector<std::vector<std::string>> labelled_rows(std::span<const std::string_view> labels,
                                                    std::span<const std::array<std::string_view, 6>> rows) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < labels.size() && i < rows.size(); ++i) {
        std::vector<std::string> r = {std::string(labels[i])};
        for (auto t : rows[i]) r.emplace_back(t);
        out.push_back(std::move(r));
    }
    return out;
}

// [ label, first, second ] for each label zipped with a pair of texts.
std::vector<std::vector<std::string>> zelmon_rows(std::span<const std::string_view> labels,
                                                  std::span<const std::array<std::string_view, 2>> pairs) {
    std::vector<std::vector<std::string>> out;
    for (std::size_t i = 0; i < labels.size() && i < pairs.size(); ++i)
        out.push_back({std::string(labels[i]), std::string(pairs[i][0]), std::string(pairs[i][1])});
    return out;
}

// Each triple of texts as one row of three cells.
std::vector<std::vector<std::string>> one_term_rows(std::span<const std::array<std::string_view, 3>> triples) {
    std::vector<std::vector<std::string>> out;
    for (const auto& t : triples) out.push_back({std::string(t[0]), std::string(t[1]), std::string(t[2])});
    return out;
}

// The InGaP table: E with one decimal, n, κ, ε₁, ε₂ with three.
std::vector<std::vector<std::string>> numeric_rows(std::span<const std::array<double, 5>> rows) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows)
        out.push_back({text::fmt("{:.1}", r[0]), text::fmt("{:.3}", r[1]), text::fmt("{:.3}", r[2]),
                       text::fmt("{:.3}", r[3]), text::fmt("{:.3}", r[4])});
    return out;
}

// Rows may differ in length and nothing pads them, so callers write "" for a blank cell to keep
// the columns aligned with the headings.
std::vector<std::vector<std::string>> rows_of(std::initializer_list<std::initializer_list<std::string_view>> rows) {
    std::vector<std::vector<std::string>> out;
    // strings() copies the texts, so the rows don't depend on the braced lists, which end with the
    // call.
    for (auto r : rows) out.push_back(strings(r));
    return out;
}

// ------------------------------------------------------------ build functions

Materials build_leviton_frey(double t, double) { return one(models::leviton_frey(t)); }
// The tabulated silicon model holds at 293 K only, so a temperature passed here has no effect.
Materials build_silicon(double, double) { return one(material::silicon()); }
Materials build_malitson_heated(double t, double) { return one(models::malitson_heated(t)); }
Materials build_luke_heated(double t, double) { return one(models::luke_heated(t)); }
Materials build_li_temperature(double t, double) { return one(models::li_temperature(t)); }
Materials build_skauli(double t, double) { return one(models::skauli(t)); }
// Fixes x at 0, since the GaAs entry has no composition parameter.
Materials build_gehrsitz_gaas(double t, double) { return one(models::gehrsitz(0.0, t)); }
// The order changes here: build functions receive (t, x), while gehrsitz() takes (x, t). Both are
// doubles, so a swap would compile and compute with 0.3 K and x = 296.15.
Materials build_gehrsitz(double t, double x) { return one(models::gehrsitz(x, t)); }
Materials build_afromowitz(double, double x) { return one(models::afromowitz(x)); }
Materials build_tanaka(double, double x) { return one(models::tanaka(x)); }
Materials build_ferrini_sellmeier(double, double) { return one(models::ferrini_sellmeier()); }
Materials build_ferrini_table(double, double) { return one(models::ferrini_table()); }
// The two measured temperatures get a function each, because a plain function pointer can't carry
// the temperature along and the model isn't interpolated between them.
Materials build_pettit_turner_298(double, double) { return one(models::pettit_turner(298.0)); }
Materials build_pettit_turner_77(double, double) { return one(models::pettit_turner(77.0)); }
// The sample number is a template argument for the same reason: each instance is a separate
// function whose address can be stored. The result is already a list, so one() isn't needed.
template <std::uint8_t N>
Materials build_rigler_2013(double, double) { return models::rigler_2013(N); }
template <std::uint8_t I>
Materials build_rigler_2015(double, double) { return models::rigler_2015(I); }
Materials build_jundt(double t, double) { return one(models::jundt(t)); }
// The flag selects the axis: true for extraordinary here, false for ordinary in the next function.
Materials build_gayer_e(double t, double) { return one(models::gayer(true, t)); }
Materials build_gayer_o(double t, double) { return one(models::gayer(false, t)); }

// The two crystals' Zelmon sets, extraordinary first (B₁, C₁, B₂, C₂, B₃, C₃).
constexpr std::array<double, 12> kZelmonCongruent = {2.9804, 0.02047, 0.5981, 0.0666,  8.9543, 416.08,
                                                     2.6734, 0.01764, 1.229,  0.05914, 12.614, 474.6};
// The MgO-doped crystal with the published columns exchanged.
constexpr std::array<double, 12> kZelmonMgO = {2.2454, 0.01242, 1.3005, 0.05313, 6.8972, 331.33,
                                               2.4272, 0.01478, 1.4617, 0.05612, 9.6536, 371.216};

// [ordinary, extraordinary] from the two sets; the first failure wins.
Materials zelmon_pair(const std::array<double, 6>& extraordinary, const std::array<double, 6>& ordinary,
                      std::string_view table) {
    // The ordinary material is made first, so its error is the one reported if both sets are
    // refused.
    TAV_TRY(o, models::zelmon("LiNbO3 (o)", ordinary, table));
    TAV_TRY(e, models::zelmon("LiNbO3 (e)", extraordinary, table));
    std::vector<Material> out;
    // This order has to match the axes of the two zelmon-1997 records, {Ordinary, Extraordinary},
    // although the parameters come in the other way round. The two arrays have the same type, so
    // the compiler can't notice an exchange.
    out.push_back(std::move(*o));
    out.push_back(std::move(*e));
    return out;
}

// Cuts the twelve numbers into two sets of six: elements 0 to 5 are extraordinary, 6 to 11
// ordinary.
Materials pair_of(const std::array<double, 12>& c, std::string_view table) {
    std::array<double, 6> e{}, o{};
    std::copy(c.begin(), c.begin() + 6, e.begin());
    std::copy(c.begin() + 6, c.end(), o.begin());
    return zelmon_pair(e, o, table);
}
// The last argument names the published table and is handed on to models::zelmon() with each set.
Materials build_lithium_niobate(double, double) { return pair_of(kZelmonCongruent, "Table 1"); }
Materials build_lithium_niobate_mgo(double, double) { return pair_of(kZelmonMgO, "Table 2, columns exchanged"); }

// ------------------------------------------------------------ fused silica

std::vector<IndexModel> sio2() {
    const auto preset = material::silica();
    // Used just for the remark of the first model. A preset without a temperature would make the
    // remark read 0 K.
    const double t = preset.provenance().temperature.value_or(0.0);

    // The heating term is added to n², not to n: 2n₀·Δn raises n by about Δn. At 100 °C, T − T₀ =
    // 80 K gives Δn = 0.95e-5 × 80 = 7.6e-4 at 1.55 µm. The limits come from the same constants as
    // those of the nitride model, so changing them affects both.
    IndexModel malitson{
        .id = "malitson-1965",
        .name = "Malitson 1965",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 - 1 = \sum_{i=1}^{3} \frac{A_i\,\lambda^2}{\lambda^2 - \lambda_i^2} + 2 n_0 \frac{dn}{dT} (T - T_0))~",
        .variables = R"~($\lambda$ in µm, in air; $A_i$ and $\lambda_i$ (µm) from Eq. (1); $T_0$ = 293.15 K; $n_0$ the index at 1.55 µm and $T_0$; $dn/dT$ = 0.95e-5/K, measured at 1.55 µm on deposited oxide, raises the index above 20 °C to first order, up to 100 °C)~",
        .tables = {{"Eq. (1), fused silica at 20 °C",
                    strings({"$i$", "$A_i$", R"~($\lambda_i$ (µm))~"}),
                    rows_of({{"1", "0.6961663", "0.0684043"},
                             {"2", "0.4079426", "0.1162414"},
                             {"3", "0.8974794", "9.896161"}})}},
        .accuracy = "interpolates the 60 measured wavelengths to 1.05e-5 on average (five decimals)",
        .sources = {src("malitson-1965", "Eq. (1), Table I"),
                    src("arbabi-goddard-2013", "the thermo-optic coefficient of the oxide")},
        .remarks = text::fmt("20 °C (Provenance: {} K); the index relative to air", t),
        .temperature = temperature(models::kHeatedLow, models::kHeatedHigh, models::kHeatedLow),
        .composition = std::nullopt,
        .build = build_malitson_heated,
        .range_um = {0.21, 3.71},
        .is_default = true,
    };

    // One label for each row below, in rising powers of T; labelled_rows() pairs them by position.
    static constexpr std::string_view labels[] = {"constant", "$T$", "$T^2$", "$T^3$", "$T^4$"};
    // The columns are S₁ to S₃, then λ₁ to λ₃. For S₁ at 295 K the terms are 1.10127 − 0.01458 +
    // 0.04590 − 0.04100 + 0.01333 = 1.1049. The higher terms are large and nearly cancel, so no
    // printed digit can be dropped.
    static constexpr std::array<std::string_view, 6> printed[] = {
        {"1.10127E+00", "1.78752E-05", "7.93552E-01", "-8.90600E-02", "2.97562E-01", "9.34454E+00"},
        {"-4.94251E-05", "4.76391E-05", "-1.27815E-03", "9.08730E-06", "-8.59578E-04", "-7.09788E-03"},
        {"5.27414E-07", "-4.49019E-07", "1.84595E-05", "-6.53638E-08", "6.59069E-06", "1.01968E-04"},
        {"-1.59700E-09", "1.44546E-09", "-9.20275E-08", "7.77072E-11", "-1.09482E-08", "-5.07660E-07"},
        {"1.75949E-12", "-1.57223E-12", "1.48829E-10", "6.84605E-14", "7.85145E-13", "8.21348E-10"},
    };
    // This index is absolute, while that of malitson-1965 is relative to air. Air has an index of
    // about 1.00027, so the two differ by roughly 4e-4 before any correction, far more than either
    // fit's error.
    IndexModel leviton{
        .id = "leviton-frey-2006",
        .name = "Leviton & Frey 2006",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2(\lambda, T) - 1 = \sum_{i=1}^{3} \frac{S_i(T)\,\lambda^2}{\lambda^2 - \lambda_i^2(T)}, \quad S_i(T) = \sum_{j=0}^{4} S_{ij}\,T^j, \quad \lambda_i(T) = \sum_{j=0}^{4} \lambda_{ij}\,T^j)~",
        .variables = R"~($\lambda$ in µm, $T$ in K; the absolute (vacuum) index of Corning 7980)~",
        .tables = {{"Table 3, Corning 7980 fused silica",
                    strings({"term", "$S_1$", "$S_2$", "$S_3$", R"~($\lambda_1$)~", R"~($\lambda_2$)~",
                             R"~($\lambda_3$)~"}),
                    labelled_rows(labels, printed)}},
        .accuracy = "the measurements' uncertainty: 0.7e-5 to 1.8e-5 (Table 1); the fit's residuals below 2e-6 rms",
        .sources = {src("leviton-frey-2006", "Table 3 (Table 4 tabulates it)")},
        .remarks = "valid from cryogenic to room temperature (30 to 300 K); according to the paper it agrees with the "
                   "malitson-1965 formula, corrected to vacuum, to better than 1e-5 below 2 µm",
        .temperature = temperature(30, 300, 295),
        .composition = std::nullopt,
        .build = build_leviton_frey,
        .range_um = {0.4, 2.6},
        .is_default = false,
    };
    // The records are built as locals and moved in, because initializing the vector from a braced
    // list would copy their strings and tables.
    std::vector<IndexModel> out;
    out.push_back(std::move(malitson));
    out.push_back(std::move(leviton));
    return out;
}

// ------------------------------------------------------------ silicon nitride, silicon

std::vector<IndexModel> si3n4() {
    std::vector<IndexModel> out;
    out.push_back(IndexModel{
        .id = "luke-2015",
        .name = "Luke et al. 2015",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 = 1 + \frac{3.0249\,\lambda^2}{\lambda^2 - 135.3406^2} + \frac{40314\,\lambda^2}{\lambda^2 - 1239842^2} + 2 n_0 \frac{dn}{dT} (T - T_0))~",
        .variables = R"~($\lambda$ in nm, as the paper writes it; $T_0$ = 293.15 K; $n_0$ the index at 1.55 µm and $T_0$; $dn/dT$ = 2.45e-5/K)~",
        .tables = {{"Eq. (1)", strings({"term", "strength", "resonance (nm)"}),
                    rows_of({{"1", "3.0249", "135.3406"}, {"2", "40314", "1239842"}})}},
        .accuracy = "a fit to ellipsometry from 193 nm to 33 µm; the paper states no uncertainty",
        .sources = {src("luke-2015", "Eq. (1)"),
                    src("arbabi-goddard-2013", "the thermo-optic coefficient of the nitride")},
        .remarks = "a 340 nm film annealed at 1200 °C, on thermal oxide; no temperature stated, so the fit is taken "
                   "at 20 °C; above it the thermo-optic coefficient measured at 1.55 µm on stoichiometric nitride "
                   "raises the index, to first order; the range stops at 100 °C, the heating of thermal tuning",
        .temperature = temperature(models::kHeatedLow, models::kHeatedHigh, models::kHeatedLow),
        .composition = std::nullopt,
        .build = build_luke_heated,
        .range_um = {0.31, 5.504},
        .is_default = true,
    });
    return out;
}

// Offers two forms of the same source: a fit with temperature, which is the default, and the table
// at 293 K.
std::vector<IndexModel> si() {
    std::vector<IndexModel> out;
    // The expansion row is in per cent, so it must be divided by 100 before it enters L(T). At 293
    // K it nearly vanishes (−0.00025 %), so L = 1; with ε = 11.6517 and A = 1.0300, n² at 1.55 µm
    // is 11.6517 + 1.0300/2.4025 = 12.0804 and n = 3.4757.
    out.push_back(IndexModel{
        .id = "li-1980-t",
        .name = "Li 1980, n(λ, T)",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2(\lambda, T) = \varepsilon(T) + \frac{L(T)}{\lambda^2}\,(A_0 + A_1 T + A_2 T^2), \quad L(T) = \exp\!\left(-3\,\frac{\Delta L(T)}{L_{293}}\right))~",
        .variables = R"~($\lambda$ in µm, $T$ in K; $\Delta L/L_{293}$ the linear thermal expansion from 293 K (in per cent in the table))~",
        .tables = {{"the temperature form of the fit",
                    strings({"", "constant", "$T$", "$T^2$", "$T^3$"}),
                    rows_of({{R"~($\varepsilon$)~", "11.4445", "2.7739e-4", "1.7050e-6", "−8.1347e-10"},
                             {"$A$", "0.8948", "4.3977e-4", "7.3835e-8", ""},
                             {R"~($\Delta L/L_{293}$ (%))~", "−0.071", "1.887e-4", "1.934e-7", "−4.544e-11"}})}},
        .accuracy = "±2e-4, the uncertainty Li states; it reproduces Table 1 at 293 K within it",
        .sources = {src("li-1980", "the temperature form of the fit; Table 1")},
        .remarks = "from 293 K up: below 293 K the paper's thermal expansion takes another form, not carried here "
                   "(the li-1980 table holds at 293 K)",
        .temperature = temperature(293.0, 1600.0, 293.0),
        .composition = std::nullopt,
        .build = build_li_temperature,
        .range_um = {1.2, 14.0},
        .is_default = true,
    });
    // With neither temperature nor composition set, this record offers no parameter, in keeping
    // with build_silicon(), which ignores both arguments.
    out.push_back(IndexModel{
        .id = "li-1980",
        .name = "Li 1980",
        .axes = {Axis::Isotropic},
        .formula = R"~(n(\lambda) = \text{Table 1 (293 K), through a natural cubic spline})~",
        .variables = R"~($\lambda$ in µm)~",
        .tables = {},
        .accuracy = "±2e-4, the uncertainty Li states",
        .sources = {src("li-1980", "Table 1, 293 K")},
        .remarks = "293 K; 35 recommended values",
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = build_silicon,
        .range_um = {1.2, 14.0},
        .is_default = false,
    });
    return out;
}

// ------------------------------------------------------------ GaAs and AlGaAs

IndexModel gehrsitz_model(bool gaas) {
    // Row i holds the coefficients of xⁱ for A, C₁, E₁², 1/C₀ and E₀. Symbols in the first row
    // mark constant terms that vary with temperature and are given by the tables below.
    static constexpr std::array<std::string_view, 5> table4[] = {
        {"$A_0(T)$", "21.5647", "$E_{10}^2(T)$", "50.535", "$E_{\\Gamma}(T)$ of GaAs"},
        {"−16.159", "113.74", "11.006", "−150.7", "1.1308"},
        {"43.511", "−122.5", "−3.08", "−62.209", "0.1436"},
        {"−71.317", "108.401", "0", "797.16", "0"},
        {"57.535", "−47.318", "0", "−1125", "0"},
        {"−17.451", "0", "0", "503.79", "0"},
    };
    // As an example, 1/C₀ at x = 0.3 is 50.535 − 45.210 − 5.599 + 21.523 − 9.113 + 1.224 = 13.361
    // µm².
    CoefficientTable t1{"Table IV: c(x, T) = c₀(T) + c₁x + … + c₅x⁵",
                        strings({"", "$A$", "$C_1$ (µm⁻²)", "$E_1^2$ (µm⁻²)", "$1/C_0$ (µm²)", "$E_0$ (µm⁻¹)"}),
                        numbered_rows(table4)};
    // At x = 0 just the constant terms remain, so the two numbers repeat those in the first row of
    // table4 and must stay equal to them.
    CoefficientTable t2{"Table IV at x = 0 (Table II, GaAs Fit 2)", strings({"", "value"}),
                        rows_of({{"$C_1$ (µm⁻²)", "21.5647"}, {"$1/C_0$ (µm²)", "50.535"}})};
    // The headings carry the powers of ten: the entry 7.178 means a₁ = 7.178e-4 per kelvin. At
    // 296.15 K, A₀ = 5.9613 + 0.2126 − 0.0836 = 6.0903.
    CoefficientTable t3{"Table II, GaAs Fit 2: A₀(T) = a₀ + a₁T + a₂T², E₁₀²(T) = e₀ + e₁T + e₂T²",
                        strings({"", "$a_0$, $e_0$", R"~($a_1, e_1$ ($\times 10^{-4}$ K⁻¹))~",
                                 R"~($a_2, e_2$ ($\times 10^{-6}$ K⁻²))~"}),
                        rows_of({{"$A$", "5.9613", "7.178", "−0.953"}, {"$E_1^2$ (µm⁻²)", "4.7171", "−3.237", "−1.358"}})};
    // These energies are in eV and meV, while E₀ in the formula is in µm⁻¹. Dividing by 1.239856
    // converts them: 1.5192 eV is 1.2253 µm⁻¹. At 296.15 K the expression for the gap gives about
    // 1.426 eV.
    CoefficientTable t4{"Eq. (11), the direct gap of GaAs", strings({"", "value"}),
                        rows_of({{R"~($E_\Gamma(0)$)~", "1.5192 eV"},
                                 {R"~($E_\mathrm{Deb}$)~", "15.9 meV"},
                                 {R"~($E_\mathrm{TO}$)~", "33.6 meV"},
                                 {"$S$", "1.8"},
                                 {R"~($S_\mathrm{TO}$)~", "1.1"}})};
    // Both columns are printed a thousand times too large, as their headings say: C₂ of GaAs is
    // 1.55e-3 µm⁻². The formula weights the GaAs row by 1 − x and the AlAs row by x, so AlAs drops
    // out at x = 0.
    CoefficientTable t5{"Table II, the reststrahl terms of Eq. (13)",
                        strings({"", "$10^3 C_2$ (µm⁻²)", "$10^3 E_2^2$ (µm⁻²)"}),
                        rows_of({{"GaAs", "1.55", "0.724"}, {"AlAs", "2.61", "1.331"}})};
    std::vector<CoefficientTable> tables;
    // Only the table that suits the entry is kept; the other is discarded with the function's
    // locals.
    tables.push_back(gaas ? std::move(t2) : std::move(t1));
    tables.push_back(std::move(t3));
    tables.push_back(std::move(t4));
    tables.push_back(std::move(t5));
    // The band is computed at the default parameters, x = 0 or 0.3 and 296.15 K, and holds for
    // those values alone, because the short-wavelength end follows the gap. If a default changes,
    // the arguments of band() must change with it.
    return IndexModel{
        .id = gaas ? "gehrsitz-2000-gaas" : "gehrsitz-2000",
        .name = "Gehrsitz et al. 2000",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 = A + \frac{C_0}{E_0^2 - E^2} + \frac{C_1}{E_1^2 - E^2} + (1-x)\frac{C_2}{E_2^2 - E^2} + x\,\frac{C_3}{E_3^2 - E^2}, \quad E = \frac{1}{\lambda}, \quad E_0 = E_\Gamma)~",
        .variables = R"~($E$ in µm⁻¹ ($E$/eV $= 1.239856\,E$/µm⁻¹); $A$, $C_1$, $E_1^2$, $1/C_0$, $E_0$ are polynomials in $x$ (Eq. (16), Table IV) whose constant terms follow GaAs's temperature dependence: $A_0(T)$, $E_{10}^2(T)$ (Table II) and $E_{\Gamma}(T) = E_\Gamma(0) + S E_\mathrm{Deb}[1 - \coth(E_\mathrm{Deb}/2k_BT)] + S_\mathrm{TO} E_\mathrm{TO}[1 - \coth(E_\mathrm{TO}/2k_BT)]$ (Eq. (11)); the last two terms are the GaAs- and AlAs-like reststrahl bands (Eq. (13)))~",
        .tables = std::move(tables),
        .accuracy = "against the measured data at 23 °C (Table IV): σ ≤ 2.5e-3 and Δn_max ≤ 9.5e-3, except x = 0.427 "
                    "(σ 9.9e-3), which the paper attributes to a systematic error of that sample; the measurements "
                    "themselves: Δn = 5e-4 (grating coupling, 0.73–0.83 µm), < 4e-3 (transmission, 0.5–2 µm), < 8e-3 "
                    "beyond 2 µm",
        .sources = {src("gehrsitz-2000", "Eqs. (11)–(13), (16); Tables II and IV")},
        .remarks = "the range starts 30 meV below the direct gap (0.024 µm⁻¹, where the paper's agreement holds) and "
                   "at 0.47 µm at the shortest (the shortest wavelength measured); it ends at 3 µm, the longest "
                   "measured. Temperatures: GaAs's dependence was fitted from 103 to 298 K; the ternaries' dn/dT was "
                   "measured from 15 to 40 °C",
        .temperature = temperature(103, 313.15, 296.15),
        .composition = gaas ? std::nullopt : std::optional(composition("x", "Al fraction", 0, 1, 0.3)),
        .build = gaas ? build_gehrsitz_gaas : build_gehrsitz,
        .range_um = band(models::gehrsitz(gaas ? 0.0 : 0.3, 296.15)),
        .is_default = true,
    };
}

std::vector<IndexModel> gaas() {
    std::vector<IndexModel> out;
    // The limits are in kelvin, while the formula counts ΔT from 22 °C, which is the default
    // 295.15 K. At the upper limit, 368.15 K or 95 °C, ΔT = 73 and E₀ = 1.425 − 0.02713 − 0.00400
    // = 1.3939 eV.
    out.push_back(IndexModel{
        .id = "skauli-2003",
        .name = "Skauli et al. 2003",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 = 1 + \frac{A}{\pi}\ln\frac{E_1^2 - (\hbar\omega)^2}{E_0^2 - (\hbar\omega)^2} + \frac{\langle\varepsilon_2\rangle}{\pi}\ln\frac{E_2^2 - (\hbar\omega)^2}{E_1^2 - (\hbar\omega)^2} + \frac{G_3}{E_3^2 - (\hbar\omega)^2})~",
        .variables = R"~($\hbar\omega = 1.239842/\lambda$ in eV ($\lambda$ in µm); each energy is a constant plus a linear (and for $E_0$ a quadratic) term in $\Delta T = T - 22$ °C. This is the Pikhtin form, Eq. (12), which the paper recommends over its Sellmeier form, Eq. (13))~",
        .tables = {{"Table II, the Pikhtin form (Eq. (12))",
                    strings({"", "constant", R"~($\times\Delta T$)~", R"~($\times\Delta T^2$)~"}),
                    rows_of({{"$E_0$ (eV)", "1.425 000", "−0.000 371 64", "−7.497×10⁻⁷"},
                             {"$E_1$ (eV)", "2.400 356", "−0.000 514 58", ""},
                             {"$E_2$ (eV)", "7.691 979", "−0.000 465 45", ""},
                             {"$E_3$ (eV)", "0.034 303", "+0.000 011 36", ""},
                             {R"~($\langle\varepsilon_2\rangle$)~", "12.993 86", "", ""},
                             {"$G_3$", "0.002 181 76", "", ""},
                             {"$A$", "0.689 578", "", ""}})}},
        .accuracy = "n to ±0.2% (a systematic error of the sample's thickness, the same at every wavelength); "
                    "differences of indices to 0.2% of themselves (uncorrelated errors ≤ ±0.007% in n); dn/dT to "
                    "±1.4%, d²n/dT² to ±15%",
        .sources = {src("skauli-2003", "Eq. (12), Table II")},
        .remarks = "measured from 22 to 95 °C by FTIR and interferometry, and checked against quasi-phase-matching "
                   "data at 21 °C, which the temperature range admits; toward the band gap both of the paper's fits "
                   "leave an older index compilation, so the range stops at 0.97 µm, the shortest wavelength "
                   "measured. The GaAs default: measured on GaAs itself across its transparency and checked by "
                   "quasi-phase matching, while gehrsitz-2000 at x = 0 reaches the gap and 103 K",
        .temperature = temperature(294.15, 368.15, 295.15),
        .composition = std::nullopt,
        .build = build_skauli,
        .range_um = {0.97, 17.0},
        .is_default = true,
    });
    // gehrsitz_model() returns its record flagged as default. Clearing the flag leaves one default
    // in this entry, so the choice doesn't rest on the order of the list.
    IndexModel g = gehrsitz_model(true);
    g.is_default = false;  // skauli-2003 is the GaAs default
    out.push_back(std::move(g));
    return out;
}

// Here the shared record keeps its default flag, and the older model follows it for comparison.
std::vector<IndexModel> algaas() {
    std::vector<IndexModel> out;
    out.push_back(gehrsitz_model(false));
    // At the default x = 0.3 the table gives E₀ = 3.9274, E_d = 35.365 and E_Γ = 1.424 + 0.3798 +
    // 0.0234 = 1.8272 eV. By the rule in the remarks the range then starts at 1.8272 − 0.039 =
    // 1.7882 eV, or 0.693 µm. For x = 1 the gap is 2.95 eV, so the limit of 2 eV applies instead.
    out.push_back(IndexModel{
        .id = "afromowitz-1974",
        .name = "Afromowitz 1974",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 = 1 + M_{-1} + M_{-3}E^2 + \frac{\eta}{\pi}E^4 \ln\frac{E_f^2 - E^2}{E_\Gamma^2 - E^2}, \quad E_f^2 = 2E_0^2 - E_\Gamma^2, \quad \eta = \frac{\pi E_d}{2E_0^3(E_0^2 - E_\Gamma^2)}, \quad M_{-1} = \frac{\eta}{2\pi}(E_f^4 - E_\Gamma^4), \quad M_{-3} = \frac{\eta}{\pi}(E_f^2 - E_\Gamma^2))~",
        .variables = R"~($E$ the photon energy in eV; $E_0$ and $E_d$ the single oscillator's energies and $E_\Gamma$ the direct gap, each a function of $x$ (the appendix))~",
        .tables = {{"Appendix, Ga₁₋ₓAlₓAs (eV)", strings({"", "constant", "$x$", "$x^2$"}),
                    rows_of({{"$E_0$", "3.65", "0.871", "0.179"},
                             {"$E_d$", "36.1", "−2.45", ""},
                             {R"~($E_\Gamma$)~", "1.424", "1.266", "0.26"}})}},
        .accuracy = "within 0.004 of GaAs data from 0.895 to 1.7 µm; of AlAs within 0.004 to 1.5 eV and 0.014 to 2 "
                    "eV; compared with alloy data up to x = 0.38",
        .sources = {src("afromowitz-1974", "Eqs. (7)–(12), appendix")},
        .remarks = "room temperature; the range starts 0.039 eV below the gap (where GaAs was checked, 0.895 µm) but "
                   "not above 2 eV (where AlAs was checked) and ends at 1.7 µm. An older model kept for comparison, "
                   "gehrsitz-2000 being the default; a further published model, fitted for x ≤ 0.38, states no range "
                   "or accuracy and is therefore not among the models",
        .temperature = std::nullopt,
        .composition = composition("x", "Al fraction", 0, 1, 0.3),
        .build = build_afromowitz,
        .range_um = band(models::afromowitz(0.3)),
        .is_default = false,
    });
    return out;
}

// ------------------------------------------------------------ phosphides

std::vector<IndexModel> ingap() {
    std::vector<IndexModel> out;
    // The composition ends at 0.51 because the Ga fraction, 0.51 − x, is then used up. The slopes
    // lead to the printed end values: 3.39 + 1.216 × 0.51 = 4.01 and 28.07 + 3.373 × 0.51 = 29.79.
    // The band is taken at x = 0, the default.
    out.push_back(IndexModel{
        .id = "tanaka-1986",
        .name = "Tanaka et al. 1986",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 - 1 = \frac{E_0 E_d}{E_0^2 - E^2}, \quad E_0 = 3.39 + 1.216x, \quad E_d = 28.07 + 3.373x)~",
        .variables = "$E$ the photon energy in eV; the single-effective-oscillator model with $E_0$ and $E_d$ in eV; $x$ "
                     "the Al content of In₀.₄₉Ga₀.₅₁₋ₓAlₓP, $x = 0$ being lattice-matched InGaP",
        .tables = {{"Eqs. (2)–(4) and p. 986 (eV)", strings({"", "In₀.₄₉Ga₀.₅₁P", "In₀.₄₉Al₀.₅₁P", "per unit $x$"}),
                    rows_of({{"$E_0$", "3.39", "4.01", "1.216"}, {"$E_d$", "28.07", "29.79", "3.373"}})}},
        .accuracy = "no number stated ('sufficient agreement' with the measured points); n from reflectance minima of "
                    "0.4–1.2 µm layers on GaAs",
        .sources = {src("tanaka-1986", "Eqs. (2)–(4); p. 986")},
        .remarks = "MBE layers at room temperature (300 K), measured from 0.6 to 1.3 eV (0.95–2.07 µm), which is the "
                   "range here; other publications use this model for n at 1.55 µm, while bonded films need their "
                   "own ellipsometry",
        .temperature = std::nullopt,
        .composition = composition("x", "Al content (In₀.₄₉Ga₀.₅₁₋ₓAlₓP)", 0, 0.51, 0),
        .build = build_tanaka,
        .range_um = band(models::tanaka(0.0)),
        .is_default = true,
    });
    // C is printed as a wavelength and squared in the formula. At 1.55 µm, n² = 6.058 + 3.5843 =
    // 9.6423 and n = 3.105, against 3.125 from tanaka-1986 at x = 0; that is the 0.6 % named in
    // the remarks.
    out.push_back(IndexModel{
        .id = "ferrini-2002-sellmeier",
        .name = "Ferrini et al. 2002, below the gap",
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 = A + B\,\frac{\lambda^2}{\lambda^2 - C^2})~",
        .variables = R"~($\lambda$ and $C$ in µm (Eq. (5)))~",
        .tables = {{"Table 2, Sellmeier parameters of sample EPI 61 (undoped)", strings({"$A$", "$B$", "$C$ (µm)"}),
                    rows_of({{"6.058", "3.27", "0.459"}})}},
        .accuracy = "no number stated for n; reflectance accurate to 0.005 (far infrared) and 0.5% (0.4–6 eV); the "
                    "Sellmeier and the interband (PSM) fit are 'quasi coincident' from 0.05 to 1.8 eV",
        .sources = {src("ferrini-2002", "Eq. (5), Table 2")},
        .remarks = "undoped, highly disordered In₀.₄₉Ga₀.₅₁P (3.23 µm, MOVPE on GaAs) at room temperature, fitted to "
                   "the reflectance fringes where k = 0, from about 0.05 to 1.8 eV (0.69–24.8 µm); doped samples "
                   "differ by up to 0.4 in A; against tanaka-1986 in their common range (0.95–2.07 µm) it is lower by "
                   "0.6 % at 1.55 µm and 1.9 % at 0.95 µm",
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = build_ferrini_sellmeier,
        .range_um = band(models::ferrini_sellmeier()),
        .is_default = false,
    });
    // The ends of the range follow from λ = 1.239842/E: 1.9 eV is 0.653 µm and 5.5 eV is 0.225 µm.
    // The rising energies of the table therefore run toward shorter wavelengths.
    out.push_back(IndexModel{
        .id = "ferrini-2002-table",
        .name = "Ferrini et al. 2002, above the gap",
        .axes = {Axis::Isotropic},
        .formula = R"~(\tilde n(\lambda) = n + ik \text{ from Table 3, through natural cubic splines in } \lambda)~",
        .variables = R"~($\lambda = 1.239842/E$ µm for the photon energy $E$ in eV)~",
        .tables = {{"Table 3, sample EPI 61 (the second of the two rows printed 4.2 eV; the first is 4.1)",
                    strings({"$E$ (eV)", "$n$", "$k$", R"~($\varepsilon_1$)~", R"~($\varepsilon_2$)~"}),
                    numeric_rows(models::ferrini_rows())}},
        .accuracy = "ellipsometry and reflectance; their n and k agree within 5% over the ellipsometric range (Sec. "
                    "3.3); the table's ε₁ = n² − k² and ε₂ = 2nk hold to its last digit",
        .sources = {src("ferrini-2002", "Table 3")},
        .remarks = "undoped In₀.₄₉Ga₀.₅₁P (EPI 61) at room temperature, 1.9 to 5.5 eV (0.225–0.653 µm), lossy: the "
                   "interband region",
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = build_ferrini_table,
        .range_um = band(models::ferrini_table()),
        .is_default = false,
    });
    return out;
}

// Makes one record for each measured temperature. The temperature is part of the id and not a
// parameter, so the caller may pass 298 or 77 and nothing between.
IndexModel pettit_turner_model(double t) {
    // Exact comparison of doubles works here because the callers pass these whole numbers as
    // literals, and a double holds them exactly.
    TAV_ASSERT(t == 298.0 || t == 77.0, "298 or 77 K");
    // The whole number makes the id read "pettit-turner-1965-298k". Converting a double outside
    // the range of unsigned is undefined in C++, and the clamp keeps the value within it.
    const auto k = static_cast<unsigned>(std::clamp(t, 0.0, 4294967295.0));
    // Decides the band edge in the remark, the build function and the default flag together, so
    // the three can't disagree.
    const bool warm = t == 298.0;
    // The table gives C² itself, so it must not be squared again. At 1.55 µm and 298 K, with λ² =
    // 2.4025×10⁸ Å², n² = 7.255 + 2.316 × 2.4025/2.0103 = 10.0228 and n = 3.166. Both rows of the
    // table are shown in either record.
    return IndexModel{
        .id = text::fmt("pettit-turner-1965-{}k", k),
        .name = text::fmt("Pettit & Turner 1965, {} K", k),
        .axes = {Axis::Isotropic},
        .formula = R"~(n^2 = A + \frac{B\lambda^2}{\lambda^2 - C^2})~",
        .variables = "$\\lambda$ in Å, as the paper writes it",
        .tables = {{"Table I", strings({"$T$", "$A$", "$B$", "$C^2$ (Å²)"}),
                    rows_of({{"298 K", "7.255", "2.316", "0.3922×10⁸"}, {"77 K", "7.781", "1.661", "0.4397×10⁸"}})}},
        .accuracy = "the fit is within 0.007 of the measured indices; the measurements reproduce to ±0.0003",
        .sources = {src("pettit-turner-1965", "Eq. (1), Table I")},
        .remarks = text::fmt("{} K; measured from 0.60 eV to the band edge ({} eV, Table II)", k, warm ? 1.34 : 1.407),
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = warm ? build_pettit_turner_298 : build_pettit_turner_77,
        .range_um = band(models::pettit_turner(t)),
        .is_default = warm,
    };
}

// The 298 K record comes first and is the default; the 77 K one is reached by its id.
std::vector<IndexModel> inp() {
    std::vector<IndexModel> out;
    out.push_back(pettit_turner_model(298.0));
    out.push_back(pettit_turner_model(77.0));
    return out;
}

// ------------------------------------------------------------ nitrides

IndexModel rigler_2015_model(std::uint8_t i) {
    TAV_ASSERT(i < 2, "a polarity of Table I");
    // At 658 nm these values give n_o = 2.067 and n_e = 2.114, a difference of 0.048, in line with
    // the birefringence of about 0.05 in the crystal's note.
    static constexpr std::array<std::string_view, 3> al[] = {
        {"$A_o$", "3.131", "0.01"}, {"$B_o$ (nm)", "136", "1"}, {"$A_e$", "3.318", "0.01"}, {"$B_e$ (nm)", "138", "1"}};
    // Must have as many rows as the array above: std::span takes the length into its type, and the
    // conditional that chooses between the two spans needs a single type.
    static constexpr std::array<std::string_view, 3> n[] = {
        {"$A_o$", "3.110", "0.02"}, {"$B_o$ (nm)", "135", "1"}, {"$A_e$", "3.310", "0.01"}, {"$B_e$ (nm)", "140", "1"}};
    const std::string_view p = i == 0 ? "Al-polar" : "N-polar";
    // Turns the run-time number into a compile-time one: builds[i] is the instance compiled for
    // that i.
    static constexpr Build builds[] = {build_rigler_2015<0>, build_rigler_2015<1>};
    return IndexModel{
        .id = i == 0 ? "rigler-2015-al-polar" : "rigler-2015-n-polar",
        .name = text::fmt("Rigler et al. 2015, {}", p),
        .axes = {Axis::Ordinary, Axis::Extraordinary},
        .formula = R"~(n_{o,e}^2 = 1 + \frac{A_{o,e}\,\lambda^2}{\lambda^2 - B_{o,e}^2})~",
        .variables = "$\\lambda$ in vacuum; $B$ in nm as the paper gives it",
        .tables = {{text::fmt("Table I, {} AlN, spectroscopic ellipsometry", p), strings({"", "value", "±"}),
                    one_term_rows(i == 0 ? std::span(al) : std::span(n))}},
        .accuracy = "±0.6%, the paper's estimate for its ellipsometric dispersions (and their spread against the AlN "
                    "dispersions three other groups published)",
        .sources = {src("rigler-2015", "Eq. (10), Table I")},
        .remarks = text::fmt("an {} AlN film about 240 nm thick, MOCVD on sapphire; fitted from 400 to 900 nm at room "
                             "temperature (none stated). Multi-angle ellipsometry at 658 nm gives n_o and n_e within "
                             "0.006 of it (Table I)",
                             p),
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = builds[i],
        .range_um = {0.4, 0.9},
        .is_default = i == 0,
    };
}

std::vector<IndexModel> aln() {
    std::vector<IndexModel> out;
    out.push_back(rigler_2015_model(0));
    out.push_back(rigler_2015_model(1));
    return out;
}

// Samples are numbered from 1 as in the paper's table, while the arrays count from 0, hence the n
// − 1 in both lookups. The texts, table and axes are drawn from the sample's data.
IndexModel rigler_2013_model(std::uint8_t n) {
    TAV_ASSERT(n >= 1 && n <= 9, "a sample of Table II");
    // The instances must stand in the order of the sample numbers; otherwise a record would
    // describe one film and compute another.
    static constexpr Build builds[] = {build_rigler_2013<1>, build_rigler_2013<2>, build_rigler_2013<3>,
                                       build_rigler_2013<4>, build_rigler_2013<5>, build_rigler_2013<6>,
                                       build_rigler_2013<7>, build_rigler_2013<8>, build_rigler_2013<9>};
    const auto& s = models::rigler_2013_samples()[n - 1];
    const std::string name = models::algan_name(s.x);
    const std::string_view p = s.metal_polar ? "III-polar" : "N-polar";
    // A sample without an extraordinary index has a non-finite A_TM. This one test then settles
    // the axes, the extra table rows and the remark, so that they stay consistent.
    const bool e = std::isfinite(s.a_tm);
    // The TE rows, for the ordinary index, are present for each sample; those for TM are added
    // below if they were measured.
    std::vector<std::vector<std::string>> rows = {{"$A_{TE}$", text::fmt("{:.3}", s.a_te)},
                                                  {"$B_{TE}$ (nm)", text::fmt("{:.1}", s.b_te_nm)}};
    if (e) {
        rows.push_back({"$A_{TM}$", text::fmt("{:.3}", s.a_tm)});
        rows.push_back({"$B_{TM}$ (nm)", text::fmt("{:.2}", s.b_tm_nm)});
    }
    // The formula text shows both indices even for a film with n_o alone; the axes tell which are
    // available. Sample 1 is the entry's default.
    return IndexModel{
        .id = text::fmt("rigler-2013-sample-{}", n),
        .name = text::fmt("{}, {} (sample {})", name, p, n),
        .axes = e ? std::vector{Axis::Ordinary, Axis::Extraordinary} : std::vector{Axis::Ordinary},
        .formula = R"~(n_o^2 = 1 + \frac{A_{TE}\,\lambda^2}{\lambda^2 - B_{TE}^2}, \quad n_e^2 = 1 + \frac{A_{TM}\,\lambda^2}{\lambda^2 - B_{TM}^2})~",
        .variables = "$\\lambda$ in vacuum, $B$ in nm; TE modes sample $n_o$ and TM modes $n_e$ of a c-axis film",
        .tables = {{text::fmt("Table II, sample {}: {}, {}", n, name, p), strings({"", "value"}), std::move(rows)}},
        .accuracy = "standard uncertainty 0.1% where three or more modes were measured, 0.4% from two; the Al "
                    "fraction to ±0.025 (Table I and text)",
        .sources = {src("rigler-2013", "Eqs. (6)–(7), Table II")},
        .remarks = e ? text::fmt("a {} film on sapphire (MOCVD), prism coupling at 457.9, 532, 632.8 and 1064 nm, room "
                                 "temperature",
                                 p)
                     : text::fmt("a {} film; too rough for n_e, which the paper doesn't give", p),
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = builds[n - 1],
        .range_um = {0.4579, 1.064},
        .is_default = n == 1,
    };
}

// The bounds match the nine instances and the assertion in rigler_2013_model(). A further sample
// needs a new instance there as well as a higher limit here.
std::vector<IndexModel> algan() {
    std::vector<IndexModel> out;
    for (std::uint8_t n = 1; n <= 9; ++n) out.push_back(rigler_2013_model(n));
    return out;
}

// ------------------------------------------------------------ lithium niobate

constexpr std::string_view kZelmonFormula =
    R"~(n^2 - 1 = \frac{A\lambda^2}{\lambda^2 - B} + \frac{C\lambda^2}{\lambda^2 - D} + \frac{E\lambda^2}{\lambda^2 - F})~";
constexpr std::string_view kZelmonVariables = R"~($\lambda$ in µm; $B$, $D$, $F$ in µm²)~";
// The order A to F is also the order of the numbers within each half of kZelmonCongruent and
// kZelmonMgO, which is what lets the rows be compared with them one by one.
constexpr std::string_view kZelmonLabels[] = {"$A$", "$B$ (µm²)", "$C$", "$D$ (µm²)", "$E$", "$F$ (µm²)"};
// The factor f is a difference of squared absolute temperatures: 570.82 = 24.5 + 2 × 273.16, so f
// = (T + 273.16)² − (24.5 + 273.16)². At 100 °C, f = 75.5 × 670.82 = 50647, which explains the
// small size of the b coefficients. The text is shared by jundt-1997 and both gayer-2008 models.
constexpr std::string_view kSellmeierT =
    R"~(n^2 = a_1 + b_1 f + \frac{a_2 + b_2 f}{\lambda^2 - (a_3 + b_3 f)^2} + \frac{a_4 + b_4 f}{\lambda^2 - a_5^2} - a_6\lambda^2, \quad f = (T - 24.5)(T + 570.82))~";
constexpr std::string_view kSellmeierTVariables =
    R"~($\lambda$ in µm; $T$ in °C; $f$ vanishes at the reference temperature 24.5 °C)~";

// The default gives both axes at a fixed temperature; the second model gives temperature
// dependence for the extraordinary axis alone.
std::vector<IndexModel> linbo3() {
    // Row i repeats elements i and i + 6 of kZelmonCongruent as text, n_e first. A change to one
    // must be made in the other.
    static constexpr std::array<std::string_view, 2> printed[] = {{"2.9804", "2.6734"}, {"0.02047", "0.01764"},
                                                                  {"0.5981", "1.2290"}, {"0.0666", "0.05914"},
                                                                  {"8.9543", "12.614"}, {"416.08", "474.6"}};
    std::vector<IndexModel> out;
    // The axes are listed ordinary first, as pair_of() returns the materials, although the table
    // shows n_e first.
    out.push_back(IndexModel{
        .id = "zelmon-1997-congruent",
        .name = "Zelmon et al. 1997",
        .axes = {Axis::Ordinary, Axis::Extraordinary},
        .formula = std::string(kZelmonFormula),
        .variables = std::string(kZelmonVariables),
        .tables = {{"Table 1, congruently grown LiNbO₃", strings({"", "$n_e$", "$n_o$"}),
                    zelmon_rows(kZelmonLabels, printed)}},
        .accuracy = "the fit is within 2e-4 of every measured index; the measurements' standard deviation is below "
                    "2e-4",
        .sources = {src("zelmon-1997", "Table 1 and the equation of Section 3")},
        .remarks = "21 °C; minimum deviation on prisms",
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = build_lithium_niobate,
        .range_um = {0.4, 5.0},
        .is_default = true,
    });
    // The default of 297.65 K is 24.5 °C, where f = 0 and the b terms vanish. There, at 1.55 µm,
    // n² = 5.35583 + 0.04258 − 0.79112 − 0.03684 = 4.57045 and n = 2.1379, within about 3e-4 of
    // the default model at 21 °C.
    out.push_back(IndexModel{
        .id = "jundt-1997",
        .name = "Jundt 1997",
        .axes = {Axis::Extraordinary},
        .formula = std::string(kSellmeierT),
        .variables = std::string(kSellmeierTVariables),
        .tables = {{"Table 2, congruent LiNbO₃, n_e", strings({"", "value", "", "value"}),
                    rows_of({{"$a_1$", "5.35583", "$b_1$", "4.629×10⁻⁷"},
                             {"$a_2$", "0.100473", "$b_2$", "3.862×10⁻⁸"},
                             {"$a_3$", "0.20692", "$b_3$", "−0.89×10⁻⁸"},
                             {"$a_4$", "100", "$b_4$", "2.657×10⁻⁵"},
                             {"$a_5$", "11.34927", "", ""},
                             {"$a_6$", "1.5334×10⁻²", "", ""}})}},
        .accuracy = "no index accuracy stated; fitted (χ² = 89 for 192 points) to index data normalized to 20 °C "
                    "(uncertainty 2.4e-4) and to PPLN OPO tuning, 'accurate for temperatures between room temperature "
                    "and 250 °C and wavelengths from 0.4 to 5 µm'",
        .sources = {src("jundt-1997", "Eqs. (4)–(5), Table 2")},
        .remarks = "the extraordinary index only; congruent composition (48.38 mol% Li₂O); a₄ was held at 100 µm². T "
                   "in °C in f, which uses 273.16 as the paper writes it",
        .temperature = temperature(293.15, 523.15, 297.65),
        .composition = std::nullopt,
        .build = build_jundt,
        .range_um = {0.4, 5.0},
        .is_default = false,
    });
    return out;
}

// Returns one axis at a time. As separate models each axis keeps its own limits: up to 200 °C and
// 4 µm for n_e, but just 100 °C and 1.62 µm for n_o. A calculation that needs both must stay
// within the narrower limits.
IndexModel gayer_model(bool extraordinary) {
    // Ten symbols for the ten values in each array below; symbol_rows() pairs them by position and
    // would cut the table short if a value were missing.
    static constexpr std::string_view symbols[] = {"a1", "a2", "a3", "a4", "a5", "a6", "b1", "b2", "b3", "b4"};
    static constexpr std::string_view ve[] = {"5.756",  "0.0983",    "0.2020",     "189.32",     "12.52",
                                              "1.32×10⁻²", "2.860×10⁻⁶", "4.700×10⁻⁸", "6.113×10⁻⁸", "1.516×10⁻⁴"};
    static constexpr std::string_view vo[] = {"5.653",  "0.1185",    "0.2091",     "89.61",       "10.85",
                                              "1.97×10⁻²", "7.941×10⁻⁷", "3.134×10⁻⁸", "−4.641×10⁻⁹", "−2.188×10⁻⁶"};
    // The flag must select the axis, the column of the table, the limits and the build function
    // alike. The default temperature is 297.65 K for both, the point where f = 0. Neither is
    // flagged, because linbo3_mgo() already has a default.
    return IndexModel{
        .id = extraordinary ? "gayer-2008-e" : "gayer-2008-o",
        .name = extraordinary ? "Gayer et al. 2008, nₑ" : "Gayer et al. 2008, nₒ",
        .axes = {extraordinary ? Axis::Extraordinary : Axis::Ordinary},
        .formula = std::string(kSellmeierT),
        .variables = std::string(kSellmeierTVariables),
        .tables = {{"Table 1 as corrected by the erratum (O. Gayer, Z. Sacks, E. Galun and A. Arie, Appl. Phys. B 101, "
                    "481 (2010)), 5% MgO-doped CLN",
                    strings({"", extraordinary ? "$n_e$" : "$n_o$"}), symbol_rows(symbols, extraordinary ? ve : vo)}},
        .accuracy = "the paper gives no absolute accuracy; the model lies within 1.7e-4 of an independent data set "
                    "for n_e from 1.05 to 4 µm and 20 to 200 °C, and within 3.1e-4 (n_e, 0.5 to 3 µm) and 2.2e-4 (n_o) "
                    "of the MgO-doped model of Zelmon et al. with its columns exchanged",
        .sources = {src("gayer-2008", "Eqs. (2)–(3); Table 1 of the 2010 erratum")},
        .remarks = extraordinary ? "valid from 0.5 to 4 µm and 20 to 200 °C (Sec. 5); fitted to QPM SHG and OPO tuning "
                                   "of 5% MgO-doped CLN"
                                 : "'considered reliable only for wavelengths up to 1620 nm and roughly 20–100 °C' "
                                   "(Sec. 5)",
        .temperature = extraordinary ? temperature(293.15, 473.15, 297.65) : temperature(293.15, 373.15, 297.65),
        .composition = std::nullopt,
        .build = extraordinary ? build_gayer_e : build_gayer_o,
        .range_um = extraordinary ? std::pair{0.5, 4.0} : std::pair{0.5, 1.62},
        .is_default = false,
    };
}

std::vector<IndexModel> linbo3_mgo() {
    // Here the text follows the printed headings, so row i holds elements i + 6 and i of
    // kZelmonMgO, the reverse of the congruent table. Putting the two in the same order would make
    // the table contradict its own headings.
    static constexpr std::array<std::string_view, 2> printed[] = {{"2.4272", "2.2454"}, {"0.01478", "0.01242"},
                                                                  {"1.4617", "1.3005"}, {"0.05612", "0.05313"},
                                                                  {"9.6536", "6.8972"}, {"371.216", "331.33"}};
    std::vector<IndexModel> out;
    // The exchange is made in kZelmonMgO and not while the model is built, so
    // build_lithium_niobate_mgo() goes through the same pair_of() as the congruent crystal.
    out.push_back(IndexModel{
        .id = "zelmon-1997-mgo",
        .name = "Zelmon et al. 1997",
        .axes = {Axis::Ordinary, Axis::Extraordinary},
        .formula = std::string(kZelmonFormula),
        .variables = std::string(kZelmonVariables),
        .tables = {{"Table 2, congruently grown LiNbO₃ doped with 5 mol% MgO, with the headings as printed",
                    strings({"", "$n_e$ (printed; is $n_o$)", "$n_o$ (printed; is $n_e$)"}),
                    zelmon_rows(kZelmonLabels, printed)}},
        .accuracy = "the fit is within 2e-4 of every measured index",
        .sources = {src("zelmon-1997", "Table 2, Fig. 2"), src("gayer-2008", "Sec. 4.3.1 (the exchanged columns)")},
        .remarks = "21 °C; the published table's columns are exchanged: the column printed as n_e gives the larger "
                   "index, which is n_o of lithium niobate (negative uniaxial), and the paper's own figure shows it as "
                   "n_o, as gayer-2008 also concludes; the catalogue uses the column printed n_e as n_o and the one "
                   "printed n_o as n_e",
        .temperature = std::nullopt,
        .composition = std::nullopt,
        .build = build_lithium_niobate_mgo,
        .range_um = {0.4, 5.0},
        .is_default = true,
    });
    // The two single-axis models follow the default and add the temperature dependence that it
    // lacks.
    out.push_back(gayer_model(true));
    out.push_back(gayer_model(false));
    return out;
}

}  // namespace

// The limits are in kelvin even where a formula uses °C. The three doubles come in the order
// minimum, maximum, default, and a swapped pair would still compile; for skauli-2003 they are
// 294.15, 368.15 and 295.15.
Parameter temperature(double min, double max, double default_value) {
    return Parameter{"T", "temperature", "K", min, max, default_value};
}

// The unit is empty because a composition is a plain fraction.
Parameter composition(std::string symbol, std::string name, double min, double max, double default_value) {
    return Parameter{std::move(symbol), std::move(name), "", min, max, default_value};
}

// The key is what source_text() looks up among the entry's references; the detail, such as an
// equation or table number, is appended as it stands.
Source src(std::string_view key, std::string_view detail) { return Source{std::string(key), std::string(detail)}; }

// Copies each text into an owned string, so the result may outlive the views passed in.
std::vector<std::string> strings(std::initializer_list<std::string_view> texts) {
    std::vector<std::string> out;
    out.reserve(texts.size());
    for (auto t : texts) out.emplace_back(t);
    return out;
}

// The makers are matched to kIds by position: "gaas" is the fourth id and so calls the fourth
// function. Just the chosen maker runs. A list shorter than kIds would still compile and leave
// null pointers at its end, so a new id needs its maker inserted at the same place.
std::vector<IndexModel> models_of(std::string_view id) {
    return made_for<std::vector<IndexModel>>(
        id, {sio2, si3n4, si, gaas, algaas, ingap, inp, aln, algan, linbo3, linbo3_mgo});
}

}  // namespace material::catalogue::entries
