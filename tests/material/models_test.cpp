// The published dispersion models of the catalogue: anchors, independent
// evaluations of the published formulas, parameter checks and names.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "material/catalogue/models.hpp"

namespace {

namespace models = material::catalogue::models;
using material::Material;
using material::Model;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Takes the result by value so that the material can be moved out of it. The conditional reads the
// error text only when there is one to read.
Material ok(error::Result<Material> m) {
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_text());
    return std::move(*m);
}

// The same for models that return one material per crystal axis, as a vector.
std::vector<Material> ok(error::Result<std::vector<Material>> m) {
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().to_text());
    return std::move(*m);
}

// Reads the index straight from the model and so skips the band check that Material::permittivity
// makes. A wavelength outside the band gives a number here, not an error.
double n_at(const Material& m, double l) { return m.model().index(l).n; }

TEST(CatalogueModels, PublishedAnchorsToFourDecimals) {
    struct Case {
        const char* what;
        // Stored as a callable, so each model is built inside the loop, where a failure is
        // reported with its row's label.
        std::function<Material()> make;
        double wavelength, n;
    };
    // Adapts a model that returns several axes to a row that wants one. Both f and i are captured
    // by copy because the returned lambda outlives this call.
    auto axis = [](std::function<error::Result<std::vector<Material>>()> f, std::size_t i) {
        return [f, i] { return ok(f())[i]; };
    };
    // Each array alternates strength and squared resonance, three pairs in all. The arrays must
    // stay alive through the loop below, because the rows capture them by reference.
    const std::array<double, 6> ce = {2.9804, 0.02047, 0.5981, 0.0666, 8.9543, 416.08};
    const std::array<double, 6> co = {2.6734, 0.01764, 1.229, 0.05914, 12.614, 474.6};
    const std::array<double, 6> me = {2.2454, 0.01242, 1.3005, 0.05313, 6.8972, 331.33};
    const std::array<double, 6> mo = {2.4272, 0.01478, 1.4617, 0.05612, 9.6536, 371.216};
    // Some models appear at both ends of a parameter, or at two temperatures or wavelengths, so
    // that a wrong sign in a composition or temperature coefficient shows up and not just a wrong
    // constant.
    const Case cases[] = {
        {"gehrsitz GaAs", [] { return ok(models::gehrsitz(0, 296.15)); }, 1.55, 3.3743},
        {"gehrsitz x=0.3", [] { return ok(models::gehrsitz(0.3, 296.15)); }, 1.55, 3.2143},
        {"skauli", [] { return ok(models::skauli(295.15)); }, 1.55, 3.3702},
        {"afromowitz x=0", [] { return ok(models::afromowitz(0)); }, 1.55, 3.3769},
        {"afromowitz x=0.3", [] { return ok(models::afromowitz(0.3)); }, 1.55, 3.2250},
        {"pettit-turner 298", [] { return ok(models::pettit_turner(298)); }, 1.55, 3.1659},
        {"tanaka x=0 1.55", [] { return ok(models::tanaka(0)); }, 1.55, 3.1254},
        {"tanaka x=0 1.0", [] { return ok(models::tanaka(0)); }, 1.0, 3.2494},
        {"tanaka x=0.3", [] { return ok(models::tanaka(0.3)); }, 1.55, 3.0189},
        {"ferrini sellmeier", [] { return ok(models::ferrini_sellmeier()); }, 1.55, 3.1052},
        {"rigler-2013 sample 1 o", axis([] { return models::rigler_2013(1); }, 0), 0.6328, 2.3581},
        {"rigler-2013 sample 1 e", axis([] { return models::rigler_2013(1); }, 1), 0.6328, 2.3986},
        {"zelmon congruent o", [&] { return ok(models::zelmon("o", co, "Table 1")); }, 1.55, 2.2111},
        {"zelmon congruent e", [&] { return ok(models::zelmon("e", ce, "Table 1")); }, 1.55, 2.1376},
        {"zelmon MgO o", [&] { return ok(models::zelmon("o", mo, "Table 2")); }, 1.55, 2.2082},
        {"zelmon MgO e", [&] { return ok(models::zelmon("e", me, "Table 2")); }, 1.55, 2.1299},
        {"jundt 297.65", [] { return ok(models::jundt(297.65)); }, 1.55, 2.1379},
        {"jundt 373.15", [] { return ok(models::jundt(373.15)); }, 1.55, 2.1410},
        {"gayer e 297.65", [] { return ok(models::gayer(true, 297.65)); }, 1.55, 2.1306},
        {"gayer o 297.65", [] { return ok(models::gayer(false, 297.65)); }, 1.55, 2.2088},
        {"leviton-frey 295", [] { return ok(models::leviton_frey(295)); }, 1.55, 1.4444},
    };
    // Half a unit in the fourth decimal, the most that an anchor rounded to four decimals can be
    // off.
    for (const auto& c : cases) EXPECT_NEAR(n_at(c.make(), c.wavelength), c.n, 5e-5) << c.what;
    // n² of rigler-2015 Al-polar at 632.8 nm: 1 + 3.131·0.6328²/(0.6328² − 0.136²) = 4.28262.
    const auto aln = ok(models::rigler_2015(0));
    // Variants of this model are counted from 0, whereas the 2013 samples are numbered from 1. The
    // first check allows for a rounded figure, and the second holds the model to the hand
    // calculation above.
    EXPECT_NEAR(aln[0].model().permittivity(0.6328).real(), 4.2827, 1e-4);
    EXPECT_NEAR(aln[0].model().permittivity(0.6328).real(), 4.28262, 5e-6);
    // The same anchor as 3.1659 in the table, now as n²: 3.1659² is about 10.023.
    EXPECT_NEAR(ok(models::pettit_turner(298)).model().permittivity(1.55).real(), 10.023, 5e-4);
}

// Each publication's formula written out here in its own variables.
TEST(CatalogueModels, AgreeWithThePublishedFormulas) {
    const double l = 1.3;
    // Gehrsitz: n² = A + C0/(E0² − E²) + C1/(E1² − E²) + reststrahl terms, E = 1/λ.
    {
        // Energies in this block are in inverse µm, so E is simply 1/λ, about 0.769 here.
        const double x = 0.2, t = 280.0, e = 1 / l;
        // Twice the thermal energy in eV, about 0.0483 at 280 K. Dividing a phonon energy by it
        // gives the argument of the hyperbolic tangent.
        const double h = 2 * 8.61708e-5 * t;
        // Since 1/tanh exceeds 1 for a positive argument, both corrections are negative and the
        // gap shrinks as the temperature rises. At 280 K it falls from 1.5192 to about 1.433 eV.
        const double gap = 1.5192 + 1.8 * 0.0159 * (1 - 1 / std::tanh(0.0159 / h)) +
                           1.1 * 0.0336 * (1 - 1 / std::tanh(0.0336 / h));
        // The gap is converted from eV to inverse µm before the composition terms are added, as
        // those are already in that unit. For x = 0.2 the sum is about 1.388.
        const double e0 = gap / 1.239856 + 1.1308 * x + 0.1436 * x * x;
        const double c0 = 1 / (50.535 - 150.7 * x - 62.209 * std::pow(x, 2) + 797.16 * std::pow(x, 3) -
                               1125 * std::pow(x, 4) + 503.79 * std::pow(x, 5));
        const double c1 = 21.5647 + 113.74 * x - 122.5 * x * x + 108.401 * std::pow(x, 3) - 47.318 * std::pow(x, 4);
        // This polynomial yields the squared resonance already. That is why n² below subtracts E²
        // from e1 directly but from e0·e0.
        const double e1 = 4.7171 - 3.237e-4 * t - 1.358e-6 * t * t + 11.006 * x - 3.08 * x * x;
        const double a = 5.9613 + 7.178e-4 * t - 9.53e-7 * t * t - 16.159 * x + 43.511 * x * x -
                         71.317 * std::pow(x, 3) + 57.535 * std::pow(x, 4) - 17.451 * std::pow(x, 5);
        // The last two terms are lattice contributions weighted by composition, 0.8 for the
        // gallium part and 0.2 for the aluminium part at x = 0.2. Their poles, like e1, are given
        // squared.
        const double n2 = a + c0 / (e0 * e0 - e * e) + c1 / (e1 - e * e) + (1 - x) * 0.00155 / (0.000724 - e * e) +
                          x * 0.00261 / (0.001331 - e * e);
        EXPECT_NEAR(ok(models::gehrsitz(x, t)).model().permittivity(l).real(), n2, 1e-10);
    }
    // Jundt: n² = a1 + b1 f + (a2 + b2 f)/(λ² − (a3 + b3 f)²) + (a4 + b4 f)/(λ² − a5²) − a6 λ².
    {
        // The temperature enters in °C and only through f, which is zero at 24.5 °C. At 120 °C f
        // is 95.5 · 690.82, about 65973, large enough for the tiny b coefficients to count.
        const double tc = 120.0, f = (tc - 24.5) * (tc + 570.82);
        const double n2 = 5.35583 + 4.629e-7 * f + (0.100473 + 3.862e-8 * f) / (l * l - std::pow(0.20692 - 8.9e-9 * f, 2)) +
                          (100 + 2.657e-5 * f) / (l * l - 11.34927 * 11.34927) - 1.5334e-2 * l * l;
        // The formula works in °C but the model takes kelvin, so the offset is added at the call.
        EXPECT_NEAR(ok(models::jundt(tc + 273.15)).model().permittivity(l).real(), n2, 1e-10);
    }
    // Gayer (ordinary).
    {
        // The same temperature variable as for Jundt. At 60 °C it is 35.5 · 630.82, about 22394.
        const double tc = 60.0, f = (tc - 24.5) * (tc + 570.82);
        const double n2 = 5.653 + 7.941e-7 * f + (0.1185 + 3.134e-8 * f) / (l * l - std::pow(0.2091 - 4.641e-9 * f, 2)) +
                          (89.61 - 2.188e-6 * f) / (l * l - 10.85 * 10.85) - 1.97e-2 * l * l;
        // The flag false selects the ordinary axis, whose coefficients are the ones typed above.
        EXPECT_NEAR(ok(models::gayer(false, tc + 273.15)).model().permittivity(l).real(), n2, 1e-10);
    }
    // Zelmon: n² − 1 = Σ Bᵢλ²/(λ² − Cᵢ), Cᵢ in µm².
    {
        const std::array<double, 6> c = {2.6734, 0.01764, 1.229, 0.05914, 12.614, 474.6};
        // The second number of each pair is subtracted as it stands, since it is already in µm².
        // Squaring it, as the Jundt and Gayer terms do, would be wrong here.
        const double n2 = 1 + c[0] * l * l / (l * l - c[1]) + c[2] * l * l / (l * l - c[3]) + c[4] * l * l / (l * l - c[5]);
        EXPECT_NEAR(ok(models::zelmon("o", c, "Table 1")).model().permittivity(l).real(), n2, 1e-12);
    }
    // Skauli, the Pikhtin form at ΔT = 30 K.
    {
        // The coefficients are expansions about 295.15 K, so dt is 30 here. The photon energy of
        // about 0.954 eV lies below the shifted first step, which keeps both logarithms defined.
        const double t = 325.15, dt = t - 295.15, e = 1.239842 / l;
        // The lowest step has a quadratic term as well as a linear one. At dt = 30 they lower it
        // from 1.425 to about 1.4132 eV.
        const double e0 = 1.425 - 0.00037164 * dt - 7.497e-7 * dt * dt, e1 = 2.400356 - 0.00051458 * dt;
        const double e2 = 7.691979 - 0.00046545 * dt, e3 = 0.034303 + 0.00001136 * dt;
        const double pi = 3.14159265358979323846;
        const double n2 = 1 + 0.689578 / pi * std::log((e1 * e1 - e * e) / (e0 * e0 - e * e)) +
                          12.99386 / pi * std::log((e2 * e2 - e * e) / (e1 * e1 - e * e)) +
                          0.00218176 / (e3 * e3 - e * e);
        EXPECT_NEAR(ok(models::skauli(t)).model().permittivity(l).real(), n2, 1e-10);
    }
    // Afromowitz: 1 + M₋₁ + M₋₃E² + (η/π)E⁴ ln((E_f² − E²)/(E_Γ² − E²)).
    {
        const double x = 0.4, e = 1.239842 / l;
        // Gap, oscillator energy and dispersion energy all depend on composition. At x = 0.4 they
        // are 1.972, about 4.027 and 35.12 eV.
        const double eg = 1.424 + 1.266 * x + 0.26 * x * x, e0 = 3.65 + 0.871 * x + 0.179 * x * x, ed = 36.1 - 2.45 * x;
        const double pi = 3.14159265358979323846;
        // The upper limit ef2 and the strength eta are chosen so that the two moments on the next
        // line match the single oscillator. ef2 is about 28.55 here, well above the squared photon
        // energy, so the logarithm is positive.
        const double ef2 = 2 * e0 * e0 - eg * eg, eta = pi * ed / (2 * std::pow(e0, 3) * (e0 * e0 - eg * eg));
        const double m1 = eta / (2 * pi) * (ef2 * ef2 - std::pow(eg, 4)), m3 = eta / pi * (ef2 - eg * eg);
        const double n2 = 1 + m1 + m3 * e * e + eta / pi * std::pow(e, 4) * std::log((ef2 - e * e) / (eg * eg - e * e));
        EXPECT_NEAR(ok(models::afromowitz(x)).model().permittivity(l).real(), n2, 1e-10);
    }
    // Tanaka: n² − 1 = E0·Ed/(E0² − E²).
    {
        // At x = 0.2 the oscillator energy is 3.6332 eV and the dispersion energy 28.7446 eV. This
        // model has no temperature parameter.
        const double x = 0.2, e = 1.239842 / l, e0 = 3.39 + 1.216 * x, ed = 28.07 + 3.373 * x;
        EXPECT_NEAR(ok(models::tanaka(x)).model().permittivity(l).real(), 1 + e0 * ed / (e0 * e0 - e * e), 1e-12);
    }
    // Pettit–Turner with λ in Å: n² = A + Bλ²/(λ² − C²).
    {
        // The same 1.55 µm in ångström. The constant 0.4397e8 is a squared resonance in Å², that
        // is 0.4397 µm², so comparing both forms checks the unit conversion.
        const double la = 1.55e4;
        const double n2 = 7.781 + 1.661 * la * la / (la * la - 0.4397e8);
        EXPECT_NEAR(ok(models::pettit_turner(77)).model().permittivity(1.55).real(), n2, 1e-12);
    }
    // Rigler 2013 sample 9 with B in nm and λ in nm.
    {
        const double ln = 800.0;
        const auto m = ok(models::rigler_2013(9));
        // Entry 1 is the extraordinary axis. Resonance and wavelength are both in nm here while
        // the model is asked in µm, and the ratio does not depend on the unit.
        EXPECT_NEAR(m[1].model().permittivity(0.8).real(), 1 + 4.015 * ln * ln / (ln * ln - 176.45 * 176.45), 1e-12);
    }
    // Leviton–Frey at 100 K: strengths and resonances as polynomials in T.
    {
        const double t = 100.0;
        // One row per Sellmeier term and one column per power of T, from T⁰ to T⁴.
        const double s[3][5] = {{1.10127, -4.94251e-05, 5.27414e-07, -1.597e-09, 1.75949e-12},
                                {1.78752e-05, 4.76391e-05, -4.49019e-07, 1.44546e-09, -1.57223e-12},
                                {0.793552, -0.00127815, 1.84595e-05, -9.20275e-08, 1.48829e-10}};
        // The first resonance comes out negative, about −0.0887 at 100 K. It enters only through
        // its square, so the sign has no effect.
        const double r[3][5] = {{-0.08906, 9.0873e-06, -6.53638e-08, 7.77072e-11, 6.84605e-14},
                                {0.297562, -0.000859578, 6.59069e-06, -1.09482e-08, 7.85145e-13},
                                {9.34454, -0.00709788, 0.000101968, -5.0766e-07, 8.21348e-10}};
        double n2 = 1;
        for (int i = 0; i < 3; ++i) {
            double si = 0, li = 0;
            for (int j = 0; j < 5; ++j) {
                // Strength and resonance are summed in the same pass. For j = 0 the power is 1, so
                // the first column is the value extrapolated to 0 K.
                si += s[i][j] * std::pow(t, j);
                li += r[i][j] * std::pow(t, j);
            }
            n2 += si * l * l / (l * l - li * li);
        }
        EXPECT_NEAR(ok(models::leviton_frey(t)).model().permittivity(l).real(), n2, 1e-12);
    }
}

TEST(CatalogueModels, NamesBandsAndProvenance) {
    const auto gaas = ok(models::gehrsitz(0, 296.15));
    EXPECT_EQ(gaas.name(), "GaAs");
    // Composition and temperature set the short end of the band, so raising the aluminium share to
    // 0.3 moves it from 0.888 down to 0.676 um. The long end stays fixed.
    EXPECT_NEAR(gaas.shortest_um(), 0.88804, 5e-6);
    EXPECT_EQ(gaas.longest_um(), 3.0);
    EXPECT_NE(gaas.provenance().notes.find("(0.8695 um)"), std::string::npos);
    EXPECT_EQ(gaas.provenance().temperature, 296.15);
    EXPECT_EQ(gaas.provenance().database,
              "our own transcription of Eqs. (11)-(13), Table II and Table IV, checked against the paper");
    // Negative zero compares equal to zero but can print with a minus sign, so the name must not
    // depend on the sign bit.
    EXPECT_EQ(ok(models::gehrsitz(-0.0, 296.15)).name(), "GaAs");
    const auto al = ok(models::gehrsitz(0.3, 296.15));
    EXPECT_EQ(al.name(), "Al0.3Ga0.7As");
    EXPECT_NEAR(al.shortest_um(), 0.67648, 5e-6);
    // At 103 K the gap opens, but the band never starts below 0.47 µm.
    EXPECT_GE(ok(models::gehrsitz(1.0, 103)).shortest_um(), 0.47);

    const auto sk = ok(models::skauli(295.15));
    const auto* step = sk.model().as<Model::StepAbsorption>();
    ASSERT_NE(step, nullptr);
    // At 295.15 K the temperature offset is zero, so the stored energies must equal the published
    // constants exactly. Any residue would mean that the reference temperature is wrong.
    EXPECT_EQ(step->e0, 1.425);
    EXPECT_EQ(step->e1, 2.400356);
    EXPECT_EQ(step->e2, 7.691979);
    EXPECT_EQ(step->pole_energy, 0.034303);
    EXPECT_EQ(sk.shortest_um(), 0.97);
    EXPECT_EQ(sk.longest_um(), 17.0);

    const auto a0 = ok(models::afromowitz(0));
    // This model keeps zero and unit shares in the name, whereas gehrsitz shortens the same
    // composition to GaAs. Code that looks up a material by name must allow for both.
    EXPECT_EQ(a0.name(), "Al0Ga1As");
    // The band starts where the photon energy reaches 1.385 eV, near 0.895 um. At x = 1 the start
    // is 0.619921, which is 2 eV.
    EXPECT_NEAR(a0.shortest_um(), 1.239842 / 1.385, 1e-12);
    EXPECT_FALSE(a0.provenance().temperature.has_value());
    EXPECT_EQ(ok(models::afromowitz(1)).shortest_um(), 0.619921);

    const auto p298 = ok(models::pettit_turner(298)), p77 = ok(models::pettit_turner(77));
    // The model stores the resonance as a wavelength in µm, not squared: at 77 K it is the square
    // root of 0.4397, about 0.6631.
    EXPECT_NEAR(p298.model().as<Model::Sellmeier>()->terms[0].c, 0.626259, 5e-7);
    EXPECT_NEAR(p77.model().as<Model::Sellmeier>()->terms[0].c, 0.663099, 5e-7);
    EXPECT_NEAR(p298.shortest_um(), 0.925255, 5e-7);
    EXPECT_NEAR(p77.shortest_um(), 0.881196, 1e-6);
    // Repeats the check above without tolerance: the band start is derived from 1.407 eV, not
    // typed in as a rounded wavelength.
    EXPECT_EQ(p77.shortest_um(), 1.239842 / 1.407);
    // Equal to 1.239842/0.6, so the long end of the band is set at 0.6 eV.
    EXPECT_EQ(p298.longest_um(), 2.0664033333333336);

    // With x = 0 the aluminium part is left out of the name, but at x = 0.51 the gallium part is
    // kept as Ga0. The gallium share is 0.51 − x, hence 0.31 for x = 0.2.
    EXPECT_EQ(ok(models::tanaka(0)).name(), "In0.49Ga0.51P");
    EXPECT_EQ(ok(models::tanaka(-0.0)).name(), "In0.49Ga0.51P");
    EXPECT_EQ(ok(models::tanaka(0.51)).name(), "In0.49Ga0Al0.51P");
    EXPECT_EQ(ok(models::tanaka(0.2)).name(), "In0.49Ga0.31Al0.2P");
    // 1.239842/1.3, a band start at 1.3 eV for this composition.
    EXPECT_EQ(ok(models::tanaka(0.2)).shortest_um(), 0.9537246153846154);
    EXPECT_EQ(ok(models::tanaka(0.2)).provenance().temperature, 300.0);

    const auto ft = ok(models::ferrini_table());
    // The ends correspond to 5.5 and 1.9 eV: 1.239842/5.5 is about 0.2254 and 1.239842/1.9 about
    // 0.6525.
    EXPECT_EQ(ft.shortest_um(), 0.2254258181818182);
    EXPECT_EQ(ft.longest_um(), 0.6525484210526317);
    // 0.619921 um is 2 eV. n and κ must come back there exactly as sampled, despite the conversion
    // from energy to wavelength.
    EXPECT_EQ(ft.model().index(0.619921).n, 3.612);
    EXPECT_EQ(ft.model().index(0.619921).k, 0.123);
    EXPECT_EQ(ok(models::ferrini_sellmeier()).longest_um(), 24.79684);

    const auto s8 = ok(models::rigler_2013(8));
    // Sample 8 has a single axis. The assertion stops the test before s8[0] is read if the vector
    // were empty, and callers must not assume that entry 1 exists.
    ASSERT_EQ(s8.size(), 1u);
    EXPECT_EQ(s8[0].name(), "Al0.105Ga0.895N (o)");
    const auto s1 = ok(models::rigler_2013(1)), s6 = ok(models::rigler_2013(6));
    EXPECT_EQ(s1[0].name(), "GaN (o)");
    EXPECT_EQ(s6[1].name(), "GaN (e)");
    // Samples 1 and 6 are both GaN, so the name alone cannot tell them apart and the notes have
    // to.
    EXPECT_NE(s1[0].provenance().notes, s6[0].provenance().notes);
    EXPECT_EQ(ok(models::rigler_2013(3))[0].name(), "Al0.11Ga0.89N (o)");
    const auto aln = ok(models::rigler_2015(1));
    EXPECT_EQ(aln[0].name(), "AlN (o)");
    EXPECT_EQ(aln[1].name(), "AlN (e)");

    const auto lf = ok(models::leviton_frey(30));
    EXPECT_EQ(lf.name(), "SiO2 (Corning 7980)");
    EXPECT_EQ(lf.provenance().temperature, 30.0);
    // The index at 30 K must lie below the one near room temperature, which pins the sign of the
    // temperature dependence.
    EXPECT_LT(n_at(lf, 1.55), n_at(ok(models::leviton_frey(295)), 1.55));
    EXPECT_EQ(ok(models::jundt(297.65)).name(), "LiNbO3 (e)");
    EXPECT_EQ(ok(models::gayer(false, 300)).longest_um(), 1.62);
}

TEST(CatalogueModels, RefusedParameters) {
    struct Case {
        const char* what;
        std::function<error::Error()> call;
        const char* message;
    };
    // Generic, so one helper serves models returning a single material and models returning a
    // vector. It reads the error without testing for one, so a row may only list parameters that
    // are refused.
    auto err = [](auto r) { return r.error(); };
    // The first row breaks both limits and expects the composition message, which fixes the order
    // of the checks. The NaN rows demand range tests that fail for NaN, although any comparison
    // with it is false. Pettit-Turner accepts two exact temperatures, so even 298.0000001 is
    // refused, and its message names both.
    const Case cases[] = {
        {"gehrsitz x", [&] { return err(models::gehrsitz(1.5, 1000)); },
         "invalid composition: 1.5 is outside the model's range 0 to 1"},
        {"gehrsitz T", [&] { return err(models::gehrsitz(0.2, 313.16)); },
         "invalid temperature: 313.16 is outside the model's range 103 to 313.15"},
        {"gehrsitz NaN", [&] { return err(models::gehrsitz(0.2, kNaN)); },
         "invalid temperature: NaN is outside the model's range 103 to 313.15"},
        {"gehrsitz -x", [&] { return err(models::gehrsitz(-0.1, 300)); },
         "invalid composition: -0.1 is outside the model's range 0 to 1"},
        {"skauli", [&] { return err(models::skauli(294.0)); },
         "invalid temperature: 294 is outside the model's range 294.15 to 368.15"},
        {"afromowitz", [&] { return err(models::afromowitz(kInf)); },
         "invalid composition: inf is outside the model's range 0 to 1"},
        {"pettit-turner", [&] { return err(models::pettit_turner(298.0000001)); },
         "invalid temperature: 298.0000001 K: the paper fits 298 K and 77 K only"},
        {"pettit-turner NaN", [&] { return err(models::pettit_turner(kNaN)); },
         "invalid temperature: NaN K: the paper fits 298 K and 77 K only"},
        {"tanaka", [&] { return err(models::tanaka(0.52)); },
         "invalid composition: 0.52 is outside the model's range 0 to 0.51"},
        {"rigler 0", [&] { return err(models::rigler_2013(0)); }, "invalid sample: no sample 0"},
        {"rigler 10", [&] { return err(models::rigler_2013(10)); }, "invalid sample: no sample 10"},
        {"jundt", [&] { return err(models::jundt(523.16)); },
         "invalid temperature: 523.16 is outside the model's range 293.15 to 523.15"},
        {"gayer o", [&] { return err(models::gayer(false, 400)); },
         "invalid temperature: 400 is outside the model's range 293.15 to 373.15"},
        {"gayer e", [&] { return err(models::gayer(true, 473.2)); },
         "invalid temperature: 473.2 is outside the model's range 293.15 to 473.15"},
        {"leviton-frey low", [&] { return err(models::leviton_frey(29.99)); },
         "invalid temperature: 29.99 is outside the model's range 30 to 300"},
        {"leviton-frey high", [&] { return err(models::leviton_frey(300.01)); },
         "invalid temperature: 300.01 is outside the model's range 30 to 300"},
        {"leviton-frey -inf", [&] { return err(models::leviton_frey(-kInf)); },
         "invalid temperature: -inf is outside the model's range 30 to 300"},
        {"li low", [&] { return err(models::li_temperature(292.99)); },
         "invalid temperature: 292.99 is outside the model's range 293 to 1600"},
        {"li NaN", [&] { return err(models::li_temperature(kNaN)); },
         "invalid temperature: NaN is outside the model's range 293 to 1600"},
        {"heated silica", [&] { return err(models::malitson_heated(373.16)); },
         "invalid temperature: 373.16 is outside the model's range 293.15 to 373.15"},
        {"heated nitride", [&] { return err(models::luke_heated(293.14)); },
         "invalid temperature: 293.14 is outside the model's range 293.15 to 373.15"},
    };
    // Comparing the full text also pins how numbers print: 298.0000001 keeps its digits, 294.0
    // becomes 294, and the special values read NaN, inf and -inf.
    for (const auto& c : cases) EXPECT_EQ(c.call().to_text(), c.message) << c.what;
    // The ends of every range are accepted.
    EXPECT_TRUE(models::gehrsitz(0, 103).has_value());
    EXPECT_TRUE(models::gehrsitz(1, 313.15).has_value());
    EXPECT_TRUE(models::jundt(293.15).has_value());
    // 400 K is not an end of the range. It is accepted for the extraordinary axis but refused
    // above for the ordinary one, so the limit must depend on the flag.
    EXPECT_TRUE(models::gayer(true, 400).has_value());
    EXPECT_TRUE(models::leviton_frey(30).has_value());
    EXPECT_TRUE(models::leviton_frey(300).has_value());
    EXPECT_TRUE(models::tanaka(0.51).has_value());
    EXPECT_TRUE(models::skauli(368.15).has_value());
    EXPECT_TRUE(models::li_temperature(293).has_value());
    EXPECT_TRUE(models::li_temperature(1600).has_value());
    EXPECT_TRUE(models::malitson_heated(373.15).has_value());
}

// Silicon's temperature form at 293 K against the recommended values of Li's
// Table 1 at 293 K (his stated uncertainty 2e-4), and its thermo-optic
// coefficient near 1.55 µm and 300 K against the published 1.8e-4 per K.
TEST(CatalogueModels, SiliconFollowsTemperature) {
    const Material si = ok(models::li_temperature(293));
    // Pairs of wavelength and index that span the band from 1.2 to 14 um, so a fit that is good
    // only near 1.55 um would not pass.
    const std::pair<double, double> table1[] = {{1.2, 3.5167}, {1.3, 3.5016}, {1.55, 3.4757}, {2.0, 3.451},
                                                {3.0, 3.4302}, {5.0, 3.4195}, {10.0, 3.415},  {14.0, 3.4142}};
    for (const auto& [l, n] : table1) EXPECT_NEAR(n_at(si, l), n, 2e-4) << l;
    // A central difference over 2 K centred on 300 K. Each side builds its own material, since the
    // temperature is fixed at construction.
    const double dndt = (n_at(ok(models::li_temperature(301)), 1.55) - n_at(ok(models::li_temperature(299)), 1.55)) / 2;
    EXPECT_NEAR(dndt, 1.8e-4, 0.05 * 1.8e-4);
    // Hotter silicon has the larger index everywhere in the band, and the
    // material records the temperature asked for.
    const Material hot = ok(models::li_temperature(400));
    // 107 K at about 1.8e-4 per K gives a rise near 0.019, so the margin of 0.01 rules out a weak
    // or missing dependence while allowing the coefficient to vary with wavelength.
    for (const auto& [l, n] : table1) EXPECT_GT(n_at(hot, l), n_at(si, l) + 1e-2) << l;
    EXPECT_EQ(hot.provenance().temperature, 400.0);
}

// Oxide and nitride: exactly the room-temperature model at 20 °C, and above
// it the measured thermo-optic coefficient at 1.55 µm.
TEST(CatalogueModels, OxideAndNitrideFollowTemperature) {
    struct Case {
        const char* what;
        std::function<error::Result<Material>(double)> make;
        // The fixed room-temperature preset that the heated model must reproduce.
        Material room;
        double dn_dt;
    };
    const Case cases[] = {
        {"silica", models::malitson_heated, material::silica(), 0.95e-5},
        {"nitride", models::luke_heated, material::silicon_nitride(), 2.45e-5},
    };
    for (const auto& c : cases) {
        const Material at20 = ok(c.make(293.15));
        // Compared without tolerance, so at the reference temperature the correction has to vanish
        // exactly, not just become small. The four wavelengths lie inside the bands of both
        // presets.
        for (double l : {0.6, 1.0, 1.55, 2.0})
            EXPECT_EQ(at20.model().permittivity(l), c.room.model().permittivity(l)) << c.what << " " << l;
        // A step of 60 K, which for silica is a rise of about 5.7e-4 and for nitride about
        // 1.47e-3.
        const double rise = n_at(ok(c.make(353.15)), 1.55) - n_at(at20, 1.55);
        // Relative tolerance of 0.1 %, because the two coefficients differ by more than a factor
        // of two.
        EXPECT_NEAR(rise / 60, c.dn_dt, 1e-3 * c.dn_dt) << c.what;
        // Heating must not change the name. The temperature belongs in the provenance.
        EXPECT_EQ(at20.name(), c.room.name()) << c.what;
    }
}

TEST(CatalogueModels, ShortNumbers) {
    // At most four decimals with trailing zeros and a bare point removed. A value that rounds to
    // nothing, such as 0.00004, prints as 0 and not as 0.0000, while 0.105 keeps its third
    // decimal, as the name Al0.105Ga0.895N needs.
    const std::pair<double, const char*> cases[] = {{0.3, "0.3"}, {0.7, "0.7"}, {0.25, "0.25"}, {0.12345, "0.1235"},
                                                    {1.0, "1"},   {0.0, "0"},   {0.00004, "0"}, {0.105, "0.105"}};
    for (auto [v, s] : cases) EXPECT_EQ(models::short_number(v), s) << v;
}

}  // namespace
