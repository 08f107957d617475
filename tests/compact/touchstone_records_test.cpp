// Touchstone record checks, conversions to spectra, and reading files.
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compact/touchstone/file.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "support/temp_dir.hpp"

namespace {

using compact::touchstone::Complex;
using compact::touchstone::Matrix;
using compact::touchstone::Parameter;
using compact::touchstone::Touchstone;

// An empty string stands for a record that passes, so one table column can hold both refusals and
// acceptances.
std::string check_message(const Touchstone& t) {
    auto r = t.check();
    return r ? std::string() : r.error().to_text();
}

// Fills the fields directly and runs no check, which lets the tests build records that break the
// rules. Fields not set here, such as the parameter kind, keep their defaults.
Touchstone record(std::vector<double> f, std::vector<Matrix> m, std::vector<double> reference) {
    Touchstone t;
    t.frequencies = std::move(f);
    t.matrices = std::move(m);
    t.reference = std::move(reference);
    return t;
}

TEST(TouchstoneCheck, RefusalsInOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Matrix two = Matrix::square(2);
    struct Case {
        Touchstone t;
        std::string message;
    };
    // Three matching resistances keep the 3-port record consistent otherwise, so the port limit
    // for G-parameters is the only rule it breaks.
    Touchstone g = record({1}, {Matrix::square(3)}, {50, 50, 50});
    g.parameter = Parameter::G;
    Touchstone h = record({1}, {two}, {50, 50});
    h.parameter = Parameter::H;
    // The NaN sits in the imaginary part of the last entry, so a check of real parts alone, or one
    // that stops early, would miss it.
    Matrix bad = two;
    bad.values[3] = Complex(0, nan);
    // Some rows break two rules at once and so fix the order of the checks: no frequencies with
    // one matrix is also a count mismatch, yet the missing frequency is reported. The port count
    // comes from the first matrix, not from the resistances, as the row with 2 ports and 1
    // resistance shows. Negative zero passes because it compares equal to 0, and two equal
    // frequencies are refused because the order must be strict.
    const std::vector<Case> cases = {
        {record({}, {two}, {50, 50}), "invalid touchstone data: needs at least one frequency"},
        {record({1, 2}, {two, two, two}, {50, 50}),
         "invalid touchstone data: needs one matrix per frequency: 2 frequencies, 3 matrices"},
        {record({1}, {Matrix{}}, {}), "invalid touchstone data: needs at least one port"},
        {record({-0.0}, {two}, {50, 50}), ""},
        {record({0}, {two}, {50, 50}), ""},
        {record({-1}, {two}, {50, 50}), "invalid touchstone data: frequencies must be finite and not negative, got -1 Hz"},
        {record({inf}, {two}, {50, 50}), "invalid touchstone data: frequencies must be finite and not negative, got inf Hz"},
        {record({1e9, 1e9}, {two, two}, {50, 50}),
         "invalid touchstone data: frequencies must increase, but 1000000000 Hz follows 1000000000 Hz"},
        {record({1, 2}, {two, Matrix::square(3)}, {50, 50}), "invalid touchstone data: every matrix must be 2 x 2"},
        {record({1}, {Matrix{2, 3, std::vector<Complex>(6)}}, {50, 50}),
         "invalid touchstone data: every matrix must be 2 x 2"},
        {record({1}, {bad}, {50, 50}), "invalid touchstone data: values must be finite"},
        {record({1}, {two}, {50}), "invalid touchstone data: needs a reference resistance per port: 2 ports, 1 resistances"},
        {record({1}, {two}, {50, 0}), "invalid touchstone data: reference resistances must be positive, got 0"},
        {record({1}, {two}, {50, nan}), "invalid touchstone data: reference resistances must be positive, got NaN"},
        {g, "invalid touchstone data: H- and G-parameters are defined for 2 ports only"},
        {h, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(check_message(c.t), c.message);
}

TEST(TouchstoneSpectrum, WavelengthsPortsAndConvention) {
    // All four entries of the first matrix differ, so the later lookup of (0, 1) also proves the
    // storage order: it must find 3+4i, the second value, where a transposed reading would give
    // 5+6i.
    Matrix a = Matrix::square(2), b = Matrix::square(2);
    a.values = {Complex(1, 2), Complex(3, 4), Complex(5, 6), Complex(7, 8)};
    b.values = {Complex(0, -1), 0, 0, Complex(0.5, 0.25)};
    auto t = Touchstone::s_parameters({100e12, 200e12}, {a, b});
    ASSERT_TRUE(t);
    EXPECT_EQ(t->reference, (std::vector<double>{50, 50}));
    EXPECT_TRUE(t->version_two);
    EXPECT_TRUE(t->order_12_21);
    for (bool conjugate : {false, true}) {
        auto s = t->spectrum(conjugate);
        ASSERT_TRUE(s) << s.error().to_text();
        EXPECT_EQ(s->ports(), (std::vector<std::string>{"o1", "o2"}));
        ASSERT_EQ(s->wavelengths().size(), 2u);
        // This comparison is exact, so the expected value must round as the conversion does:
        // divide first, then scale to micrometres. Rising frequencies give falling wavelengths,
        // here about 2.998 and then 1.499.
        EXPECT_EQ(s->wavelengths()[0].um(), (299792458.0 / 100e12) * 1e6);  // ≈ 2.998 µm, file order
        EXPECT_NEAR(s->wavelengths()[1].um(), 1.49896229, 1e-8);
        EXPECT_EQ(s->matrices()[0](0, 1), conjugate ? Complex(3, -4) : Complex(3, 4));
        EXPECT_EQ(s->matrices()[1](1, 1), conjugate ? Complex(0.5, -0.25) : Complex(0.5, 0.25));
    }
    // The change is made on a copy because the valid record is needed again below.
    Touchstone y = *t;
    y.parameter = Parameter::Y;
    EXPECT_EQ(y.spectrum(false).error().to_text(),
              "invalid touchstone data: holds Y-parameters, and only S-parameters convert to S-matrices");
    // A frequency of 0 is valid in a record, so construction succeeds; only the conversion refuses
    // it, since dividing the speed of light by 0 gives an infinite wavelength.
    Touchstone zero = *Touchstone::s_parameters({0, 1}, {a, b});
    EXPECT_EQ(zero.spectrum(false).error().to_text(), "invalid wavelength: must be positive and finite, got inf um");
    Touchstone nan = *t;
    // The value is spoiled after construction, so the conversion itself has to catch it.
    nan.matrices[1].values[2] = Complex(std::nan(""), 0);
    EXPECT_EQ(nan.spectrum(false).error().to_text(), "invalid S-matrix: every value must be finite, got NaN+0i");
}

TEST(TouchstoneSpectrum, ThroughASpectrumAndBack) {
    // Record → spectrum → record keeps frequencies and values.
    Matrix a = Matrix::square(1);
    a.values = {Complex(0.25, -0.5)};
    Matrix b = a;
    b.values[0] = Complex(-1, 0.125);
    Touchstone t = *Touchstone::s_parameters({1.9e14, 2e14}, {a, b});
    // The same flag goes both ways, so the two conjugations cancel: 0.25-0.5i becomes 0.25+0.5i
    // and then returns.
    for (bool conjugate : {false, true}) {
        auto back = Touchstone::from_spectrum(*t.spectrum(conjugate), conjugate);
        ASSERT_TRUE(back);
        // Flipping a sign loses no bits, so the matrices must match exactly.
        EXPECT_EQ(back->matrices, t.matrices);
        // Each frequency is divided into the speed of light twice and may pick up rounding. The
        // tolerance is 0.2 Hz, about six steps between neighbouring doubles near 2e14.
        for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(back->frequencies[k], t.frequencies[k], 1e-15 * 2e14);
    }
}

TEST(TouchstoneFile, ReadRefusals) {
    test_support::TempDir dir;
    const auto missing = dir.path / "none.s2p";
    auto m = Touchstone::read(missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().to_text(), missing.string() + ": No such file or directory");
    // Not UTF-8.
    const auto latin = dir.write("latin.s1p", "# Hz RI ! caf\xE9\n1 1 0\n");
    // The byte E9 opens a three-byte UTF-8 sequence, but a newline follows it. It stands in a
    // comment after "!", so the encoding check covers the whole text and not just the data.
    EXPECT_EQ(Touchstone::read(latin).error().to_text(), latin.string() + ": stream did not contain valid UTF-8");
    // A FIFO is refused without waiting for a writer; so is a device.
    const auto fifo = dir.path / "pipe.s1p";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(Touchstone::read(fifo).error().to_text(),
              fifo.string() + ": is a FIFO, not a regular file");
    // This device never reaches an end of file, so it has to be refused by its type before any
    // attempt to read it whole.
    EXPECT_EQ(Touchstone::read("/dev/zero").error().to_text(),
              "/dev/zero: is a character device, not a regular file");
    EXPECT_EQ(Touchstone::read(dir.path).error().to_text(), dir.path.string() + ": Is a directory");
    // The explicit length of 6 keeps the bytes after the NUL; without it the string would end at
    // "x" and name an ordinary path.
    EXPECT_EQ(Touchstone::read(std::string("x\0.s1p", 6)).error().as<error::Io>()->reason,
              "the path holds a NUL byte, which no file name can");
    // An empty file; a file whose size says 0 but that has content.
    const auto empty = dir.write("empty.s1p", "");
    EXPECT_EQ(Touchstone::read(empty).error().to_text(),
              "can't read " + empty.string() + ": it is empty: a Touchstone file starts with an option line (#) or [Version]");
    EXPECT_EQ(Touchstone::read("/proc/self/status").error().as<error::Parse>()->what, "/proc/self/status, line 1");
    // A file beyond the bound is refused before it is read.
    const auto big = dir.write("big.s1p", std::string(100, ' '));
    // The bound is inclusive: 100 bytes are refused at 99 and accepted at 100.
    EXPECT_EQ(compact::touchstone::read_text(big, 99).error().to_text(),
              big.string() + ": holds more than 99 bytes, the most an input file may hold");
    EXPECT_TRUE(compact::touchstone::read_text(big, 100));
    // A path that is not UTF-8 is shown with U+FFFD; the source name of
    // parse errors is the path.
    const auto odd = dir.write("b\xFF.s1p", "# Hz\nx\n");
    EXPECT_EQ(Touchstone::read(odd).error().to_text(),
              "can't read " + dir.path.string() + "/b\xEF\xBF\xBD.s1p, line 2: \"x\" is not a number");
}

TEST(TouchstoneFile, LargeFilesAreCheckedWhole) {
    // Large files are checked for UTF-8 in pieces: a fault in a late piece
    // is found, and sequences near the cuts are read whole.
    test_support::TempDir dir;
    std::string text = "# Hz RI\n";
    // The counter serves as the frequency, so the rows keep increasing. Each row carries two-,
    // three- and four-byte characters, which gives a cut between pieces many chances to fall
    // inside one.
    for (int k = 1; text.size() < (std::size_t{5} << 20); ++k)
        text += std::to_string(k) + " 1 0 ! \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 caf\xC3\xA9\n";
    auto good = Touchstone::read(dir.write("good.s1p", text));
    ASSERT_TRUE(good) << good.error().to_text();
    std::string bad = text;
    // The text ends in C3 A9 and a newline, so this replaces the lead byte of the very last
    // character.
    bad[bad.size() - 3] = '\xFF';
    const auto path = dir.write("bad.s1p", bad);
    EXPECT_EQ(Touchstone::read(path).error().to_text(), path.string() + ": stream did not contain valid UTF-8");
}

TEST(TouchstoneFile, PortCountFromTheName) {
    test_support::TempDir dir;
    // 9 values: 2 ports when inferred or named .s2p, refused as .s1p.
    const std::string text = "# Hz RI\n1 1 0 2 0 3 0 4 0\n";
    // With no port count in the name, the row decides: one frequency and 8 numbers make 4 pairs, a
    // 2 x 2 matrix.
    EXPECT_EQ(Touchstone::read(dir.write("a.txt", text))->ports(), 2u);
    EXPECT_EQ(Touchstone::read(dir.write("a.S2P", text))->ports(), 2u);
    EXPECT_EQ(Touchstone::read(dir.write("a.s1p", text)).error().as<error::Parse>()->reason,
              "a 1-port file has 1 pairs of values on each frequency's line, not 4");
}

}  // namespace

namespace {

std::string spectrum_message(const Touchstone& t) {
    auto s = t.spectrum(false);
    return s ? std::string() : s.error().to_text();
}

}  // namespace

TEST(TouchstoneSpectrum, RefusalsOfATextNameItsLine) {
    // Both a frequency of 0 and a value that overflows: the values are
    // converted first, so the value is reported, with its own line.
    const std::string both = "# Hz S DB R 50\n! one\n0 1e6 0\n5e14 0 0\n7e14 4e5 90\n";
    auto t = Touchstone::parse_named(both, 1, "f.s1p");
    ASSERT_TRUE(t.has_value()) << t.error().to_text();
    EXPECT_EQ(spectrum_message(*t),
              "invalid S-matrix: every value must be finite, got inf+NaNi (the pair \"1e6 0\" in DB on line 3 of "
              "f.s1p)");
    t = Touchstone::parse_named("# Hz S DB R 50\n0 1 0\n5e14 0 0\n7e14 4e5 90\n", 1, "f.s1p");
    ASSERT_TRUE(t.has_value());
    // The cosine of 90 degrees comes out as a tiny positive number, not 0, so both parts become
    // infinite. The frequency of 0 stands on an earlier line, yet the value is still reported
    // first.
    EXPECT_EQ(spectrum_message(*t), "invalid S-matrix: every value must be finite, got inf+infi (the pair \"4e5 90\" "
                                    "in DB on line 4 of f.s1p)");
    // A frequency in kHz that overflows to infinity in Hz has a wavelength of 0.
    t = Touchstone::parse_named("# kHz S RI R 50\n1 1 0\n1e306 0 0\n", 1, "g.s1p");
    ASSERT_TRUE(t.has_value());
    // 1e306 kHz is 1e309 Hz, above the largest double of about 1.8e308.
    EXPECT_EQ(spectrum_message(*t), "invalid wavelength: must be positive and finite, got 0 um (the frequency "
                                    "\"1e306\" kHz on line 3 of g.s1p)");
    // A 2-port file with noise data after the network data reads; its
    // first frequency has no wavelength.
    t = Touchstone::parse_named("# Hz S RI R 50\n0 0 0 1 0 1 0 0 0\n1e14 0 0 1 0 1 0 0 0\n1 2 3 4 5\n", 2, "n.s2p");
    ASSERT_TRUE(t.has_value()) << t.error().to_text();
    // The last row has five numbers instead of nine, and its frequency drops from 1e14 to 1; it is
    // counted as noise and not refused as out of order.
    EXPECT_EQ(t->noise_frequencies, 1u);
    EXPECT_EQ(spectrum_message(*t), "invalid wavelength: must be positive and finite, got inf um (the frequency "
                                    "\"0\" Hz on line 2 of n.s2p)");
    // A record made otherwise keeps the refusals' words as they are.
    Matrix one = Matrix::square(1);
    // This record was not parsed from text, so there is no line or source name to append.
    EXPECT_EQ(spectrum_message(record({0.0}, {one}, {50})),
              "invalid wavelength: must be positive and finite, got inf um");
    one.values[0] = Complex(std::numeric_limits<double>::infinity(), 0);
    EXPECT_EQ(spectrum_message(record({1e14}, {one}, {50})),
              "invalid S-matrix: every value must be finite, got inf+0i");
    // The valid neighbour: the same text without the frequency of 0 reads.
    t = Touchstone::parse_named("# Hz S DB R 50\n5e14 0 0\n7e14 4 90\n", 1, "f.s1p");
    ASSERT_TRUE(t.has_value());
    // 4 dB is a magnitude of about 1.58, so every value is finite and both wavelengths are
    // positive.
    EXPECT_EQ(spectrum_message(*t), "");
}
