// Measured components: sampled S-matrices interpolated in frequency.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compact/model/measured.hpp"

namespace {

using circuit::Complex;
using circuit::SMatrix;
using compact::model::Measured;

units::Wavelength wl(double um) { return *units::Wavelength::um(um); }

circuit::Spectrum spectrum(std::vector<double> w, std::vector<Complex> s11) {
    std::vector<units::Wavelength> ws;
    std::vector<SMatrix> ms;
    for (std::size_t k = 0; k < w.size(); ++k) {
        ws.push_back(wl(w[k]));
        // The values go row by row: s11 and 2·s11 in the first row, 1 and 0 in the second. The
        // wavelengths keep the order given, so callers can pass them unsorted or repeated; s11
        // needs at least as many entries as w.
        ms.push_back(SMatrix{2, {s11[k], 2.0 * s11[k], 1, 0}});
    }
    return *circuit::Spectrum::make({"a", "b"}, ws, ms);
}

// One wavelength is too few to interpolate. In the second case the repeated 1.5 values aren't
// neighbours, so comparing adjacent inputs as given would miss them.
TEST(Measured, Refusals) {
    EXPECT_EQ(Measured::make(spectrum({1.5}, {1}), "x").error().to_text(),
              "invalid measured spectrum: needs at least two wavelengths, all different");
    EXPECT_EQ(Measured::make(spectrum({1.5, 1.6, 1.5}, {1, 2, 3}), "x").error().to_text(),
              "invalid measured spectrum: needs at least two wavelengths, all different");
}

TEST(Measured, InterpolatesInFrequencyInsideTheBand) {
    // Both hold the same three samples in opposite order and must behave alike, since make sorts
    // them by rising frequency.
    const Measured up = *Measured::make(spectrum({1.5, 1.6, 1.7}, {Complex(1, 1), Complex(2, 4), Complex(3, 9)}), "f.s2p");
    const Measured down = *Measured::make(spectrum({1.7, 1.6, 1.5}, {Complex(3, 9), Complex(2, 4), Complex(1, 1)}), "f.s2p");
    EXPECT_EQ(up.kind(), "measured");
    ASSERT_EQ(up.ports().size(), 2u);
    EXPECT_EQ(up.ports()[1].name, "b");
    EXPECT_TRUE(up.parameters().empty());
    EXPECT_EQ(up.frequencies(), down.frequencies());
    EXPECT_EQ(up.matrices()[0](0, 0), Complex(3, 9));  // longest wavelength first
    const std::vector<double> any = {1, 2, 3};
    // The parameter values are ignored: an empty list and three arbitrary numbers give the same
    // matrix.
    for (double x : {1.5, 1.6, 1.7, 1.55, 1.68}) EXPECT_EQ(*up.s_matrix({}, wl(x)), *down.s_matrix(any, wl(x)));
    // Samples exactly; both ends; halfway in frequency is the mean.
    EXPECT_EQ(up.s_matrix({}, wl(1.6))->values[0], Complex(2, 4));
    EXPECT_EQ(up.s_matrix({}, wl(1.5))->values[0], Complex(1, 1));
    EXPECT_EQ(up.s_matrix({}, wl(1.7))->values[0], Complex(3, 9));
    // The wavelength at the mean of the two frequencies is about 1.5484 µm, not 1.55. There the
    // value must be the mean of 1+1i and 2+4i, which is 1.5+2.5i; interpolating in wavelength
    // would miss it.
    const double mid = 2.0 / (1 / 1.5 + 1 / 1.6);
    const Complex m = up.s_matrix({}, wl(mid))->values[0];
    EXPECT_NEAR(m.real(), 1.5, 1e-12);
    EXPECT_NEAR(m.imag(), 2.5, 1e-12);
    // Within the tolerance outside the band: the end sample; beyond: refused.
    EXPECT_EQ(up.s_matrix({}, wl(1.7 * (1 + 0.5e-12)))->values[0], Complex(3, 9));
    EXPECT_EQ(up.s_matrix({}, wl(1.5 - 0.5e-12))->values[0], Complex(1, 1));
    EXPECT_EQ(up.s_matrix({}, wl(1.8)).error().to_text(), "invalid measured spectrum: covers 1.5 to 1.7 um, not 1.8 um");
    // Only 0.0001 µm below the band, yet far more than the tolerance of the checks above, so it is
    // refused like 1.8.
    EXPECT_EQ(up.s_matrix({}, wl(1.4999)).error().to_text(),
              "invalid measured spectrum: covers 1.5 to 1.7 um, not 1.4999 um");
}

TEST(Measured, Provenance) {
    // The source is the name given to make, followed by the number of samples and the way they are
    // interpolated.
    const Measured m = *Measured::make(spectrum({1.5, 1.6}, {1, 2}), "dir/f.s2p");
    const circuit::Provenance p = m.provenance();
    EXPECT_EQ(p.fidelity, circuit::Fidelity::Measured);
    EXPECT_EQ(p.source, "dir/f.s2p (2 wavelengths, linear in frequency between them)");
    EXPECT_FALSE(p.error);
    // The validity is the sampled band in micrometres, shorter wavelength first, without the small
    // tolerance that s_matrix allows.
    EXPECT_EQ(p.validity, std::make_pair(1.5, 1.6));
    EXPECT_TRUE(m.reciprocal());
    // The call itself succeeds; the optional inside is empty because no derivatives are offered.
    EXPECT_FALSE(m.derivatives({}, wl(1.55))->has_value());
    EXPECT_TRUE(m.defaults().empty());
    EXPECT_NE(m.debug().find("source: \"dir/f.s2p\""), std::string::npos);
}

}  // namespace
