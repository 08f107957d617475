// src/material/catalogue/models.cpp — the published dispersion models.
#include "material/catalogue/models.hpp"

#include <cmath>
#include <limits>

#include "material/catalogue/catalogue.hpp"
#include "material/material.hpp"
#include "text/text.hpp"
#include "units/units.hpp"

namespace material::catalogue::models {
namespace {

// Turns published fits and one tabulated data set into Material values. A function checks its
// temperature, composition or sample number where it takes one, works out the model's coefficients
// at that point, gets citation and DOI by key through provenance(), and hands name, model,
// provenance and band limits in µm to Material::make. Failures travel back as error::Result
// through TAV_TRY, while broken internal assumptions go to TAV_ASSERT. No mutable state is shared:
// the tables are constants, and the heated oxide and nitride start from the room-temperature
// materials, not from coefficients of their own.
constexpr double kEv = 1.239842;  // photon energy (eV) times wavelength (µm)
// Marks a coefficient pair that was not published. Test for it with std::isfinite, since NaN
// compares unequal even to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

error::Result<void> check_temperature(double t, double lo, double hi) {
    // Both bounds are inclusive, so a fit can be evaluated exactly at the ends of its range; NaN
    // and infinities are refused.
    if (std::isfinite(t) && t >= lo && t <= hi) return {};
    return error::invalid("temperature", text::fmt("{} is outside the model's range {} to {}", t, lo, hi));
}

// Finite, not negative (−0 counts as 0) and at most `hi`.
error::Result<void> check_composition(double x, double hi) {
    if (std::isfinite(x) && x >= 0.0 && x <= hi) return {};
    return error::invalid("composition", text::fmt("{} is outside the model's range {} to {}", x, 0.0, hi));
}

// The citation and DOI of a publication of the reference table.
Provenance provenance(std::string_view key, std::optional<double> temperature, std::string transcription,
                      std::string notes) {
    // An unknown key is not reported through a Result: row() ends in invariant_failed, so the keys
    // passed here must match the reference table exactly.
    const auto& r = references::row(key);
    return Provenance{temperature, std::string(r.citation), std::string(r.doi), std::move(transcription),
                      std::move(notes)};
}

// A lower band edge derived from an energy, checked as a wavelength.
error::Result<double> edge(double um) {
    // The round trip through units::Wavelength changes no unit; it lets a band edge computed from
    // an energy fail as an error here, before a Material is built on it.
    TAV_TRY(w, units::Wavelength::um(um));
    return w->um();
}

// A term is a pair of strength and resonance wavelength in µm, not the squared resonance; callers
// holding squared values take the root first.
Model sellmeier(double constant, std::vector<SellmeierTerm> terms) {
    return Model::Sellmeier{std::move(terms), constant};
}

}  // namespace

std::string short_number(double v) {
    // Zeros go before the point, and the point stops the first loop, so zeros of the integer part
    // survive: 10 becomes "10.0000", then "10.", then "10".
    std::string s = text::fmt("{:.4}", v);
    while (!s.empty() && s.back() == '0') s.pop_back();
    while (!s.empty() && s.back() == '.') s.pop_back();
    return s;
}

// ------------------------------------------------------------ GaAs, AlGaAs

error::Result<Material> gehrsitz(double x, double t) {
    TAV_TRY_VOID(check_composition(x, 1.0));
    // The lower bound also keeps h above zero, which the divisions by h below rely on.
    TAV_TRY_VOID(check_temperature(t, 103.0, 313.15));
    // At 300 K this is about 0.0517 eV.
    const double h = 1.723416e-4 * t;  // 2·k_B·T in eV
    auto coth = [](double z) { return 1.0 / std::tanh(z); };
    // Each bracket is zero or negative and vanishes as t falls, because coth tends to 1, so the
    // gap approaches 1.5192 eV in the cold. At 300 K the brackets take off about 0.067 and 0.028
    // eV, leaving about 1.424 eV.
    const double gap_ev = 1.5192 + 0.02862 * (1.0 - coth(0.0159 / h)) + 0.03696 * (1.0 - coth(0.0336 / h));
    const double x2 = x * x, x3 = x2 * x, x4 = x3 * x, x5 = x4 * x;
    // From here on energies are wavenumbers in µm⁻¹, so 1/e0 is a wavelength in µm: GaAs at 300 K
    // gives e0 of about 1.149 and 0.871 µm. The divisor is not quite kEv, and swapping one for the
    // other would shift the gap of the fit.
    const double e0 = gap_ev / 1.239856 + 1.1308 * x + 0.1436 * x2;
    // Already a square, hence the root when it becomes a resonance below. It stays positive over
    // the accepted ranges: the smallest value, at x = 0 and 313.15 K, is about 4.48.
    const double e1sq = 4.7171 - 3.237e-4 * t - 1.358e-6 * t * t + 11.006 * x - 3.08 * x2;
    const double c1 = 21.5647 + 113.74 * x - 122.5 * x2 + 108.401 * x3 - 47.318 * x4;
    // The reciprocal of the first oscillator's strength, which is why it ends up in a denominator
    // below.
    const double p = 50.535 - 150.7 * x - 62.209 * x2 + 797.16 * x3 - 1125.0 * x4 + 503.79 * x5;
    const double a = 5.9613 + 7.178e-4 * t - 9.53e-7 * t * t - 16.159 * x + 43.511 * x2 - 71.317 * x3 +
                     57.535 * x4 - 17.451 * x5;
    // The fit's terms have the form C/(E0² − 1/λ²), which equals (C/E0²)·λ²/(λ² − 1/E0²); hence
    // each strength is divided by the squared wavenumber and each resonance is its reciprocal. The
    // last two resonances are 1/√0.000724 and 1/√0.001331, and their weights 1 − x and x make one
    // of them vanish at either end of the composition range.
    Model model = sellmeier(a, {{1.0 / (p * e0 * e0), 1.0 / e0},
                                {c1 / e1sq, 1.0 / std::sqrt(e1sq)},
                                {0.00155 * (1.0 - x) / 0.000724, 37.16470731235832},
                                {0.00261 * x / 0.001331, 27.41012223434215}});
    // The band starts 0.024 µm⁻¹ below the gap, clear of the first resonance, but no lower than
    // 0.47 µm. At 300 K GaAs starts near 0.889 µm, while x = 1 would give about 0.417 µm and is
    // held at 0.47.
    TAV_TRY(lo, edge(std::max(1.0 / (e0 - 0.024), 0.47)));
    std::string name = x != 0.0 ? text::fmt("Al{}Ga{}As", short_number(x), short_number(1.0 - x)) : "GaAs";
    auto prov = provenance("gehrsitz-2000", t, "our own transcription of Eqs. (11)-(13), Table II and Table IV, checked against the paper",
                           text::fmt("AlxGa1-xAs with x = {}, below the direct gap ({:.4} um) to 3 um; fit to the "
                                     "measured data with sigma <= 2.5e-3 (9.9e-3 at x = 0.427)",
                                     x, 1.0 / e0));
    return Material::make(std::move(name), std::move(model), std::move(prov), *lo, 3.0);
}

error::Result<Material> skauli(double t) {
    TAV_TRY_VOID(check_temperature(t, 294.15, 368.15));
    // The fit is expanded around 295.15 K (22 °C), so dt runs from −1 to 73 and is negative at the
    // lower bound.
    const double dt = t - 295.15;
    // The values are positional and must keep this order. The first three fall as the crystal
    // warms, the fourth rises, and the last three do not depend on temperature.
    Model model = Model::StepAbsorption{1.425 - 3.7164e-4 * dt - 7.497e-7 * dt * dt,
                                        2.400356 - 5.1458e-4 * dt,
                                        7.691979 - 4.6545e-4 * dt,
                                        0.034303 + 1.136e-5 * dt,
                                        0.689578,
                                        12.99386,
                                        0.00218176};
    auto prov = provenance("skauli-2003", t, "our own transcription of Eq. (12) and Table II (the Pikhtin form), checked against the paper",
                           "undoped GaAs; etalon fringes (FTIR) and QPM SHG; n to +-0.2% (systematic), dn/dT to +-1.4%");
    // A fixed lower edge is enough here: even at 368.15 K the first energy is still about 1.394
    // eV, or 0.889 µm, well short of 0.97 µm.
    return Material::make("GaAs", std::move(model), std::move(prov), 0.97, 17.0);
}

error::Result<Material> afromowitz(double x) {
    TAV_TRY_VOID(check_composition(x, 1.0));
    const double eg = 1.424 + 1.266 * x + 0.26 * x * x;
    const double e0 = 3.65 + 0.871 * x + 0.179 * x * x;
    const double ed = 36.1 - 2.45 * x;
    // The band starts 0.039 eV below the gap: x = 0 gives 1.239842 / 1.385, about 0.895 µm. The
    // floor of 0.619921 µm is 2 eV and takes over once the gap passes 2.039 eV, near x = 0.445.
    TAV_TRY(lo, edge(std::max(kEv / (eg - 0.039), 0.619921)));
    auto prov = provenance("afromowitz-1974", std::nullopt,
                           "our own transcription of Eqs. (7)-(12) and the appendix, checked against the paper",
                           "room temperature; within 0.004 of GaAs data from 0.895 to 1.7 um, of AlAs to 1.5 eV "
                           "(0.014 to 2 eV); alloys compared up to x = 0.38");
    return Material::make(text::fmt("Al{}Ga{}As", short_number(x), short_number(1.0 - x)),
                          Model::ModifiedOscillator{e0, ed, eg}, std::move(prov), *lo, 1.7);
}

// ------------------------------------------------------------ phosphides

error::Result<Material> pettit_turner(double t) {
    struct Row {
        double a, b, c2_angstrom2, gap_ev;
    };
    // Left unset on purpose of the branches below: two fill it completely and the third returns,
    // so it is not read before it has values.
    Row row;
    // Exact comparison is meant: there is one coefficient set per temperature and nothing to
    // interpolate with, so 298.15 or 300 is refused, and NaN falls through to the error as well.
    if (t == 298.0)
        row = {7.255, 2.316, 39220000.0, 1.34};
    else if (t == 77.0)
        row = {7.781, 1.661, 43970000.0, 1.407};
    else
        return error::invalid("temperature", text::fmt("{} K: the paper fits 298 K and 77 K only", t));
    // The band begins right at the gap: 1.239842 / 1.34 is about 0.925 µm at 298 K, and 1.407 eV
    // gives about 0.881 µm at 77 K.
    TAV_TRY(lo, edge(kEv / row.gap_ev));
    auto prov = provenance("pettit-turner-1965", t, "our own transcription of Eq. (1) and Table I, checked against the paper",
                           "minimum deviation on a prism, n-type 5e16 cm^-3, from 0.60 eV to the gap; the fit is "
                           "within 0.007 of the measurements");
    // The factor 1e-8 turns Å² into µm², as 1 Å is 1e-4 µm: 39220000 becomes 0.3922, whose root is
    // a resonance near 0.626 µm. The upper limit is kEv / 0.6 eV.
    return Material::make("InP", sellmeier(row.a, {{row.b, std::sqrt(row.c2_angstrom2 * 1e-8)}}), std::move(prov),
                          *lo, 2.0664033333333336);
}

error::Result<Material> tanaka(double x) {
    // The bound is the whole group-III share left beside indium, so the gallium content 0.51 − x
    // in the name cannot go negative.
    TAV_TRY_VOID(check_composition(x, 0.51));
    const double e0 = 3.39 + 1.216 * x;
    const double ed = 28.07 + 3.373 * x;
    std::string name = x != 0.0 ? text::fmt("In0.49Ga{}Al{}P", short_number(0.51 - x), short_number(x))
                                : "In0.49Ga0.51P";
    auto prov = provenance("tanaka-1986", 300.0, "our own transcription of Eqs. (2)-(4), checked against the paper",
                           "MBE layers lattice matched to GaAs; reflectance minima from 0.6 to 1.3 eV at room "
                           "temperature; no accuracy stated");
    // A single oscillator Ed·E0/(E0² − E²) is a Sellmeier term of strength Ed/E0 with its
    // resonance at kEv/E0: at x = 0 about 8.28 and 0.366 µm. The limits are the measured 1.3 and
    // 0.6 eV turned into wavelengths.
    return Material::make(std::move(name), sellmeier(1.0, {{ed / e0, kEv / e0}}), std::move(prov),
                          0.9537246153846154, 2.0664033333333336);
}

Provenance ferrini_provenance(std::string notes) {
    return provenance("ferrini-2002", std::nullopt,
                      "our own transcription of Eq. (5) and Tables 2 and 3, checked against the paper",
                      std::move(notes));
}

error::Result<Material> ferrini_sellmeier() {
    // The limits correspond to 1.8 eV and 0.05 eV through kEv, so the short end stays well above
    // the resonance at 0.459 µm.
    return Material::make("In0.49Ga0.51P", sellmeier(6.058, {{3.27, 0.459}}),
                          ferrini_provenance("sample EPI 61: undoped, highly disordered, 3.23 um on GaAs (MOVPE); n "
                                             "from reflectance fringes where k = 0, room temperature"),
                          0.6888011111111112, 24.79684);
}

const std::array<std::array<double, 5>, 37>& ferrini_rows() {
    // E (eV), n, κ, ε₁, ε₂ in increasing photon energy, as published.
    static const std::array<std::array<double, 5>, 37> rows = {{
        {1.9, 3.588, 0.077, 12.869, 0.554},   {2.0, 3.612, 0.123, 13.033, 0.889},
        {2.1, 3.643, 0.164, 13.244, 1.197},   {2.2, 3.68, 0.198, 13.506, 1.461},
        {2.3, 3.727, 0.228, 13.841, 1.701},   {2.4, 3.788, 0.261, 14.28, 1.978},
        {2.5, 3.853, 0.306, 14.755, 2.36},    {2.6, 3.918, 0.351, 15.229, 2.748},
        {2.7, 3.999, 0.391, 15.842, 3.13},    {2.8, 4.107, 0.442, 16.672, 3.632},
        {2.9, 4.244, 0.518, 17.744, 4.395},   {3.0, 4.416, 0.639, 19.096, 5.646},
        {3.1, 4.604, 0.863, 20.45, 7.949},    {3.2, 4.677, 1.26, 20.285, 11.789},
        {3.3, 4.574, 1.716, 17.977, 15.701},  {3.4, 4.263, 1.964, 14.316, 16.749},
        {3.5, 3.982, 1.98, 11.937, 15.766},   {3.6, 3.836, 1.938, 10.954, 14.869},
        {3.7, 3.76, 1.91, 10.487, 14.364},    {3.8, 3.723, 1.898, 10.257, 14.128},
        {3.9, 3.713, 1.901, 10.168, 14.116},  {4.0, 3.722, 1.922, 10.163, 14.305},
        {4.1, 3.75, 1.959, 10.222, 14.69},    {4.2, 3.795, 2.017, 10.337, 15.308},
        {4.3, 3.861, 2.105, 10.482, 16.253},  {4.4, 3.945, 2.241, 10.54, 17.679},
        {4.5, 4.027, 2.451, 10.206, 19.741},  {4.6, 4.061, 2.753, 8.913, 22.362},
        {4.7, 3.981, 3.126, 6.074, 24.892},   {4.8, 3.741, 3.493, 1.797, 26.138},
        {4.9, 3.352, 3.755, -2.864, 25.173},  {5.0, 2.914, 3.834, -6.203, 22.344},
        {5.1, 2.528, 3.765, -7.788, 19.036},  {5.2, 2.255, 3.604, -7.908, 16.253},
        {5.3, 2.098, 3.439, -7.429, 14.431},  {5.4, 2.009, 3.317, -6.969, 13.325},
        {5.5, 1.943, 3.236, -6.697, 12.579},
    }};
    // The reference stays valid for the whole run, as the array is static. ferrini_table reads
    // only the first three columns; the last two restate them as ε₁ = n² − κ² and ε₂ = 2nκ, up to
    // rounding.
    return rows;
}

error::Result<Material> ferrini_table() {
    // Wavelengths increase as the photon energy falls from 5.5 to 1.9 eV.
    const auto& rows = ferrini_rows();
    std::vector<double> w, n, k;
    // Walking backwards keeps the three vectors aligned and puts the shortest wavelength first:
    // 5.5 eV gives about 0.225 µm and 1.9 eV, pushed last, about 0.653 µm.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
        w.push_back(kEv / (*it)[0]);
        n.push_back((*it)[1]);
        k.push_back((*it)[2]);
    }
    // Read the limits before the next line moves w away; afterwards its contents can no longer be
    // relied on.
    const double lo = w.front(), hi = w.back();
    TAV_TRY(table, Table::make(std::move(w), std::move(n), std::move(k)));
    return Material::make("In0.49Ga0.51P", std::move(*table),
                          ferrini_provenance("sample EPI 61; n and k from ellipsometry and reflectance in steps of 0.1 "
                                             "eV, room temperature, interpolated by natural splines in wavelength"),
                          lo, hi);
}

// ------------------------------------------------------------ nitrides

const std::array<AlGaNSample, 9>& rigler_2013_samples() {
    // Row order matters: rigler_2013 finds sample n at index n − 1 and does not look at the stored
    // number, so a reordered row would be published under the wrong sample.
    static const std::array<AlGaNSample, 9> samples = {{
        {0.0, 1, 1, 4.18, 182.8, 4.3, 195.42},
        {0.025, 1, 2, 4.132, 180.7, 4.279, 188.64},
        {0.11, 1, 3, 4.054, 174.2, 4.204, 182.22},
        {0.17, 1, 4, 3.99, 170.3, 4.136, 179.21},
        {0.26, 1, 5, 3.913, 161.7, 4.039, 174.26},
        {0.0, 0, 6, 4.116, 189.9, 4.2, 204.18},
        {0.025, 0, 7, 4.072, 183.2, 4.198, 188.54},
        {0.105, 0, 8, 4.056, 179.4, kNaN, kNaN},
        {0.3, 0, 9, 3.889, 164.4, 4.015, 176.45},
    }};
    return samples;
}

std::string algan_name(double x) {
    return x != 0.0 ? text::fmt("Al{}Ga{}N", short_number(x), short_number(1.0 - x)) : "GaN";
}

error::Result<std::vector<Material>> rigler_2013(std::uint8_t n) {
    // Must come before the lookup, because n − 1 for sample 0 would become a huge index.
    if (n < 1 || n > 9) return error::invalid("sample", text::fmt("no sample {}", n));
    const auto& s = rigler_2013_samples()[n - 1];
    const std::string name = algan_name(s.x);
    // Kept const and passed by copy, since the ordinary and the extraordinary material may both
    // need it.
    const auto prov = provenance(
        "rigler-2013", std::nullopt, "our own transcription of Eqs. (6)-(7) and Table II, checked against the paper",
        text::fmt("sample {}, a {} {} film on sapphire (MOCVD), prism coupling at 457.9, 532, 632.8 and 1064 nm; "
                  "standard uncertainty 0.1% (0.4% where only two modes were measured); x to +-0.025",
                  n, s.metal_polar ? "III-metal-polar" : "N-polar", name));
    std::vector<Material> out;
    // The table's resonances are in nm, the model's in µm: 182.8 becomes 0.1828. The TE pair gives
    // the ordinary index and the TM pair the extraordinary one.
    TAV_TRY(o, Material::make(name + " (o)", sellmeier(1.0, {{s.a_te, s.b_te_nm / 1000.0}}), prov, 0.4579, 1.064));
    out.push_back(std::move(*o));
    // Sample 8 has no TM pair and yields a one-element list, so callers must check the size before
    // reading a second entry.
    if (std::isfinite(s.a_tm)) {
        TAV_TRY(e, Material::make(name + " (e)", sellmeier(1.0, {{s.a_tm, s.b_tm_nm / 1000.0}}), prov, 0.4579, 1.064));
        out.push_back(std::move(*e));
    }
    return out;
}

error::Result<std::vector<Material>> rigler_2015(std::uint8_t i) {
    struct Row {
        const char* polarity;
        double a_o, b_o, a_e, b_e;
    };
    static constexpr Row rows[] = {{"Al-polar", 3.131, 136, 3.318, 138}, {"N-polar", 3.11, 135, 3.31, 140}};
    // Unlike the sample number above, a bad index is treated as a programming mistake and not
    // returned as an error; the check has to precede rows[i].
    TAV_ASSERT(i < 2, "a polarity of Table I");
    const Row& r = rows[i];
    const auto prov = provenance("rigler-2015", std::nullopt,
                                 "our own transcription of Eq. (10) and Table I, checked against the paper",
                                 text::fmt("{} AlN film (about 240 nm, MOCVD on sapphire), spectroscopic ellipsometry "
                                           "from 400 to 900 nm; accurate to 0.6%",
                                           r.polarity));
    std::vector<Material> out;
    // As with the AlGaN films, nm become µm: 136 gives 0.136. If either material fails to build,
    // the error is returned and no partial list.
    TAV_TRY(o, Material::make("AlN (o)", sellmeier(1.0, {{r.a_o, r.b_o / 1000.0}}), prov, 0.4, 0.9));
    out.push_back(std::move(*o));
    TAV_TRY(e, Material::make("AlN (e)", sellmeier(1.0, {{r.a_e, r.b_e / 1000.0}}), prov, 0.4, 0.9));
    out.push_back(std::move(*e));
    return out;
}

// ------------------------------------------------------------ lithium niobate

error::Result<Material> zelmon(std::string name, const std::array<double, 6>& c, std::string_view table) {
    // Strengths sit at even positions and squared resonances at odd ones, so only the odd ones are
    // rooted; they must not be negative, or the resonance becomes NaN.
    Model model = sellmeier(1.0, {{c[0], std::sqrt(c[1])}, {c[2], std::sqrt(c[3])}, {c[4], std::sqrt(c[5])}});
    auto prov = provenance("zelmon-1997", 294.15, text::fmt("our own transcription of {}, checked against the paper", table),
                           "minimum deviation on prisms, 0.4 to 5.0 um at 21 C; the fit is within 2e-4 of every "
                           "measured index");
    return Material::make(std::move(name), std::move(model), std::move(prov), 0.4, 5.0);
}

namespace {

// a₁ … a₆, b₁ … b₄ of the temperature-dependent Sellmeier form, evaluated
// as database formula 4 with f = (t − 24.5)(t + 570.82), t in °C.
Model temperature_sellmeier(const std::array<double, 10>& k, double t_kelvin) {
    const double t = t_kelvin - 273.15;
    // Zero at 24.5 °C, where the first six coefficients apply unchanged. At 20 °C it is −4.5 ·
    // 590.82, about −2659, which moves the first coefficient of jundt from 5.35583 to about
    // 5.3546.
    const double f = (t - 24.5) * (t + 570.82);
    // The slots are positional: after the constant come two groups of numerator, its power of λ
    // (0.0), resonance and the power applied to that resonance (2.0). The final pair is a
    // coefficient and a power of λ, so the negated k[5] subtracts a term in λ².
    return Model::Formula{4,
                          {k[0] + k[6] * f, k[1] + k[7] * f, 0.0, k[2] + k[8] * f, 2.0, k[3] + k[9] * f, 0.0, k[4],
                           2.0, -k[5], 2.0}};
}

}  // namespace

error::Result<Material> jundt(double t) {
    TAV_TRY_VOID(check_temperature(t, 293.15, 523.15));
    static constexpr std::array<double, 10> k = {5.35583, 0.100473, 0.20692, 100,     11.34927,
                                                 0.015334, 4.629e-7, 3.862e-8, -8.9e-9, 2.657e-5};
    auto prov = provenance("jundt-1997", t, "our own transcription of Eqs. (4)-(5) and Table 2, checked against the paper",
                           "congruent LiNbO3 (48.38 mol% Li2O), extraordinary index only; fitted to index data and "
                           "PPLN OPO tuning");
    return Material::make("LiNbO3 (e)", temperature_sellmeier(k, t), std::move(prov), 0.4, 5.0);
}

error::Result<Material> gayer(bool extraordinary, double t) {
    // The flag picks this upper bound as well as the coefficients, the name and the long-wave
    // limit below; the four have to change together, because the ordinary fit covers a narrower
    // range in both temperature and wavelength.
    TAV_TRY_VOID(check_temperature(t, 293.15, extraordinary ? 473.15 : 373.15));
    static constexpr std::array<double, 10> ke = {5.756, 0.0983, 0.202, 189.32, 12.52,
                                                  0.0132, 2.86e-6, 4.7e-8, 6.113e-8, 1.516e-4};
    static constexpr std::array<double, 10> ko = {5.653, 0.1185, 0.2091, 89.61, 10.85,
                                                  0.0197, 7.941e-7, 3.134e-8, -4.641e-9, -2.188e-6};
    auto prov = provenance("gayer-2008", t,
                           "our own transcription of Eqs. (2)-(3) and Table 1 as corrected by the erratum (O. Gayer, "
                           "Z. Sacks, E. Galun, A. Arie, Appl. Phys. B 101, 481 (2010)), checked against the paper",
                           "5 mol% MgO-doped congruent LiNbO3; fitted to QPM SHG and OPO tuning");
    return Material::make(extraordinary ? "MgO:LiNbO3 (e)" : "MgO:LiNbO3 (o)",
                          temperature_sellmeier(extraordinary ? ke : ko, t), std::move(prov), 0.5,
                          extraordinary ? 4.0 : 1.62);
}

// ------------------------------------------------------------ fused silica

error::Result<Material> leviton_frey(double t) {
    // The coefficients are fourth-degree polynomials in t, which nothing holds to sensible values
    // outside the fitted range.
    TAV_TRY_VOID(check_temperature(t, 30.0, 300.0));
    // Row j: the coefficients of T^j for S₁, S₂, S₃, λ₁, λ₂, λ₃.
    static constexpr double c[5][6] = {
        {1.10127, 1.78752e-05, 0.793552, -0.08906, 0.297562, 9.34454},
        {-4.94251e-05, 4.76391e-05, -0.00127815, 9.0873e-06, -0.000859578, -0.00709788},
        {5.27414e-07, -4.49019e-07, 1.84595e-05, -6.53638e-08, 6.59069e-06, 0.000101968},
        {-1.597e-09, 1.44546e-09, -9.20275e-08, 7.77072e-11, -1.09482e-08, -5.0766e-07},
        {1.75949e-12, -1.57223e-12, 1.48829e-10, 6.84605e-14, 7.85145e-13, 8.21348e-10},
    };
    auto horner = [&](int col) {
        double v = 0.0;
        // Horner's scheme from the T⁴ row down to the constant row, evaluating one column at the
        // checked temperature.
        for (int j = 4; j >= 0; --j) v = v * t + c[j][col];
        return v;
    };
    std::vector<SellmeierTerm> terms;
    // Column i holds a strength and column 3 + i its resonance. The first resonance comes out
    // negative, about −0.0896 at 300 K; the absolute value makes it a wavelength and leaves its
    // square unchanged.
    for (int i = 0; i < 3; ++i) terms.push_back({horner(i), std::fabs(horner(3 + i))});
    auto prov = provenance("leviton-frey-2006", t,
                           "our own transcription of Table 3 (arXiv:0805.0091), checked against Table 4",
                           "Corning 7980 synthetic fused silica; absolute (vacuum) index, measured by minimum "
                           "deviation in CHARMS; uncertainty about 1e-5");
    return Material::make("SiO2 (Corning 7980)", sellmeier(1.0, std::move(terms)), std::move(prov), 0.4, 2.6);
}

// ------------------------------------------------------------ silicon

error::Result<Material> li_temperature(double t) {
    TAV_TRY_VOID(check_temperature(t, 293.0, 1600.0));
    // ε(T) and A(T) of the fit; ΔL/L₂₉₃ in per cent, the linear thermal
    // expansion relative to 293 K.
    const double eps = ((-8.1347e-10 * t + 1.7050e-6) * t + 2.7739e-4) * t + 11.4445;
    const double a = (7.3835e-8 * t + 4.3977e-4) * t + 0.8948;
    // The bracket is in per cent, and 1e-2 makes it a fraction. At 293 K it nearly cancels, to
    // about −2.5e-6, so the factor l below is almost exactly 1.
    const double expansion = (((-4.544e-11 * t + 1.934e-7) * t + 1.887e-4) * t - 0.071) * 1e-2;
    // Three times the linear expansion is the change in volume, so this factor shrinks the λ⁻²
    // term as the crystal expands.
    const double l = std::exp(-3.0 * expansion);
    auto prov = provenance("li-1980", t, "our own transcription of the temperature form of the fit, checked against "
                                         "Table 1 at 293 K",
                           "crystalline silicon; the fit reproduces the recommended values of Table 1 within "
                           "their uncertainty +-2e-4; dn/dT near 1.55 um and 300 K about 1.8e-4/K");
    // At 293 K and 1.55 µm this gives 11.652 + 1.030 / 2.4025, about 12.080, and so n of about
    // 3.476.
    return Material::make("Si", Model::Formula{3, {eps, l * a, -2.0}}, std::move(prov), 1.2, 14.0);
}

// ------------------------------------------------------------ heated oxide and nitride

namespace {

// The room-temperature Sellmeier `base` with its constant raised so that n at
// 1.55 µm rises by dn_dt per kelvin above 293.15 K, to first order.
error::Result<Material> heated(const Material& base, double dn_dt, double t, std::string notes) {
    TAV_TRY_VOID(check_temperature(t, kHeatedLow, kHeatedHigh));
    const auto* s = base.model().as<Model::Sellmeier>();
    TAV_ASSERT(s != nullptr, "the room-temperature oxide and nitride are Sellmeier models");
    // Taken from the unshifted base, so the slope is fixed by the room-temperature index and does
    // not feed back on itself.
    const double n0 = base.model().index(1.55).n;
    // A copy, so the shared base material keeps its room-temperature constant.
    Model::Sellmeier shifted = *s;
    // A small change dn alters n² by 2·n·dn. For silica, with n0 about 1.444 and 80 K of heating,
    // the constant rises by about 0.0022 and n by about 7.6e-4. Strengths and resonances stay as
    // they are.
    shifted.constant += 2.0 * n0 * dn_dt * (t - kHeatedLow);
    const auto& r = references::row("arbabi-goddard-2013");
    // Citation and DOI remain those of the base model; the source of the coefficient is named only
    // in the notes.
    Provenance p = base.provenance();
    p.temperature = t;
    p.notes += text::fmt("; above 20 C the thermo-optic coefficient {} /K at 1.55 um of {}", dn_dt, r.citation);
    // Appended without a separator, so a caller's text has to bring its own leading space.
    p.notes += notes;
    return Material::make(std::string(base.name()), std::move(shifted), std::move(p), base.shortest_um(),
                          base.longest_um());
}

}  // namespace

error::Result<Material> malitson_heated(double t) {
    // The deposited-oxide remark matters because the base model describes fused silica while the
    // coefficient comes from a film.
    return heated(material::silica(), kSilicaDnDt, t, " (measured on deposited oxide)");
}

error::Result<Material> luke_heated(double t) {
    return heated(material::silicon_nitride(), kNitrideDnDt, t, "");
}

}  // namespace material::catalogue::models
