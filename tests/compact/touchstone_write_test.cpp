// The Touchstone writer: exact text, number forms, refusals, round trips
// through the reader, and files replaced whole.
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checked/memory.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "reclaim/reclaim.hpp"
#include "support/temp_dir.hpp"

namespace {

using compact::touchstone::Complex;
using compact::touchstone::FrequencyUnit;
using compact::touchstone::Matrix;
using compact::touchstone::MatrixFormat;
using compact::touchstone::NumberFormat;
using compact::touchstone::Parameter;
using compact::touchstone::Touchstone;

// The result is dereferenced without a look at its error, so pass only lengths that the wavelength
// type accepts.
units::Wavelength wl(double um) { return *units::Wavelength::um(um); }

// Builds a spectrum from plain numbers, one flat list of values per wavelength. The port count n
// is worked out from the last list, so every list must have the same length; with no lists n stays
// 0 and no ports are named. The ports are called a, b, c and so on, which leaves the letters after
// 26 ports.
circuit::Spectrum spectrum(std::vector<double> wavelengths, std::vector<std::vector<Complex>> matrices) {
    std::vector<units::Wavelength> w;
    std::vector<circuit::SMatrix> m;
    std::size_t n = 0;
    for (double x : wavelengths) w.push_back(wl(x));
    for (auto& values : matrices) {
        // A list of 4 values has the root 2 and gives 2 ports, a list of 1 gives 1. lround turns
        // the floating root into a whole count, so a length that is no square is rounded too (5
        // values give 2) and is not caught here.
        n = static_cast<std::size_t>(std::lround(std::sqrt(static_cast<double>(values.size()))));
        m.push_back(circuit::SMatrix{n, values});
    }
    std::vector<std::string> ports;
    for (std::size_t i = 0; i < n; ++i) ports.push_back(std::string(1, static_cast<char>('a' + i)));
    return *circuit::Spectrum::make(ports, w, m);
}

std::string message(const error::Error& e) { return e.to_text(); }

TEST(TouchstoneWrite, ExactTextOfATwoPort) {
    // The frequency in the expected text is the speed of light over the wavelength: 299792458 /
    // 1.55e-6 = 1.9341448903225806e14 Hz. The false asks for the values as they are, without
    // conjugation.
    auto t = Touchstone::from_spectrum(spectrum({1.55}, {{0, 1, 1, 0}}), false);
    ASSERT_TRUE(t) << message(t.error());
    EXPECT_EQ(*t->write(std::nullopt),
              "! written by tavrinel\n"
              "[Version] 2.0\n"
              "# Hz S RI R 5e1\n"
              "[Number of Ports] 2\n"
              "[Two-Port Data Order] 12_21\n"
              "[Number of Frequencies] 1\n"
              "[Matrix Format] Full\n"
              "[Network Data]\n"
              "1.9341448903225806e14 0e0 0e0 1e0 0e0 1e0 0e0 0e0 0e0\n"
              "[End]\n");
    // A precision counts significant digits and applies to the reference and the matrix entries:
    // 5e1 becomes 5.000e1 and 1e0 becomes 1.000e0. The frequency beside them keeps its full
    // shortest form.
    EXPECT_EQ(*t->write(4),
              "! written by tavrinel\n[Version] 2.0\n# Hz S RI R 5.000e1\n[Number of Ports] 2\n"
              "[Two-Port Data Order] 12_21\n[Number of Frequencies] 1\n[Matrix Format] Full\n[Network Data]\n"
              "1.9341448903225806e14 0.000e0 0.000e0 1.000e0 0.000e0 1.000e0 0.000e0 0.000e0 0.000e0\n[End]\n");
    // 0 and 18 are the nearest values outside the accepted range. 17 significant digits are enough
    // to tell any two doubles apart, so more would add nothing.
    for (std::size_t p : {std::size_t{0}, std::size_t{18}}) {
        auto r = t->write(p);
        ASSERT_FALSE(r);
        EXPECT_EQ(message(r.error()),
                  "invalid touchstone precision: takes 1 to 17 significant digits, not " + std::to_string(p));
    }
    EXPECT_TRUE(t->write(1));
    EXPECT_TRUE(t->write(17));
}

TEST(TouchstoneWrite, NumberForms) {
    // With no precision the writer uses the fewest digits that read back as the same double, in
    // scientific form with no plus sign or padding in the exponent: 0.001 is 1e-3 and -1234.5 is
    // -1.2345e3.
    Touchstone t = *Touchstone::s_parameters({1.5e9}, {Matrix{1, 1, {Complex(0.001, -1234.5)}}});
    EXPECT_NE(t.write(std::nullopt)->find("1.5e9 1e-3 -1.2345e3\n"), std::string::npos);
    // Three digits pad as well as round: 0.001 becomes 1.00e-3, and -1234.5 loses its last two
    // digits and becomes -1.23e3.
    EXPECT_NE(t.write(3)->find("1.5e9 1.00e-3 -1.23e3\n"), std::string::npos);  // frequencies keep every digit
    // The smallest positive and the largest finite double, the two ends where a formatter is most
    // likely to lose digits or overflow.
    t.matrices[0].values[0] = Complex(5e-324, 1.7976931348623157e308);
    EXPECT_NE(t.write(std::nullopt)->find("1.5e9 5e-324 1.7976931348623157e308\n"), std::string::npos);
}

TEST(TouchstoneWrite, RowsAndLines) {
    // 3 ports in Version 2.0: the frequency with row 1, then a blank and each
    // further row; Lower writes 1, 2 and 3 entries.
    Matrix m = Matrix::square(3);
    // The entry in row r and column c, both from 0, is 3r + c + 1, so each number in the text
    // tells which place it came from: row 1 must read 4, 5, 6.
    for (std::size_t k = 0; k < 9; ++k) m.values[k] = Complex(static_cast<double>(k + 1), 0);
    Touchstone t = *Touchstone::s_parameters({1, 2}, {m, m});
    // 15 is the length of the heading with its line break, so the comparison starts at the first
    // frequency. That frequency stands in front of row 0 and the later rows start with a blank in
    // its place.
    EXPECT_EQ(t.write(std::nullopt)->substr(t.write(std::nullopt)->find("[Network Data]\n") + 15),
              "1e0 1e0 0e0 2e0 0e0 3e0 0e0\n 4e0 0e0 5e0 0e0 6e0 0e0\n 7e0 0e0 8e0 0e0 9e0 0e0\n"
              "2e0 1e0 0e0 2e0 0e0 3e0 0e0\n 4e0 0e0 5e0 0e0 6e0 0e0\n 7e0 0e0 8e0 0e0 9e0 0e0\n[End]\n");
    t.matrix_format = MatrixFormat::Lower;
    // Frequencies and matrices are cut to one together, because the record pairs them by index.
    // The matrix is not symmetric (2 above the diagonal, 4 below), so Lower and Upper must give
    // different numbers; the writer takes the triangle it is told to and does not compare it with
    // the other.
    t.frequencies = {1};
    t.matrices = {m};
    const std::string lower = *t.write(std::nullopt);
    EXPECT_EQ(lower.substr(lower.find("[Matrix Format]")),
              "[Matrix Format] Lower\n[Network Data]\n1e0 1e0 0e0\n 4e0 0e0 5e0 0e0\n 7e0 0e0 8e0 0e0 9e0 0e0\n[End]\n");
    t.matrix_format = MatrixFormat::Upper;
    const std::string upper = *t.write(std::nullopt);
    EXPECT_EQ(upper.substr(upper.find("[Network Data]")),
              "[Network Data]\n1e0 1e0 0e0 2e0 0e0 3e0 0e0\n 5e0 0e0 6e0 0e0\n 9e0 0e0\n[End]\n");

    // 5 ports in Version 1.1: two lines per row, ten per frequency.
    Matrix five = Matrix::square(5);
    for (std::size_t k = 0; k < 25; ++k) five.values[k] = Complex(static_cast<double>(k), 0);
    Touchstone v1 = *Touchstone::s_parameters({1e9}, {five});
    v1.version_two = false;
    // This flag must be cleared together with version_two. The Refusals test shows that Version 1
    // with the flag still set is turned down, even for data with a single port.
    v1.order_12_21 = false;
    v1.unit = FrequencyUnit::GHz;
    v1.number_format = NumberFormat::MA;
    const std::string text = *v1.write(std::nullopt);
    std::istringstream lines(text);
    std::vector<std::string> all;
    for (std::string l; std::getline(lines, l);) all.push_back(l);
    // One comment line, one option line and ten data lines. A row of 5 entries takes two lines,
    // since a line holds at most four pairs.
    ASSERT_EQ(all.size(), 12u);
    EXPECT_EQ(all[0], "! written by tavrinel (Touchstone Rev. 1.1 syntax)");
    EXPECT_EQ(all[1], "# GHz S MA R 5e1");
    // The frequency is 1e9 Hz divided by the unit, so 1 in GHz. Each pair is a magnitude and an
    // angle, and the angle of these non-negative real values is 0.
    EXPECT_EQ(all[2], "1e0 0e0 0e0 1e0 0e0 2e0 0e0 3e0 0e0");
    // The fifth entry of row 0 wraps onto a line of its own, here without the leading blank that
    // Version 2.0 rows get.
    EXPECT_EQ(all[3], "4e0 0e0");
    EXPECT_EQ(all[11], "2.4e1 0e0");
}

TEST(TouchstoneWrite, Refusals) {
    // The first value is zero on purpose: its decibels would be the logarithm of 0, which is not
    // finite. Magnitude and angle can hold it as 0 and 0, so the same record is accepted once the
    // format changes to MA.
    Touchstone t = *Touchstone::s_parameters({1, 2}, {Matrix{1, 1, {0}}, Matrix{1, 1, {1}}});
    t.number_format = NumberFormat::DB;
    EXPECT_EQ(message(t.write(std::nullopt).error()),
              "invalid touchstone data: a zero value has no decibels: write it in RI or MA");
    t.number_format = NumberFormat::MA;
    EXPECT_NE(t.write(std::nullopt)->find("\n1e0 0e0 0e0\n"), std::string::npos);
    t.version_two = false;  // still 12_21
    EXPECT_EQ(message(t.write(std::nullopt).error()),
              "invalid touchstone data: Version 1 writes full matrices, 2 ports in the order N11 N21 N12 N22");
    Touchstone r = *Touchstone::s_parameters({1}, {Matrix::square(2)});
    // Two different resistances need the separate [Reference] line. The option line has room for
    // one number and still carries 5e1.
    r.reference = {50, 75};
    EXPECT_NE(r.write(std::nullopt)->find("[Number of Frequencies] 1\n[Reference] 5e1 7.5e1\n[Matrix Format]"),
              std::string::npos);
    EXPECT_NE(r.write(std::nullopt)->find("# Hz S RI R 5e1\n"), std::string::npos);
    r.version_two = false;
    // Both flags are changed so that the order of the entries is no longer a reason to refuse, and
    // the message must come from the two resistances.
    r.order_12_21 = false;
    EXPECT_EQ(message(r.write(std::nullopt).error()),
              "invalid touchstone data: Version 1 has one reference resistance for every port; write Version 2.0");
}

TEST(TouchstoneWrite, IncreasingWavelengthsAreWrittenByIncreasingFrequency) {
    // Frequency falls as wavelength grows, so the entries must be turned round: the record of 1.6
    // µm comes before that of 1.5 µm. The true asks for conjugated values, which turns 3 + 4i into
    // 3 - 4i.
    auto t = Touchstone::from_spectrum(spectrum({1.5, 1.6}, {{Complex(1, 2)}, {Complex(3, 4)}}), true);
    ASSERT_TRUE(t);
    EXPECT_LT(t->frequencies[0], t->frequencies[1]);
    EXPECT_EQ(t->matrices[0].values[0], Complex(3, -4));  // 1.6 µm first, conjugated
    EXPECT_EQ(t->matrices[1].values[0], Complex(1, -2));
    // This order neither rises nor falls, so reversing it would not be enough. Sorted by frequency
    // it is 1.7, 1.6, 1.5 µm, and the values 3, 1, 2 must move along with their wavelengths.
    auto mixed = Touchstone::from_spectrum(spectrum({1.6, 1.5, 1.7}, {{1}, {2}, {3}}), false);
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->matrices[0].values[0], Complex(3, 0));
    EXPECT_EQ(mixed->matrices[1].values[0], Complex(1, 0));
    EXPECT_EQ(mixed->matrices[2].values[0], Complex(2, 0));
    // Equal wavelengths give equal frequencies, and sorting can't make those increase. They are
    // refused rather than merged, even when the values agree, as the next case shows.
    auto repeats = Touchstone::from_spectrum(spectrum({1.5, 1.5, 1.6}, {{1}, {2}, {3}}), false);
    ASSERT_FALSE(repeats);
    EXPECT_NE(message(repeats.error()).find("frequencies must increase, but"), std::string::npos);
    auto same = Touchstone::from_spectrum(spectrum({1.5, 1.5}, {{1}, {1}}), false);
    ASSERT_FALSE(same);
    EXPECT_NE(message(same.error()).find("frequencies must increase, but"), std::string::npos);
}

// Every number format, matrix format, port count from 1 to 8 and both
// versions: the text reads back as the record, exactly with the shortest
// form (RI) or to rounding (MA, DB, digits).
TEST(TouchstoneWrite, RoundTrips) {
    // A fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-2, 2);
    for (std::size_t n = 1; n <= 8; ++n) {
        std::vector<double> f;
        std::vector<Matrix> ms;
        for (int k = 0; k < 3; ++k) {
            // The steps of 1e12 keep the frequencies increasing whatever is drawn, since the
            // random part lies between -2 and 2. That part fills the low digits: doubles near
            // 1.9e14 are about 0.03 apart.
            f.push_back(1.9e14 + 1e12 * k + u(rng));
            Matrix m = Matrix::square(n);
            // Each value is put at (r, c) and at (c, r). The matrix has to be symmetric, because
            // Lower and Upper write one triangle and the reader fills in the other from it.
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t c = r; c < n; ++c) m(r, c) = m(c, r) = Complex(u(rng), u(rng) * 1e-3);
            ms.push_back(m);
        }
        for (bool two : {true, false})
            for (auto nf : {NumberFormat::RI, NumberFormat::MA, NumberFormat::DB})
                for (auto mf : {MatrixFormat::Full, MatrixFormat::Lower, MatrixFormat::Upper})
                    for (auto unit : {FrequencyUnit::Hz, FrequencyUnit::GHz})
                        for (std::optional<std::size_t> digits : {std::optional<std::size_t>(), std::optional<std::size_t>(9)}) {
                            // Version 1 has full matrices only and the writer refuses the rest.
                            // That leaves 36 combinations for Version 2.0 and 12 for Version 1, so
                            // 48 for each port count.
                            if (!two && mf != MatrixFormat::Full) continue;
                            Touchstone t = *Touchstone::s_parameters(f, ms);
                            t.version_two = two;
                            t.order_12_21 = two && n == 2;
                            t.number_format = nf;
                            t.matrix_format = mf;
                            t.unit = unit;
                            t.reference.assign(n, 42.5);
                            // Unequal references need Version 2.0 and at least two ports. Both
                            // 42.5 and 60 fit in nine digits, so the references can be compared
                            // exactly below even when the text is rounded.
                            if (two && n > 1) t.reference[0] = 60;
                            const std::string text = *t.write(digits);
                            // Version 2.0 states its port count in the text. Version 1 does not,
                            // so the reader has to be told n.
                            auto back = Touchstone::parse_named(text, two ? std::optional<std::uint64_t>() : n, "x");
                            ASSERT_TRUE(back) << back.error().to_text() << "\n" << text;
                            EXPECT_EQ(back->reference, t.reference);
                            EXPECT_EQ(back->version_two, two);
                            EXPECT_EQ(back->order_12_21, t.order_12_21);
                            EXPECT_EQ(back->number_format, nf);
                            EXPECT_EQ(back->matrix_format, mf);
                            EXPECT_EQ(back->unit, unit);
                            ASSERT_EQ(back->frequencies.size(), f.size());
                            for (std::size_t k = 0; k < f.size(); ++k) {
                                // Frequencies: shortest form of f / unit, read back times unit.
                                EXPECT_NEAR(back->frequencies[k], f[k], 1e-15 * f[k]);
                                // In Hz there is no scaling, so the shortest form must give back
                                // the same double. In GHz the division on writing and the
                                // multiplication on reading can each round, hence the tolerance
                                // above.
                                if (unit == FrequencyUnit::Hz) { EXPECT_EQ(back->frequencies[k], f[k]); }
                                // Shortest RI text is exact, so its tolerance is 0. MA and DB pass
                                // through a magnitude and an angle, which costs a few roundings,
                                // and nine digits cost far more than that.
                                const double tol = digits ? 1e-8 : (nf == NumberFormat::RI ? 0 : 1e-14);
                                for (std::size_t e = 0; e < n * n; ++e) {
                                    const Complex a = back->matrices[k].values[e], b = ms[k].values[e];
                                    if (tol == 0) {
                                        EXPECT_EQ(a, b);
                                    } else {
                                        // The factor 4 leaves room for the angle. With nine digits
                                        // an angle such as 179.123456 degrees may be off by 5e-7
                                        // degrees, or 8.7e-9 radians, which moves a value of size
                                        // 2 by about 1.7e-8; the limit is 4e-8.
                                        EXPECT_LE(std::abs(a - b), tol * 4) << n << " " << e;
                                    }
                                }
                            }
                        }
    }
}

TEST(TouchstoneWriteFile, ReplacesTheFileWhole) {
    test_support::TempDir dir;
    const auto path = dir.write("a.s1p", "old content\n");
    ::chmod(path.c_str(), 0640);
    // The zero in the second matrix is there for the end of the test, where the switch to decibels
    // makes this same record impossible to write.
    Touchstone t = *Touchstone::s_parameters({1, 2}, {Matrix{1, 1, {1}}, Matrix{1, 1, {0}}});
    ASSERT_TRUE(t.write_file(path, std::nullopt));
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), *t.write(std::nullopt));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The new content must carry the permissions that the old file had. The mask drops the file
    // type bits, which st_mode holds as well.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    auto back = Touchstone::read(path);
    ASSERT_TRUE(back) << back.error().to_text();
    EXPECT_EQ(back->matrices, t.matrices);

    // A record that can't be written leaves the old file as it was, and no
    // temporary file behind.
    t.number_format = NumberFormat::DB;
    EXPECT_FALSE(t.write_file(path, std::nullopt));
    // The one entry is a.s1p itself. It still holds the text of the first write, so it can be read
    // again below.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
    EXPECT_TRUE(Touchstone::read(path));
}

// A long file asks the stop by the bytes of its text, never by the clock: as
// it is rendered and written, and as it is read, checked, split, converted
// and arranged, in either version. A stop answered at the k-th question
// ends the work there (exactly k questions): a write leaves the old file
// as it was and nothing beside it; a read gives nothing. A stop that never
// comes gives the plain outcome.
TEST(TouchstoneWriteFile, ALongFileAsksTheStopByItsBytes) {
    using compact::touchstone::poll_bytes;
    std::vector<double> frequencies;
    std::vector<Matrix> matrices;
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> value(-1, 1);
    // 20000 frequencies of 16 complex values each make a text many times longer than poll_bytes,
    // so there are questions at the start, in the middle and at the end.
    for (int f = 0; f < 20000; ++f) {
        frequencies.push_back(1e12 + f * 1e6);
        Matrix m = Matrix::square(4);
        for (Complex& z : m.values) z = Complex(value(random), value(random));
        matrices.push_back(std::move(m));
    }
    Touchstone two = *Touchstone::s_parameters(frequencies, matrices);
    Touchstone one = two;
    one.version_two = false;
    one.order_12_21 = false;
    for (const Touchstone* t : {&two, &one}) {
        test_support::TempDir dir;
        const auto path = dir.write("long.s4p", "old content\n");
        const std::string text = *t->write(std::nullopt);
        // The number of whole poll_bytes in the text. The limits on the question counts below are
        // multiples of it, so they hold for both versions, whose texts differ in length.
        const std::size_t steps = text.size() / poll_bytes;
        ASSERT_GE(steps, 3u);
        int asked = 0;
        // The comma operator counts the question and then answers false, so the write runs to its
        // end and asked holds the full number of questions.
        auto written = t->write_file_until(path, std::nullopt, [&] { return ++asked, false; });
        ASSERT_TRUE(written.done());
        // Checked, rendered and written: a question per step of each.
        EXPECT_GE(asked, int(steps));
        // Three passes over the text, with one question more for each pass to cover its start or
        // its unfinished last step.
        EXPECT_LE(asked, int(3 * steps + 3));
        const auto read = [&](const std::string& name) {
            std::ifstream in(dir.path / name);
            std::stringstream content;
            content << in.rdbuf();
            return content.str();
        };
        EXPECT_EQ(read("long.s4p"), text);
        // The first, a middle and the very last question. A yes to the last one must still leave
        // the old file in place, so the file may be replaced only after that answer.
        for (int k : {1, asked / 2, asked}) {
            const auto old = dir.write("old.s4p", "old content\n");
            int n = 0;
            // The answer stays true from the k-th question on, and n goes on counting. If n equals
            // k, nothing was asked after the yes.
            auto stopped = t->write_file_until(old, std::nullopt, [&] { return ++n >= k; });
            EXPECT_TRUE(stopped.stopped());
            EXPECT_EQ(n, k);
            EXPECT_EQ(read("old.s4p"), "old content\n");
            // The two entries are long.s4p and old.s4p, so no temporary file is left.
            EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2);
        }

        asked = 0;
        auto whole = Touchstone::read_until(path, [&] { return ++asked, false; });
        // A stopped outcome carries no error to print, so the message looks at stopped() first.
        ASSERT_TRUE(whole) << (whole.stopped() ? "stopped" : whole.error().to_text());
        EXPECT_EQ(whole->matrices, Touchstone::read(path)->matrices);
        EXPECT_EQ(whole->frequencies, t->frequencies);
        // Checked, split, converted, gathered and arranged: each a question
        // per step or so.
        EXPECT_GE(asked, int(4 * steps));
        EXPECT_LE(asked, int(6 * steps + 6));
        for (int k : {1, asked / 2, asked}) {
            int n = 0;
            auto stopped = Touchstone::read_until(path, [&] { return ++n >= k; });
            EXPECT_TRUE(stopped.stopped());
            EXPECT_EQ(n, k);
        }
    }
}

// What a stopped write or read has made (text, matrices) is left to the
// thread's release when that defers (a caller that asked the stop waits only
// for the answer), and freed at once when it doesn't. (A write's first
// questions come as its values are checked, before it makes anything.)
TEST(TouchstoneWriteFile, AStoppedWriteOrReadLeavesWhatItMadeToADeferringRelease) {
    std::vector<double> frequencies;
    std::vector<Matrix> matrices;
    for (int f = 0; f < 20000; ++f) {
        frequencies.push_back(1e12 + f * 1e6);
        Matrix m = Matrix::square(4);
        for (std::size_t i = 0; i < m.values.size(); ++i) m.values[i] = Complex(0.25 + 1e-6 * f, -0.5 + 1e-3 * double(i));
        matrices.push_back(std::move(m));
    }
    const Touchstone t = *Touchstone::s_parameters(frequencies, matrices);
    test_support::TempDir dir;
    const auto path = dir.path / "long.s4p";
    ASSERT_TRUE(t.write_file(path, std::nullopt));
    int writes = 0, reads = 0;
    // These two runs only count the questions of a full write and a full read. The stops below are
    // placed by those counts, which repeat because they depend on the bytes of the text.
    ASSERT_TRUE(t.write_file_until(dir.path / "w.s4p", std::nullopt, [&] { return ++writes, false; }));
    ASSERT_TRUE(Touchstone::read_until(path, [&] { return ++reads, false; }));
    ASSERT_GE(writes, 3);
    ASSERT_GE(reads, 3);
    for (const bool write : {true, false}) {
        const int all = write ? writes : reads;
        // A write starts at the middle question, since its first ones come before it has made
        // anything to hand over. A read already holds something at question 1.
        for (int k : {write ? all / 2 : 1, all - 1, all}) {
            for (const bool defer : {true, false}) {
                // A new object for each case, so that its count starts at zero.
                reclaim::Releases releases;
                {
                    // The inner block ends the outcome and then the binding before kept() is read,
                    // so what the outcome still held is gone by then.
                    const reclaim::Releases::Bind bind(releases);
                    if (defer) releases.defer();
                    int n = 0;
                    const auto stop = [&] { return ++n >= k; };
                    if (write) {
                        const auto r = t.write_file_until(dir.path / "w.s4p", std::nullopt, stop);
                        ASSERT_TRUE(r.stopped());
                    } else {
                        const auto r = Touchstone::read_until(path, stop);
                        ASSERT_TRUE(r.stopped());
                    }
                }
                if (defer) EXPECT_GE(releases.kept(), 1u) << write << " " << k;
                else EXPECT_EQ(releases.kept(), 0u) << write << " " << k;
            }
        }
    }
}

TEST(TouchstoneWriteFile, AnExtensionThatNamesAnotherPortCountIsRefused) {
    test_support::TempDir dir;
    const Touchstone t = *Touchstone::s_parameters({1}, {Matrix{2, 2, {0, 1, 1, 0}}});
    auto r = t.write_file(dir.path / "o.s3p", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_text(),
              "invalid touchstone data: \"o.s3p\" names 3 ports by its extension, but the data has 2: name it *.s2p");
    // The refusal comes before anything is created: not even a temporary file is in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 0);
    // The right count in any letter case, or no such extension: written, and
    // read back.
    for (const char* name : {"o.S2P", "o.txt", "o"}) {
        ASSERT_TRUE(t.write_file(dir.path / name, std::nullopt)) << name;
        // With o.txt and o the name gives no port count, so the reader has to take it from the
        // Version 2.0 text.
        auto back = Touchstone::read(dir.path / name);
        ASSERT_TRUE(back) << name << ": " << back.error().to_text();
        EXPECT_EQ(back->matrices, t.matrices);
    }
}

// A symbolic link is written through: the file it names is replaced, or
// made when it names none yet (through a chain of links, a relative link
// read from its own folder), and the link stays a link; a loop of links is
// refused and nothing is written.
TEST(TouchstoneWriteFile, SymbolicLinksAreWrittenThrough) {
    Touchstone t = *Touchstone::s_parameters({1}, {Matrix{1, 1, {1}}});
    const std::string text = *t.write(std::nullopt);
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool named_exists;  // the file at the chain's end exists before
        bool relative;
        bool chained;       // a link to a link
    };
    for (const Case c : {Case{"to a file", true, false, false}, Case{"to nothing", false, false, false},
                         Case{"relative, to nothing", false, true, false},
                         Case{"chained, to nothing", false, true, true}, Case{"chained, to a file", true, false, true}}) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        fs::create_directory(dir.path / "data");
        const fs::path named = dir.path / "data" / "x.s1p";
        if (c.named_exists) dir.write("data/x.s1p", "old\n");
        const fs::path link = dir.path / "link.s1p";
        // A relative target is resolved from the folder of the link and not from the working
        // directory, so data/x.s1p must lead to the folder made above. In a chain this link is
        // called first, and link.s1p then points to it.
        fs::create_symlink(c.relative ? fs::path("data") / "x.s1p" : named, c.chained ? dir.path / "first" : link);
        if (c.chained) fs::create_symlink(dir.path / "first", link);
        ASSERT_TRUE(t.write_file(link, std::nullopt));
        EXPECT_TRUE(fs::is_symlink(link));
        // The text is read through the real path and not through the link, which shows that the
        // file at the end of the chain was written.
        std::ifstream in(named);
        std::stringstream content;
        content << in.rdbuf();
        EXPECT_EQ(content.str(), text);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "data"), {}), 1);
    }
    test_support::TempDir dir;
    const fs::path a = dir.path / "a.s1p", b = dir.path / "b.s1p";
    fs::create_symlink(b, a);
    fs::create_symlink(a, b);
    auto r = t.write_file(a, std::nullopt);
    ASSERT_FALSE(r);
    // The error names the path the caller gave, not the other link of the loop.
    EXPECT_EQ(r.error().as<error::Io>()->path, a.string());
    EXPECT_TRUE(fs::is_symlink(a));
    EXPECT_TRUE(fs::is_symlink(b));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 2);
}

TEST(TouchstoneWriteFile, IoErrors) {
    test_support::TempDir dir;
    Touchstone t = *Touchstone::s_parameters({1}, {Matrix{1, 1, {1}}});
    const auto missing = dir.path / "no" / "x.s1p";
    auto r = t.write_file(missing, std::nullopt);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<error::Io>());
    EXPECT_EQ(r.error().as<error::Io>()->path, missing.string());
    // A missing parent folder is an error and is not created on the way.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "no"));
    // A folder as the target: refused, nothing left behind.
    std::filesystem::create_directory(dir.path / "d");
    EXPECT_FALSE(t.write_file(dir.path / "d", std::nullopt));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
    // A FIFO as the target is refused, not written into.
    const auto fifo = dir.path / "pipe";
    // Opening a FIFO for writing normally waits until someone reads from it. No one does here, so
    // a writer that opened it that way would hang this test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto p = t.write_file(fifo, std::nullopt);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_text(), fifo.string() + ": is a FIFO, not a regular file");
    // A NUL byte in a path.
    auto z = t.write_file(std::filesystem::path(std::string("a\0b", 3)), std::nullopt);
    // The path was built with its length of 3 given, because a plain literal would end at the NUL
    // and name a file called a.
    ASSERT_FALSE(z);
    EXPECT_EQ(z.error().as<error::Io>()->reason, "the path holds a NUL byte, which no file name can");
}

}  // namespace
