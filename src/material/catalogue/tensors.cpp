// src/material/catalogue/tensors.cpp — the second-order nonlinear (d) and
// electro-optic (r) tensors and the scalar constants of every entry.
#include <cmath>

#include "material/catalogue/detail.hpp"
#include "text/text.hpp"

namespace material::catalogue::entries {
namespace {

using symmetry::Given;

constexpr std::string_view kDDefinition = "d = χ⁽²⁾/2 in pm/V, Voigt notation (jk = 11, 22, 33, 23, 13, 12 → l = 1 … 6)";
constexpr std::string_view kRDefinition =
    "Δ(1/n²)_i = Σ_k r_ik E_k in pm/V, Voigt notation (i = 1 … 6 for 11, 22, 33, 23, 13, 12)";
// kD has to stay 0, because symmetry::pattern() picks the d form by comparing the kind with 0.
constexpr std::uint8_t kD = 0, kR = 1;
constexpr std::uint8_t kClamped = 0, kUnclamped = 1, kNotApplicable = 2;

std::string_view definition(std::uint8_t kind) { return kind == kD ? kDDefinition : kRDefinition; }

// Row and column are one-based, as symmetry::cells() checks them. Use this form when the source
// states no uncertainty, and measured() when it does.
Given value(std::uint8_t row, std::uint8_t col, double v) { return Given{Cell::Value{v}, row, col}; }
Given measured(std::uint8_t row, std::uint8_t col, double v, double u) {
    return Given{Cell::Measured{v, u}, row, col};
}

// The given list needs just the independent elements of the group: cells() fills in zeros and
// references, marks the omitted independent ones Unknown and reports an error for a value placed
// on a dependent element. For a d tensor the clamping argument is ignored and kNotApplicable
// stored, since clamping concerns the electro-optic effect.
Tensor tensor(std::uint8_t kind, std::string_view group, std::string title, double wavelength,
              std::initializer_list<Given> given, std::string conditions, Source source, std::uint8_t clamping) {
    return Tensor{wavelength,
                  std::move(title),
                  std::string(group),
                  symmetry::cells(kind, group, std::span(given.begin(), given.size())),
                  std::string(definition(kind)),
                  std::move(conditions),
                  std::move(source),
                  kind,
                  kind == kD ? kNotApplicable : clamping};
}

// Meant for groups whose pattern is zero throughout. With another group, the empty value list
// would leave the independent elements Unknown under a title that says they vanish. Wavelength and
// source are empty because the result follows from symmetry, not from a measurement.
Tensor zero_tensor(std::uint8_t kind, std::string_view group, std::string_view conditions) {
    return Tensor{std::nullopt,
                  "zero by symmetry",
                  std::string(group),
                  symmetry::cells(kind, group, {}),
                  std::string(definition(kind)),
                  std::string(conditions),
                  std::nullopt,
                  kind,
                  kNotApplicable};
}

std::vector<Tensor> centrosymmetric(std::string_view group, std::string_view conditions) {
    std::vector<Tensor> out;
    out.push_back(zero_tensor(kD, group, conditions));
    out.push_back(zero_tensor(kR, group, conditions));
    return out;
}

// Element 14 is the one independent d element of -43m, and 25 and 36 come out as references to it.
// The cell is passed in whole so that a caller can choose between Value and Measured. The
// temporary array lives until the full expression ends, so the span that cells() reads stays
// valid.
Tensor single_d14(std::string title, Cell d14, Source source, std::string conditions, double wavelength) {
    return Tensor{wavelength,
                  std::move(title),
                  "-43m",
                  symmetry::cells(kD, "-43m", std::array{Given{std::move(d14), 1, 4}}),
                  std::string(kDDefinition),
                  std::move(conditions),
                  std::move(source),
                  kD,
                  kNotApplicable};
}

// The r matrix is laid out as the transpose of d, so the coefficient goes to row 4, column 1, and
// cells() makes 52 and 63 refer to it.
Tensor gaas_r(std::string title, std::uint8_t clamping, Source source, std::string conditions, double wavelength,
              double r41, double uncertainty) {
    return tensor(kR, "-43m", std::move(title), wavelength, {measured(4, 1, r41, uncertainty)}, std::move(conditions),
                  std::move(source), clamping);
}

// A nullopt for u records that the source gives no uncertainty, which is different from an
// uncertainty of zero.
Constant constant(double v, std::optional<double> u, std::string_view symbol, std::string_view meaning,
                  std::string_view unit, std::string_view note, Source source) {
    return Constant{v, u, std::string(symbol), std::string(meaning), std::string(unit), std::string(note),
                    std::move(source)};
}

// ------------------------------------------------------------ amorphous films, silicon

Physics sio2() {
    // The second, empty member is the list of constants. Both tensors are still built, so a reader
    // finds explicit zeros and the reason for them instead of a gap.
    return {centrosymmetric("∞∞m",
                            "isotropic on average, with the inversion among its symmetries: the bulk χ⁽²⁾ and r "
                            "vanish in the electric-dipole approximation (the symmetry tag has what remains)"),
            {}};
}

Physics si3n4() {
    return {centrosymmetric("∞∞m",
                            "an isotropic amorphous film: χ⁽²⁾ and r vanish by symmetry (a χ⁽²⁾ induced by poling or "
                            "interfaces is not a material constant)"),
            {}};
}

Physics si() {
    return {centrosymmetric("m-3m",
                            "the diamond structure has a centre of inversion: the bulk χ⁽²⁾ and r vanish in the "
                            "electric-dipole approximation (the symmetry tag has what remains: surfaces, strain "
                            "gradients, a static field)"),
            {}};
}

// ------------------------------------------------------------ GaAs, AlGaAs

Physics gaas() {
    // This text goes with both clamped results, formatted into the first and used alone for the
    // second. The negative numbers below have a meaning only together with these axes.
    const std::string sign =
        "the sign convention of the source: Δ(1/n²) = −r41·E for TE light along [110] with E along [001], as its Eq. "
        "(1) defines it, which depends on that choice of axes";
    // Shared by the three bulk results. The source prints magnitudes, so the minus signs entered
    // with them are taken over from the other paper's convention.
    const std::string bulk =
        "1.5 kHz modulation (unclamped); the source gives magnitudes only; gaas-eo-1992 takes them as negative in its "
        "convention and adds +0.2 pm/V of piezoelectric contribution for r^S";
    Physics p;
    // The source names the coefficient d36, but the -43m pattern makes 36 a reference to 14, so
    // the number is stored at 14.
    p.tensors.push_back(single_d14("SHG, 1.533 µm", Cell::Value{119}, src("chi2-absolute-scale-1997", "Table 11 (d36 = d14)"),
                                   "magnitude; Maker fringes on (111) plates, d_eff = (2/3)^½ d36; overall accuracy "
                                   "better than 10% (most probably ±5%)",
                                   1.533));
    p.tensors.push_back(single_d14("SHG, 1.064 µm", Cell::Value{170}, src("chi2-absolute-scale-1997", "Table 11 (d36 = d14)"),
                                   "magnitude; the second harmonic (532 nm) lies above the gap; older values at 1.06 "
                                   "µm range from 140 to 230 pm/V (p. 2284)",
                                   1.064));
    // The last three arguments are the wavelength in µm, r41 and its uncertainty, here -1.5 ± 0.08
    // pm/V.
    p.tensors.push_back(gaas_r("clamped, 1.52 µm", kClamped, src("gaas-eo-1992", "abstract; p. 2823; Table I"),
                               text::fmt("strip-loaded AlGaAs/GaAs waveguides, corrected for the AlGaAs spacers; the "
                                         "paper calls waveguide measurements clamped (r^S) and states no modulation "
                                         "frequency; {}",
                                         sign),
                               1.52, -1.5, 0.08));
    p.tensors.push_back(gaas_r("clamped, 1.32 µm", kClamped, src("gaas-eo-1992", "abstract; p. 2823; Table I"), sign,
                               1.32, -1.54, 0.08));
    p.tensors.push_back(gaas_r("unclamped, 1.15 µm", kUnclamped, src("gaas-eo-bulk-1976", "Table I"), bulk, 1.15, -1.43, 0.07));
    p.tensors.push_back(gaas_r("unclamped, 3.39 µm", kUnclamped, src("gaas-eo-bulk-1976", "Table I"), bulk, 3.39, -1.24, 0.04));
    p.tensors.push_back(gaas_r("unclamped, 10.6 µm", kUnclamped, src("gaas-eo-bulk-1976", "Table I"), bulk, 10.6, -1.51, 0.05));
    // Stored as a constant because it links two materials and fits no element of this tensor. The
    // raw string keeps the LaTeX backslashes from being read as escapes.
    p.constants.push_back(constant(5.01, 0.3, R"~(d_{14}(\mathrm{GaAs}) / d_{33}(\mathrm{LiNbO_3}))~",
                                   "the ratio of the d coefficients, SHG in orientation-patterned GaAs against PPLN", "",
                                   "fundamental 4.135 µm", src("op-gaas-nonlinearity-2002", "abstract; p. 629")));
    return p;
}

Physics algaas() {
    Physics p;
    p.tensors.push_back(single_d14(
        "x = 0.15, SHG, 1.94 µm", Cell::Measured{105, 11},
        src("algaas-on-insulator-shg-2024", "Table 1; Supplement 1, Eq. (S1)"),
        "a magnitude for Al₀.₁₅Ga₀.₈₅As only, from an MBE film bonded to oxidized silicon (AlGaAs on insulator), by the "
        "second harmonic of 1.94 µm in waveguides of several lengths with measured losses and simulated mode overlaps "
        "(the coupled-amplitude equations); d = χ⁽²⁾/2 as everywhere here; the same method gives 119 ± 36 pm/V for "
        "GaAs at 1.96 µm; other compositions are among the missing data",
        1.94));
    // Built with tensor() directly because gaas_r() requires an uncertainty and the source has
    // none. The measured r63 is entered as 41, the element that 63 refers to. The interpolation in
    // the text works out as 0.83 × (-1.50) + 0.17 × (-1.1) = -1.43, so a linear estimate for
    // another x weights the two end values in the same way.
    p.tensors.push_back(tensor(
        kR, "-43m", "x = 0.17, 1.1523 µm", 1.1523, {value(4, 1, -1.43)},
        "the solid solution Al₀.₁₇Ga₀.₈₃As, the guide of a p-i-n diode grown by MBE on (100) GaAs, from the TE–TM phase "
        "difference against the junction's static field along [001] for light along [110] and [1-10], with a "
        "calculated overlap of 0.66; strictly r63, equal to r41 in the bulk; no uncertainty given; the source's three "
        "structures (this one and two multi-quantum wells of 14 % Al, −1.52 and −1.47) agree within 6 %; averaging "
        "GaAs's −1.50 and GaP's −1.1 pm/V by composition gives the same −1.43, which is how other x may be estimated; "
        "the sign is the source's, the phase being ±πn³r41ΓEl/λ for light along [110] and [1-10]",
        src("algaas-eo-mqw-1988", "Table I, structure 1"), kUnclamped));
    return p;
}

// ------------------------------------------------------------ phosphides

Physics ingap() {
    Physics p;
    // Tensors here hold d, so the paper's 212 pm/V for χ⁽²⁾ is halved to 106 before it is entered.
    p.tensors.push_back(single_d14(
        "waveguide SHG, 1.55 µm", Cell::Measured{106, 4},
        src("ingap-on-insulator-2026", "abstract; lines 173–175 of the manuscript"),
        "an absolute determination: CW SHG in InGaP-on-insulator waveguides of several lengths, fitted with the "
        "coupled-amplitude equations, measured losses and a simulated overlap; the weighted mean over MBE and MOCVD "
        "films. The paper writes χ⁽²⁾ = 212 pm/V for it",
        1.55));
    // This number rests on a GaAs reference of 130 pm/V, while gaas() lists 119 at 1.533 µm. The
    // two entries are therefore not on one scale, and a change to the GaAs entry does not carry
    // over to this one.
    p.tensors.push_back(single_d14(
        "Maker fringes, 1.579 µm", Cell::Value{110}, src("ingap-chi2-1997", "p. 1433, Fig. 7"),
        "on an ordered MOVPE layer (δ ≈ 0.2), from its interference with the GaAs substrate's second harmonic, assuming "
        "GaAs's d14 = 130 pm/V; no uncertainty stated. In the ordered crystal's 3m tensor d'33 ≲ 60 and d'31 below 20 "
        "pm/V",
        1.579));
    // The uncertainty entered is the one from the source's table; the wider figure from its
    // running text is kept in the note.
    p.constants.push_back(constant(9.43, 0.02, R"~(\varepsilon_\infty)~",
                                   "high-frequency dielectric constant of Ga₀.₅₁In₀.₄₉P, from ellipsometry", "",
                                   "room temperature (Table I; the text says ±0.03)",
                                   src("ingap-optical-constants-1995", "Table I")));
    return p;
}

// Holds the unit, conditions and source that the three d₄₁ constants of inp() have in common. The
// dimensionless C₄₁ can't use it, because the unit is fixed to pm/V.
Constant faust_henry(std::string_view symbol, std::string_view meaning, double v) {
    return constant(v, std::nullopt, symbol, meaning, "pm/V", "1.064 µm, room temperature; d = χ⁽²⁾/2",
                    src("inp-eo-raman-1984", "Eqs. (6)–(7), Table II"));
}

Physics inp() {
    // The clamping code drives the title, the conditions and the stored tag together, so they
    // can't disagree. A call with kClamped and 1.306 is titled "clamped, 1.306 µm". No uncertainty
    // is entered per value, since the source gives one bound for all, which stands in the
    // conditions.
    auto r = [](std::uint8_t clamping, double wavelength, double r41) {
        const bool clamped = clamping == kClamped;
        return tensor(kR, "-43m", text::fmt("{}, {} µm", clamped ? "clamped" : "unclamped", wavelength), wavelength,
                      {value(4, 1, r41)},
                      clamped ? "r^S = r^T − p44·s44·e14 (their Eq. (5)); the sign is assumed negative 'as in other "
                                "III-V semiconductors', not measured; errors below ±5%"
                              : "transverse geometry with 30 ns field steps, bulk Fe-doped semi-insulating InP; the sign "
                                "is assumed, not measured; errors below ±5%",
                      src("inp-eo-raman-1984", "Table I"), clamping);
    };
    Physics p;
    // Both series run over the same four wavelengths, so clamped and unclamped values can be
    // compared in pairs: at 1.5 µm they are -1.68 and -1.63, at 1.064 µm -1.34 and -1.32.
    p.tensors.push_back(r(kClamped, 1.5, -1.68));
    p.tensors.push_back(r(kClamped, 1.306, -1.59));
    p.tensors.push_back(r(kClamped, 1.208, -1.54));
    p.tensors.push_back(r(kClamped, 1.064, -1.34));
    p.tensors.push_back(r(kUnclamped, 1.5, -1.63));
    p.tensors.push_back(r(kUnclamped, 1.306, -1.53));
    p.tensors.push_back(r(kUnclamped, 1.208, -1.49));
    p.tensors.push_back(r(kUnclamped, 1.064, -1.32));
    // Without an absolute value in the source there is no d tensor for this material, just the
    // ratio. Multiplying it by a GaAs coefficient is left to the reader, who has to choose one for
    // the right wavelength.
    p.constants.push_back(constant(0.78, 0.08, R"~(d_{14}(\mathrm{InP}) / d_{14}(\mathrm{GaAs}))~",
                                   "the ratio of the d coefficients, SHG in wedges against GaAs; the source prints no "
                                   "absolute value and quotes GaAs's as (3.2 ± 1)×10⁻⁷ esu from another publication",
                                   "", "fundamental 10.55 µm, room temperature", src("inp-shg-1974", "Table I")));
    // Follows from the clamped r₄₁ at 1.064 µm entered above: 3.29⁴ is about 117.2, and 117.2 ×
    // 1.34 / 4 gives 39. The four constants from here on depend on one another, so correcting one
    // means recomputing the others.
    p.constants.push_back(faust_henry("d_{41}^{EO}", "the nonlinearity of the clamped Pockels effect, −n⁴r₄₁ˢ/4 with n = 3.29", 39));
    // With C = -0.53 from below, 39 / (1 - 0.53) = 83.
    p.constants.push_back(faust_henry("d_{41}^{E}",
                                      "its electronic part, d^EO/(1 + C); it equals the SHG coefficient d₁₄ only where "
                                      "dispersion is negligible (p. 293)",
                                      83));
    // The difference 39 - 83 = -44. The lattice part opposes the electronic one, which is why the
    // total is smaller than the electronic part alone.
    p.constants.push_back(faust_henry("d_{41}^{L}", "its lattice (ionic) part, d^EO − d^E", -44));
    // Agrees with the two parts above, as -44 / 83 = -0.53.
    p.constants.push_back(constant(-0.53, std::nullopt, "C_{41}",
                                   "the Faust–Henry coefficient d^L/d^E, from the LO/TO Raman intensity ratio (1.99) "
                                   "and r₄₁ˢ",
                                   "", "1.064 µm, undoped InP, room temperature",
                                   src("inp-eo-raman-1984", "Eqs. (6)–(8), Table II")));
    return p;
}

// ------------------------------------------------------------ nitrides

Physics aln() {
    Physics p;
    // d33 is 0.169 × 25.2 = 4.26, rounded to 4.3, so it moves with the lithium niobate reference.
    // d31 is 4.3 / 45, about 0.1, and is entered without an uncertainty. Element 15 is left out
    // and becomes Unknown, and 24 refers to it.
    p.tensors.push_back(tensor(kD, "6mm", "Maker fringes, 1030 nm", 1.03, {measured(3, 3, 4.3, 0.3), value(3, 1, 0.1)},
                               "magnitudes; |d33| = (0.169 ± 0.009)·d33(LiNbO₃), taken with the 25.2 pm/V of "
                               "chi2-absolute-scale-1997; |d31| = |d33|/(45 ± 5), printed as ~0.1; d15 not measured",
                               src("aln-nonlinear-eo-2017", "Tables 1 and 2"), kNotApplicable));
    // Element 23 needs no entry because it refers to 13. The missing 51 shows as Unknown and takes
    // 42 with it, so the gap is not read as a zero.
    p.tensors.push_back(tensor(kR, "6mm", "bulk, unclamped, 633 nm", 0.633,
                               {measured(3, 3, 1.16, 0.13), measured(1, 3, 0.11, 0.02)},
                               "magnitudes (the interferometer measures |r|); PVT-grown bulk crystal, 2 kHz modulation. "
                               "The paper estimates the clamped values by Miller's rule as r33^S = 1.00 and r13^S = "
                               "0.10 pm/V. r51 isn't measured",
                               src("aln-nonlinear-eo-2017", "Tables 1 and 2"), kUnclamped));
    // Kept apart from the bulk tensor at the same wavelength, since averaging the two would make
    // no sense: r33 is -0.59 here against 1.16 there.
    p.tensors.push_back(tensor(kR, "6mm", "sputtered film, 633 nm", 0.633,
                               {measured(3, 3, -0.59, 0.07), measured(1, 3, 0.67, 0.07)},
                               "an effective coefficient of a 1 µm columnar film (c normal to the film) between ITO and "
                               "Al, at 100 Hz–100 kHz, which the paper doesn't call clamped or unclamped; signs as "
                               "printed, the convention not stated; no r51 seen. It disagrees with the bulk crystal's "
                               "values in sign and size",
                               src("aln-eo-waveguides-1992", "p. 4138, abstract"), kUnclamped));
    // The symbols n_o and n_e occur twice in this list, for bulk crystals and for a film. A symbol
    // alone therefore doesn't identify a constant; the meaning and the note tell them apart.
    p.constants.push_back(constant(2.17, 0.05, "n_o", "ordinary index of bulk single crystals, interference fringes", "",
                                   "589 nm (Na D line); temperature not stated", src("aln-index-crystals-1966", "p. K6")));
    p.constants.push_back(constant(2.22, 0.05, "n_e", "extraordinary index of bulk single crystals", "",
                                   "589 nm (Na D line)", src("aln-index-crystals-1966", "p. K6")));
    p.constants.push_back(constant(2.092, 0.0002, "n_o", "ordinary index of a sputtered film, prism coupling", "",
                                   "633 nm, 2.1 µm film on glass, 'a typical result'",
                                   src("aln-eo-waveguides-1992", "p. 4137")));
    p.constants.push_back(constant(2.086, 0.001, "n_e", "extraordinary index of the same film", "", "633 nm",
                                   src("aln-eo-waveguides-1992", "p. 4137")));
    // The measured quantity behind the d31 of the first tensor, kept with its uncertainty because
    // the rounded 0.1 no longer shows it.
    p.constants.push_back(constant(45, 5, "|d_{33}/d_{31}|", "the ratio Maker fringes give directly", "", "1030 nm",
                                   src("aln-nonlinear-eo-2017", "Tables 1 and 2")));
    return p;
}

// Takes χ⁽²⁾ as the source prints it and halves it here, so callers must not pass d.
Tensor film_d(double x, double chi31, double chi33) {
    // For x = 0, 5.3 and -7.4 become d31 = 2.65 and d33 = -3.7. The uncertainties are 8 % and 40 %
    // of these, about 0.21 and 1.48. The fabs keeps the second one positive when chi33 is
    // negative; chi31 has no such guard and is expected to be positive.
    const double d31 = chi31 / 2.0, d33 = chi33 / 2.0;
    return tensor(kD, "6mm", text::fmt("x = {}, Maker fringes, 1064 nm", x), 1.064,
                  {measured(3, 1, d31, 0.08 * chi31 / 2.0), measured(3, 3, d33, 0.4 * std::fabs(chi33) / 2.0)},
                  "the source's table prints χ⁽²⁾ = 2d, referred to χ⁽²⁾₁₁ = 0.64 pm/V of quartz; films of 0.4 to 2.1 "
                  "µm on (0001) sapphire, by MOCVD (HVPE for x = 0.593), fitted with the film's Fabry–Pérot "
                  "resonances of the pump and the harmonic; d31 is taken as positive and only d33's sign relative to "
                  "it is measured: opposite, until both have the same sign near x = 0.66, as in AlN; d31 falls "
                  "roughly linearly with x; d33 = −2 d31, which a perfect wurtzite lattice would give, does not hold; "
                  "d15 = d31 is assumed in the fits, not measured; two more films (x = 0.279 and 0.363, HVPE) have "
                  "only d31: 2.0 and 1.5 pm/V",
                  src("algan-chi2-2005", "Table I"), kNotApplicable);
}

Physics algan() {
    Physics p;
    // Arguments are x, χ₃₁ and χ₃₃, in order of rising x. At x = 0 the ideal relation would ask
    // for χ₃₃ = -10.6, and the table has -7.4.
    p.tensors.push_back(film_d(0, 5.3, -7.4));
    p.tensors.push_back(film_d(0.419, 3.0, -6.4));
    p.tensors.push_back(film_d(0.507, 2.4, -1.8));
    p.tensors.push_back(film_d(0.593, 1.9, -0.9));
    p.tensors.push_back(film_d(0.618, 1.8, -0.7));
    p.tensors.push_back(film_d(0.66, 1.7, -0.6));
    // The one film here with both signs alike. χ₃₃ jumps from -0.6 to 3.9 between neighbouring
    // compositions, so interpolating across this step would be unreliable.
    p.tensors.push_back(film_d(0.666, 1.6, 3.9));
    return p;
}

// ------------------------------------------------------------ lithium niobate

Tensor trigonal_d(double wavelength, double d33, double d31) {
    // d33 comes before d31 in the parameters, the reverse of film_d(). Element 32 follows from 31
    // by symmetry, while 22 and 15 are left out and show as Unknown; the Kleinman relation is
    // mentioned in the text but not applied to the cells.
    Tensor t = tensor(kD, "3m", text::fmt("SHG, {} µm", wavelength), wavelength, {value(3, 3, d33), value(3, 1, d31)},
                      "magnitudes (no signs), from SHG Maker fringes with the multiple reflections in the plate taken "
                      "into account; overall accuracy better than 10 % (most probably ±5 %); older standard values are "
                      "too large for neglecting those reflections (d33 = 34.4 pm/V at 1.06 µm on an older d36(KDP) "
                      "scale of 0.63 pm/V against 0.39 pm/V here). d22 and d15 aren't measured; under Kleinman's "
                      "symmetry d15 = d31",
                      src("chi2-absolute-scale-1997", "Table 10"), kNotApplicable);
    // Appended after tensor() has filled in the general definition, and it starts with a semicolon
    // to continue that sentence. The axis choice matters because it fixes which elements of the 3m
    // pattern are zero.
    t.definition += "; the source follows the IEEE/ANSI axes of nlo-crystal-standards-1992: d_rpq = χ⁽²⁾_rpq/2, with x ⊥ "
                    "the mirror plane";
    return t;
}

Physics linbo3() {
    Physics p;
    // The 25.2 is used as a reference elsewhere: d33 of aln() and the d₂₂ just below were computed
    // from it. Changing it here leaves both of those at their old values.
    p.tensors.push_back(trigonal_d(1.064, 25.2, 4.6));
    p.tensors.push_back(trigonal_d(1.313, 19.5, 3.2));
    p.tensors.push_back(trigonal_d(0.852, 25.7, 4.8));
    // Computed as 5.6 / 72.4 × 25.2 = 1.95, entered as 1.9, and 14 % of it gives the 0.3. Elements
    // 16 and 21 become references to 22 with a minus sign. It has its own tensor since source and
    // sample differ from those above, so 15, 31 and 33 are Unknown here.
    p.tensors.push_back(tensor(
        kD, "3m", "d₂₂, SHG, 1.064 µm", 1.064, {measured(2, 2, 1.9, 0.3)},
        "a magnitude: |d22/d33| = 5.6/72.4 by Maker fringes at 1.06 µm on a crystal pulled from the congruent melt, "
        "each coefficient to ±10 % relative to d36 of KDP (the ratio to ±14 %), taken with d33 = 25.2 pm/V of "
        "chi2-absolute-scale-1997; its sign is opposite to that of d31 and d33; d22 does not change with the melt's "
        "composition within the error (4.7, 5.6 and 5.2 times d36(KDP) for Li/Nb = 1.083, 0.946 and 0.852); a review "
        "lists the same measurement as 2.1 pm/V on d36(KDP) = 0.39 pm/V",
        src("linbo3-shg-melt-1971", "Table I, the melt of (Li/Nb) = 0.946"), kNotApplicable));
    // These are the four independent elements of the 3m form, so no cell is left Unknown. The
    // source's r_131 is element 51 in this layout, and 42 refers to it.
    p.tensors.push_back(tensor(kR, "3m", "bulk, clamped, 633 nm", 0.633,
                               {measured(2, 2, 3.4, 0.05), measured(1, 3, 9.1, 0.3), measured(3, 3, 31.2, 0.4),
                                measured(5, 1, 18.1, 1.0)},
                               "congruent, nominally undoped, 25 °C; a least-squares fit to many measurements",
                               src("linbo3-tensors-2002", "Table 5, lines 21–24 (r^S_113, r^S_333, r^S_131, r^S_222)"),
                               kClamped));
    // Entered with value() because the paper gives these results no uncertainty. Clamping matters
    // most for 51, which is 33.96 here against 18.1 clamped, and hardly at all for 33.
    p.tensors.push_back(tensor(kR, "3m", "bulk, unclamped, 633 nm", 0.633,
                               {value(2, 2, 6.64), value(1, 3, 10.12), value(3, 3, 31.45), value(5, 1, 33.96)},
                               "the unclamped coefficients the fitted parameters of Table 5 imply; the paper gives no "
                               "uncertainty for them, only for the measured inputs",
                               src("linbo3-tensors-2002",
                                   "Table 4, the fitted values of lines 67–72 (r^T_113, r^T_333, r^T_131, r^T_222)"),
                               kUnclamped));
    // Only 33 can be entered. The sweep fixes a sum of 13 and 42 but neither one alone, so both
    // stay Unknown and the sum is listed as a constant below.
    p.tensors.push_back(tensor(kR, "3m", "thin film (x-cut LNOI), clamped, 1550 nm", 1.55, {measured(3, 3, 26.9, 0.9)},
                               "flat from 100 MHz to 330 GHz; the film's other elements are resolved only as ½(r13 + "
                               "2r42) (see the constants); the paper ascribes the difference from bulk to the "
                               "wavelength (1550 nm, not 633 nm)",
                               src("linbo3-thz-pockels-2025",
                                   "main text, Fig. 4(a); Supplementary Fig. S7 (±0.9 at 10 GHz)"),
                               kClamped));
    p.constants.push_back(constant(45.5, 0.3, "\\varepsilon^S_{11}", "static permittivity, clamped, perpendicular to c",
                                   "", "25 °C", src("linbo3-tensors-2002", "Table 5, line 11")));
    p.constants.push_back(constant(26.2, 0.2, "\\varepsilon^S_{33}", "static permittivity, clamped, along c", "",
                                   "25 °C", src("linbo3-tensors-2002", "Table 5, line 12")));
    // The clamped bulk values above would give ½(9.1 + 2 × 18.1) = 22.65, using 51 for 42, so bulk
    // numbers can't simply stand in for the film's.
    p.constants.push_back(constant(15, std::nullopt, "\\tfrac12(r_{13} + 2r_{42})",
                                   "the combination the thin film's in-plane angle sweep resolves", "pm/V",
                                   "thin film (x-cut), 1550 nm, 100 MHz to 330 GHz",
                                   src("linbo3-thz-pockels-2025", "main text, Fig. 4(a)")));
    return p;
}

// The wavelength comes in µm and the title shows nm with one decimal. Rounding 1e4 × 0.6328 to
// 6328 and dividing by 10 gives 632.8 without floating-point residue in the text. The fit quoted
// in the conditions can check an entry: at 1.064 µm it gives 4.55966 + 0.59768 / 1.08666 = 5.11,
// against the measured 5.12.
Tensor bulk_r22(double wavelength, double r22, double uncertainty) {
    return tensor(kR, "3m", text::fmt("r₂₂, bulk, unclamped, {} nm", std::round(1e4 * wavelength) / 10.0), wavelength,
                  {measured(2, 2, r22, uncertainty)},
                  "a magnitude at constant stress and 25 °C, by the interference of light reflected many times inside "
                  "the crystal; the mean of ten measurements with their standard deviation; the method's error is "
                  "below 0.5 % up to 1064 nm and about 1 % from 1340 nm; the source's table has 18 wavelengths from "
                  "409 nm (9.40 pm/V) to 1580 nm (4.80 pm/V), fitted by r22 = A + B/(λ² − C) + D/(λ² − E) with λ in "
                  "µm and A = 4.55966, B = 0.47994, C = 0.04544, D = 0.11774, E = 0.04544; undoped congruent crystals "
                  "have 6.54, 5.45 and 5.13 pm/V at 632.8, 1064 and 1550 nm",
                  src("linbo3-r22-dispersion-2007", "Table 4, 5% MgO-doped CLN"), kUnclamped);
}

Physics linbo3_mgo() {
    Physics p;
    // Uses the same helper as the undoped crystal, so the wavelengths and conditions match and the
    // two materials can be compared line by line: d33 at 1.064 µm is 25.0 here and 25.2 there.
    p.tensors.push_back(trigonal_d(1.064, 25.0, 4.4));
    p.tensors.push_back(trigonal_d(1.313, 20.3, 3.4));
    p.tensors.push_back(trigonal_d(0.852, 28.4, 4.9));
    // Together with the r₂₂ tensor at the same wavelength below, this covers three of the four
    // independent elements. No value is entered for 51, so it and 42 stay Unknown in each r tensor
    // of this material.
    p.tensors.push_back(tensor(
        kR, "3m", "r₁₃ and r₃₃, bulk, unclamped, 633 nm", 0.6328, {measured(1, 3, 9.3, 0.04), measured(3, 3, 30.1, 0.2)},
        "5 mol% MgO, congruent; a Mach–Zehnder interferometer with an alternating field along z, the ratio of the "
        "signal's second harmonic to its fundamental giving the half-wave voltage; the piezoelectric d32 of undoped "
        "congruent crystals is taken for the change of length (a 10 % error in it moves r by 0.07 %); the field at 1 "
        "kHz in the method's own publication, below the acoustic resonances, with the method's accuracy under 2 %; the "
        "same table gives undoped congruent crystals 9.5 ± 0.6 and 30.3 ± 0.6, so the doping changes them by less "
        "than the error",
        src("linbo3-eo-accurate-2017", "Table 2, MgO-doped CLN"), kUnclamped));
    p.tensors.push_back(bulk_r22(0.6328, 6.2, 0.02));
    p.tensors.push_back(bulk_r22(1.064, 5.12, 0.02));
    p.tensors.push_back(bulk_r22(1.55, 4.82, 0.05));
    return p;
}

}  // namespace

// The makers sit in the unnamed namespace, so other files reach them through this list alone. A
// new material needs its function added here as well as written above. The functions themselves
// are passed, not their results.
Physics physics_of(std::string_view id) {
    return made_for<Physics>(id, {sio2, si3n4, si, gaas, algaas, ingap, inp, aln, algan, linbo3, linbo3_mgo});
}

}  // namespace material::catalogue::entries
