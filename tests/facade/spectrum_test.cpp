// The flat spectrum, time conventions and the Touchstone functions.
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "facade/spectrum.hpp"
#include "support/temp_dir.hpp"
#include "text/text.hpp"

namespace {

using Z = std::complex<double>;

TEST(FacadeSpectrum, Conventions) {
    EXPECT_EQ(*facade::parse_convention("physics"), false);
    EXPECT_EQ(*facade::parse_convention("PhYsIcS"), false);
    EXPECT_EQ(*facade::parse_convention("Engineering"), true);
    for (const char* bad : {"rf", "", "physics ", "\"q\""}) {
        auto r = facade::parse_convention(bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().as<error::InvalidValue>()->reason,
                  "is \"physics\" (e^(-iwt), tavrinel's) or \"engineering\" (e^(+jwt), most RF tools'), not " +
                      text::quoted(bad));
    }
}

TEST(FacadeSpectrum, FlatLayoutAndChecks) {
    auto bad = facade::Spectrum::make({"a", "b"}, {1.5, 1.6}, std::vector<Z>(7));
    EXPECT_EQ(bad.error().to_text(), "invalid spectrum: needs (nλ, n, n) = (2, 2, 2) values, got 7");
    EXPECT_TRUE(facade::Spectrum::make({}, {}, {}));
    std::vector<Z> s(8);
    for (std::size_t k = 0; k < 8; ++k) s[k] = Z(static_cast<double>(k), 0);
    const facade::Spectrum flat = *facade::Spectrum::make({"a", "b"}, {1.5, 1.6}, s);
    const circuit::Spectrum lib = *flat.to_library();
    EXPECT_EQ(lib.matrices()[1](0, 1), Z(5, 0));  // (k·n + i)·n + j
    const facade::Spectrum again = facade::Spectrum::of(lib);
    EXPECT_EQ(again.s, s);
    EXPECT_EQ(again.ports, flat.ports);
    EXPECT_EQ(again.wavelengths, flat.wavelengths);
    // Wavelengths are checked before values.
    facade::Spectrum both = flat;
    both.wavelengths[1] = -1;
    both.s[0] = Z(std::numeric_limits<double>::infinity(), 0);
    EXPECT_EQ(both.to_library().error().to_text(), "invalid wavelength: must be positive and finite, got -1 um");
    both.wavelengths[1] = 1.6;
    EXPECT_EQ(both.to_library().error().to_text(), "invalid S-matrix: every value must be finite, got inf+0i");
}

// The wavelengths are checked in pieces of 4 MiB, the stop asked between
// them: three pieces ask twice before a refusal in the last, and a stop at
// either question ends the call before that piece is checked.
TEST(FacadeSpectrum, TheWavelengthCheckAsksTheStopBetweenPieces) {
    const std::size_t piece = (std::size_t{4} << 20) / sizeof(double);
    std::vector<double> w(2 * piece + 1, 1.55);
    w.back() = -1;
    const facade::Spectrum one_port = *facade::Spectrum::make({"a"}, w, std::vector<Z>(w.size(), Z(0.5, 0)));
    int asked = 0;
    EXPECT_EQ(one_port.to_library_until([&] { return ++asked, false; }).error().to_text(),
              "invalid wavelength: must be positive and finite, got -1 um");
    EXPECT_EQ(asked, 2);
    for (int k : {1, 2}) {
        int n = 0;
        EXPECT_TRUE(one_port.to_library_until([&] { return ++n >= k; }).stopped());
        EXPECT_EQ(n, k);
    }
}

// The passes over the matrices go in batches of whole chunks, the stop
// asked between batches: one batch's worth of wavelengths and one more (a
// second batch of one) give every matrix its own values both ways, ask no
// question and one, and report the first value that is not finite, in the
// first batch or in the last wavelength.
TEST(FacadeSpectrum, PassesOnEitherSideOfABatch) {
    for (const std::size_t n : {2, 8}) {
        const std::size_t batch = facade::spectrum_grain * facade::spectrum_batch(n);
        for (const std::size_t count : {batch, batch + 1}) {
            SCOPED_TRACE(testing::Message() << n << " ports, " << count << " wavelengths");
            std::vector<std::string> ports(n, "p");
            std::vector<double> w(count);
            std::vector<Z> s(count * n * n);
            for (std::size_t k = 0; k < count; ++k) w[k] = 1.5 + 1e-7 * static_cast<double>(k);
            for (std::size_t v = 0; v < s.size(); ++v) s[v] = Z(static_cast<double>(v), -0.5 * static_cast<double>(v));
            facade::Spectrum flat = *facade::Spectrum::make(ports, w, s);
            int asked = 0;
            const auto lib = flat.to_library_until([&] { return ++asked, false; });
            ASSERT_TRUE(lib.done());
            EXPECT_EQ(asked, count > batch ? 1 : 0);
            ASSERT_EQ(lib->matrices().size(), count);
            for (std::size_t k = 0; k < count; ++k)
                for (std::size_t i = 0; i < n; ++i)
                    for (std::size_t j = 0; j < n; ++j) ASSERT_EQ(lib->matrices()[k](i, j), s[(k * n + i) * n + j]);
            asked = 0;
            const auto back = facade::Spectrum::of_until(*lib, [&] { return ++asked, false; });
            ASSERT_TRUE(back.done());
            EXPECT_EQ(asked, count > batch ? 1 : 0);
            EXPECT_TRUE(back->s == s);
            EXPECT_EQ(back->wavelengths, w);
            for (const bool early : {true, false}) {
                facade::Spectrum bad = flat;
                if (early) bad.s[n * n + 1] = Z(0, std::nan(""));
                bad.s.back() = Z(std::numeric_limits<double>::infinity(), 0);
                EXPECT_EQ(bad.to_library().error().to_text(),
                          early ? "invalid S-matrix: every value must be finite, got 0+NaNi"
                                : "invalid S-matrix: every value must be finite, got inf+0i");
            }
        }
    }
}

TEST(FacadeSpectrum, TouchstoneFiles) {
    test_support::TempDir dir;
    const auto path = dir.path / "t.s2p";
    const facade::Spectrum flat = *facade::Spectrum::make({"a", "b"}, {1.5}, {Z(0, 1), Z(2, 3), Z(4, 5), Z(6, -7)});
    EXPECT_EQ(facade::write_touchstone(path, flat, "rf", std::nullopt).error().as<error::InvalidValue>()->what,
              "time convention");
    EXPECT_FALSE(std::filesystem::exists(path));
    ASSERT_TRUE(facade::write_touchstone(path, flat, "engineering", std::nullopt));
    const facade::Spectrum same = *facade::read_touchstone(path, "engineering");
    EXPECT_EQ(same.s, flat.s);
    EXPECT_EQ(same.ports, (std::vector<std::string>{"o1", "o2"}));
    EXPECT_EQ(facade::read_touchstone(path, "physics")->s[3], Z(6, 7));
    // A bad convention is reported before the file is looked at.
    EXPECT_EQ(facade::read_touchstone(dir.path / "none", "x").error().as<error::InvalidValue>()->what,
              "time convention");
}

}  // namespace
