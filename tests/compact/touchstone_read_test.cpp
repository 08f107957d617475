// The Touchstone readers: what they accept, and every refusal with its place.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "compact/touchstone/reader.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "text/text.hpp"

namespace {

using compact::touchstone::Complex;
using compact::touchstone::MatrixFormat;
using compact::touchstone::NumberFormat;
using compact::touchstone::Parameter;
using compact::touchstone::Touchstone;
using compact::touchstone::FrequencyUnit;

// The name "f" is what the expected messages quote in "can't read f". Without a port count the
// reader takes it from the first frequency's data, or from the keyword in Version 2.0.
error::Result<Touchstone> parse(const std::string& text, std::optional<std::uint64_t> ports = std::nullopt) {
    return Touchstone::parse_named(text, ports, "f");
}

// The message of a refused text ("" when it was accepted).
std::string refusal(const std::string& text, std::optional<std::uint64_t> ports = std::nullopt) {
    // An accepted text gives an empty string, which matches none of the expected messages, so a
    // missing refusal shows up as a failed comparison.
    auto t = parse(text, ports);
    return t ? std::string() : t.error().to_text();
}

// A Version 2.0 head for n ports (2 ports with the 12_21 order) and F
// frequencies; `extra` goes before [Network Data].
std::string v2(int n, int F, const std::string& extra = "", const std::string& options = "# Hz S RI R 50") {
    std::string s = "[Version] 2.0\n" + options + "\n[Number of Ports] " + std::to_string(n) + "\n";
    // A 2-port Version 2.0 file without this keyword is refused, so leaving it out would hide the
    // fault a case is about.
    if (n == 2) s += "[Two-Port Data Order] 12_21\n";
    s += "[Number of Frequencies] " + std::to_string(F) + "\n" + extra + "[Network Data]\n";
    return s;
}

// A message gives its place in one of three ways: a line number, "at its end" when something that
// should have followed is missing, or no place when the port count itself is impossible. Moving or
// adding a line in one of the texts changes the expected number.
TEST(TouchstoneRead, RefusalsWithTheirPlace) {
    struct Case {
        std::string text;
        // Empty lets the reader find the count. A value stands for what the caller expects, and a
        // [Number of Ports] that disagrees is refused.
        std::optional<std::uint64_t> ports;
        std::string message;
    };
    // Also the usual body for faults in the option line: the data is valid, so only the option can
    // be at fault.
    const std::string one = "1 0.5 0\n";           // a 1-port frequency
    // Nine values, 2·2² + 1, so it is recognized as two ports without being told. Noise parameters
    // need two ports, hence its use in those cases.
    const std::string two = "1 1 0 2 0 3 0 4 0\n";  // a 2-port frequency
    // A frequency in full form has 2n² + 1 values: 3 for one port, 9 for two, so 5 fits no n. With
    // 3 ports, two lines of three pairs give 12 of 18 values. The port limits come from the number
    // of pairs: 4294967296 ports would need 2⁶⁴ in full form, and 6074001000 ports in Lower form,
    // n(n + 1)/2, come just above 2⁶⁴. Neither fits in 64 bits, so both are refused before any
    // data is read.
    const std::vector<Case> cases = {
        // Lines, versions and the option line.
        {"", {}, "can't read f: it is empty: a Touchstone file starts with an option line (#) or [Version]"},
        {"! only a comment\n\n   \n", {}, "can't read f: it is empty: a Touchstone file starts with an option line (#) or [Version]"},
        {"1 2 3\n", {}, "can't read f, line 1: a Touchstone file starts with its option line (# <unit> <parameter> <format> R <n>), or [Version] 2.0"},
        {"\n[Begin]\n", {}, "can't read f, line 2: a Version 2.0 file starts with [Version] 2.0 (a Version 1 file with its option line)"},
        {"[Version 2.0\n", {}, "can't read f, line 1: a Version 2.0 file starts with [Version] 2.0 (a Version 1 file with its option line)"},
        {"[Version] 2.00\n", {}, "can't read f, line 1: the only version is 2.0, not \"2.00\""},
        {"# GHz S MA R 0\n" + one, {}, "can't read f, line 1: the reference resistance must be positive, got 0"},
        {"# GHz S MA R -5\n" + one, {}, "can't read f, line 1: the reference resistance must be positive, got -5"},
        {"# GHz S MA R\n" + one, {}, "can't read f, line 1: R must be followed by the reference resistance"},
        {"# GHz S MA R x\n" + one, {}, "can't read f, line 1: \"x\" is not a number"},
        {"# GHz S XY\n" + one, {}, "can't read f, line 1: \"XY\" isn't an option: the units are Hz, kHz, MHz, GHz; the parameters S, Y, Z, H, G; the formats RI, MA, DB; and R n the reference"},
        // Numbers.
        {"#\n1.5d3 1 0\n", {}, "can't read f, line 2: \"1.5d3\" is not a number"},
        {"#\n0x10 1 0\n", {}, "can't read f, line 2: \"0x10\" is not a number"},
        {"#\n1 nan 0\n", {}, "can't read f, line 2: \"nan\" is not a number"},
        {"#\n1 Infinity 0\n", {}, "can't read f, line 2: \"Infinity\" is not a number"},
        {"#\n1 1e400 0\n", {}, "can't read f, line 2: \"1e400\" is not a number"},
        {"#\n1 -1e400 0\n", {}, "can't read f, line 2: \"-1e400\" is not a number"},
        {"#\n1 1,5 0\n", {}, "can't read f, line 2: \"1,5\" is not a number"},
        {"#\n1 +-1 0\n", {}, "can't read f, line 2: \"+-1\" is not a number"},
        {"#\n1 1e 0\n", {}, "can't read f, line 2: \"1e\" is not a number"},
        {"#\n1 . 0\n", {}, "can't read f, line 2: \".\" is not a number"},
        // Version 1.1.
        {"# Hz\n", {}, "can't read f, at its end: there is no network data after the option line"},
        {"# Hz\n# MHz\n", {}, "can't read f, at its end: there is no network data after the option line"},
        {"# Hz\n" + one, 0, "can't read f, at its end: a file has at least one port"},
        {"# Hz\n" + one + "[Number of Ports] 1\n", {}, "can't read f, line 3: keywords in square brackets need [Version] 2.0 as the file's first line"},
        {"# Hz\n1 2\n", {}, "can't read f, line 2: a data line is a frequency and then pairs of values: one is missing"},
        {"# Hz\n1 2 3 4 5\n", {}, "can't read f, line 2: the first frequency has 5 values, which isn't 2n² + 1 for any number of ports n; name the file .sNp or give the ports"},
        {"# Hz H\n" + one, {}, "can't read f, line 1: H- and G-parameters are defined for 2 ports only"},
        {"# Hz\n" + one, std::uint64_t{1} << 32, "can't read f: 4294967296 ports is more than any file can hold"},
        {"# Hz\n-1 1 0\n", {}, "can't read f, line 2: a frequency can't be negative, got -1"},
        {"# kHz\n2 1 0\n1 1 0\n", {}, "can't read f, line 3: frequencies must increase, but 1 follows 2"},
        {"# Hz\n2 1 0\n2 1 0\n", {}, "can't read f, line 3: frequencies must increase, but 2 follows 2"},
        {"# Hz\n1 1 0 1 0 1 0 1 0 1 0\n", 5, "can't read f, line 2: Version 1 allows at most four pairs of values to a line, not 5"},
        {"# Hz\n1 1 0 2 0\n", 1, "can't read f, line 2: a 1-port file has 1 pairs of values on each frequency's line, not 2"},
        {"# Hz\n1 1 0 2 0 3 0\n", 2, "can't read f, line 2: a 2-port file has 4 pairs of values on each frequency's line, not 3"},
        {"# Hz\n1 1 0 2 0\n", 3, "can't read f, line 2: from 3 ports each row of the matrix (3 pairs) starts on a new line, four pairs to a line"},
        {"# Hz\n1 1 0 2 0 3 0\n4 0 5 0 6 0\n", 3, "can't read f, at its end: the data at frequency 1 stops after 12 of 18 values"},
        {"# Hz\n1 1 0 2 0 3 0\n4 0 5 0 6\n", 3, "can't read f, line 3: a continuation line holds pairs of values: one is missing"},
        {"# Hz\n1 1 0 2 0 3 0 4 0\n1 0 1 0 1 0 1 0 1 0\n", 5, "can't read f, line 3: Version 1 allows at most four pairs of values to a line, not 5"},
        // 4 ports with a row of 3 + 1 pairs.
        {"# Hz\n1 1 0 2 0 3 0\n4 0\n", 4, "can't read f, line 2: from 3 ports each row of the matrix (4 pairs) starts on a new line, four pairs to a line"},
        {"# Hz\n1 1 0 2 0 3 0 4 0\n1 0 2 0 3 0\n4 0\n", 4, "can't read f, line 3: from 3 ports each row of the matrix (4 pairs) starts on a new line, four pairs to a line"},
        {"# Hz\n" + two + "1 2 3 4 5\n2 1 2 3\n", {}, "can't read f, line 4: a line of noise parameters has 5 values, not 4"},
        {"# Hz\n" + two + "1 2 3 4 5 6 7 8 9\n", {}, "can't read f, line 3: frequencies must increase, but 1 follows 1"},
        // Version 2.0: the head.
        {"[Version] 2.0\n", {}, "can't read f, line 2: [Version] is followed by the option line (#)"},
        {"[Version] 2.0\n[Number of Ports] 1\n", {}, "can't read f, line 2: [Version] is followed by the option line (#)"},
        {"[Version] 2.0\n# Hz\n", {}, "can't read f, at its end: [Number of Ports] is missing"},
        {"[Version] 2.0\n# Hz\n[Number of Frequencies] 1\n", {}, "can't read f, line 3: the option line is followed by [Number of Ports]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 0\n", {}, "can't read f, line 3: [Number of Ports] takes a positive integer, not \"0\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] -1\n", {}, "can't read f, line 3: [Number of Ports] takes a positive integer, not \"-1\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 99999999999999999999\n", {}, "can't read f, line 3: [Number of Ports] takes a positive integer, not \"99999999999999999999\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n", 3, "can't read f, line 3: [Number of Ports] is 2, but 3 ports were expected"},
        {"[Version] 2.0\n# Hz G\n[Number of Ports] 3\n", {}, "can't read f, line 2: H- and G-parameters are defined for 2 ports only"},
        // The header.
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n1 2 3\n", {}, "can't read f, line 4: data before [Network Data]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Number of Frequencies] 1\n", {}, "can't read f, at its end: [Network Data] is missing"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[number of ports] 1\n", {}, "can't read f, line 4: [number of ports] appears twice"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[ VERSION ] 2.0\n", {}, "can't read f, line 4: [ VERSION ] appears twice"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Number of Frequencies] 0\n", {}, "can't read f, line 4: [Number of Frequencies] takes an integer greater than 0, not \"0\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Number of Noise Frequencies] 1\n", {}, "can't read f, line 4: noise parameters are only for 2 ports"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Number of Noise Frequencies] x\n", {}, "can't read f, line 4: [Number of Noise Frequencies] takes an integer greater than 0, not \"x\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Two-Port Data Order] 12_21\n", {}, "can't read f, line 4: [Two-Port Data Order] is only for 2 ports"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Two-Port Order] 12_21\n[Two-Port Data Order] 12_21\n", {}, "can't read f, line 5: [Two-Port Data Order] appears twice"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Two-Port Data Order] 12-21\n", {}, "can't read f, line 4: [Two-Port Data Order] is 12_21 or 21_12, not \"12-21\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Reference] 50\n[Reference] 50 50\n", {}, "can't read f, line 4: [Reference] needs one resistance per port: 2, not 1"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Reference] 50 75 100\n", {}, "can't read f, line 4: [Reference] needs one resistance per port: 2, not 3"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Reference] 50\n75 100\n", {}, "can't read f, line 4: [Reference] needs one resistance per port: 2, not 3"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Reference]\n50 0\n", {}, "can't read f, line 4: reference resistances are positive, not 0"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Reference] 50\n75 [x]\n", {}, "can't read f, line 5: \"[x]\" is not a number"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Reference] 50 75\n[Reference] 50 75\n", {}, "can't read f, line 5: [Reference] appears twice"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Matrix Format] Diagonal\n", {}, "can't read f, line 4: [Matrix Format] is Full, Lower or Upper, not \"Diagonal\""},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 4\n[Mixed-Mode Order] D1,2 C1,2\n", {}, "can't read f, line 4: mixed-mode data ([Mixed-Mode Order]) isn't supported"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Begin Information]\nx\n", {}, "can't read f, at its end: [Begin Information] has no [End Information]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Number of Frequencies] 1\n[Network Data] 1 2 3\n", {}, "can't read f, line 5: network data starts on the line after [Network Data]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Noise Data]\n", {}, "can't read f, line 4: unknown keyword [Noise Data]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[End Information]\n", {}, "can't read f, line 4: unknown keyword [End Information]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Foo\n", {}, "can't read f, line 4: unknown keyword [Foo]"},
        {"! head\n[Version] 2.0\n# Hz\n[Number of Ports] 1\n[Network Data]\n", {}, "can't read f, line 2: [Number of Frequencies] is required in Version 2.0"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 2\n[Number of Frequencies] 1\n[Network Data]\n", {}, "can't read f, line 1: a 2-port Version 2.0 file needs [Two-Port Data Order]"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 4294967296\n[Number of Frequencies] 1\n[Network Data]\n", {}, "can't read f: [Number of Ports] 4294967296 is more than any file can hold"},
        {"[Version] 2.0\n# Hz\n[Number of Ports] 6074001000\n[Matrix Format] Lower\n[Number of Frequencies] 1\n[Network Data]\n", {}, "can't read f: [Number of Ports] 6074001000 is more than any file can hold"},
        // The network data.
        {v2(1, 3) + "1 1 0\n2 1 0\n[End]\n", {}, "can't read f, line 8: [Number of Frequencies] is 3, but the data stops after 2"},
        {v2(2, 3) + two + "2 1 0 2 0\n[End]\n", {}, "can't read f, line 9: [Number of Frequencies] is 3, but the data stops after 1 and part of the next"},
        {v2(1, 3) + "1 1 0\n2 1 0\n", {}, "can't read f, at its end: [Number of Frequencies] is 3, but the data stops after 2"},
        {v2(1, 2) + "1 1 0 2\n", {}, "can't read f, line 6: each frequency's data starts on a new line, with the frequency"},
        {v2(1, 1) + "1 1 0 2\n", {}, "can't read f, line 6: more data than [Number of Frequencies] 1"},
        {v2(1, 2) + "-1 1 0\n", {}, "can't read f, line 6: a frequency can't be negative, got -1"},
        {v2(1, 2, "", "# MHz S RI") + "2 1 0\n1.5 1 0\n", {}, "can't read f, line 7: frequencies must increase, but 1.5 follows 2"},
        {v2(1, 2) + "1 1 0\n# RI\n", {}, "can't read f, line 7: \"#\" is not a number"},
        {v2(1, 1) + "1 1 0\n2 1 0\n", {}, "can't read f, line 7: more data than [Number of Frequencies] 1"},
        // After the network data.
        {v2(2, 1, "[Number of Noise Frequencies] 1\n") + two, {}, "can't read f, at its end: [Number of Noise Frequencies] is given, but [Noise Data] is missing"},
        {v2(2, 1, "[Number of Noise Frequencies] 1\n") + two + "[End]\n", {}, "can't read f, line 9: [Number of Noise Frequencies] is given, so [Noise Data] follows the network data, not [End]"},
        {v2(2, 1, "[Number of Noise Frequencies] 1\n") + two + "2 1 2 3 4\n", {}, "can't read f, line 9: more data than [Number of Frequencies] 1"},
        {v2(2, 1, "[Number of Noise Frequencies] 2\n") + two + "[Noise Data]\n1 2 3 4 5\n[End]\n", {}, "can't read f, at its end: [Number of Noise Frequencies] is 2, but the noise data stops after 1"},
        {v2(2, 1, "[Number of Noise Frequencies] 2\n") + two + "[Noise Data]\n1 2 3 4 5\n", {}, "can't read f, at its end: [Number of Noise Frequencies] is 2, but the noise data stops after 1"},
        {v2(2, 1, "[Number of Noise Frequencies] 1\n") + two + "[Noise Data]\n1 2 3 4\n", {}, "can't read f, line 10: a line of noise parameters has 5 values, not 4"},
        {v2(2, 1, "[Number of Noise Frequencies] 1\n") + two + "[Noise Data]\n1 2 3 4 5\n2 2 3 4 5\n", {}, "can't read f, line 11: more noise data than [Number of Noise Frequencies]"},
        {v2(1, 1) + "1 1 0\n[End]\n1 1 0\n", {}, "can't read f, line 8: nothing but comments may follow [End]"},
        {v2(1, 1) + "1 1 0\n[Noise Data]\n", {}, "can't read f, line 7: [Noise Data] can't follow the data"},
    };
    // EXPECT lets the remaining cases run after a mismatch, and the text is printed because the
    // cases have no labels.
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text, c.ports), c.message) << c.text;
}

TEST(TouchstoneRead, LineNumbersCountEveryLineEnd) {
    // CR, LF and CR LF each end one line; blank and comment lines count.
    EXPECT_EQ(refusal("# Hz\r\r! c\r\n1 1 0\rx\n"), "can't read f, line 5: \"x\" is not a number");
    EXPECT_EQ(refusal("# Hz\r\n\r\n1 1 0\r\n2 1 0 ! ok\r\n\r\n0 1 0\r\n"),
              "can't read f, line 6: frequencies must increase, but 0 follows 2");
}

TEST(TouchstoneRead, OptionLines) {
    // Options are read without regard to case. Frequencies are stored in Hz whatever the file's
    // unit, so 1 in MHz becomes 1e6, while `unit` keeps what the file said.
    auto a = parse("# mhz s ri r 75\n1 1 0\n");
    ASSERT_TRUE(a) << a.error().to_text();
    EXPECT_EQ(a->unit, FrequencyUnit::MHz);
    EXPECT_EQ(a->parameter, Parameter::S);
    EXPECT_EQ(a->number_format, NumberFormat::RI);
    EXPECT_EQ(a->reference, std::vector<double>{75});
    EXPECT_EQ(a->frequencies, std::vector<double>{1e6});
    // A bare # is a complete option line; the defaults are GHz, magnitude and angle, and 50 ohms.
    auto b = parse("#\n1 1 0\n");
    ASSERT_TRUE(b);
    EXPECT_EQ(b->unit, FrequencyUnit::GHz);
    EXPECT_EQ(b->number_format, NumberFormat::MA);
    EXPECT_EQ(b->reference, std::vector<double>{50});
    // When an option of one kind is given twice the later one wins, here MHz over GHz. The options
    // may come in any order, and those left out keep their defaults.
    auto c = parse("# GHz MHz Y DB\n1 1 0\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->unit, FrequencyUnit::MHz);
    EXPECT_EQ(c->parameter, Parameter::Y);
    EXPECT_EQ(c->number_format, NumberFormat::DB);
}

TEST(TouchstoneRead, NumbersAndPairs) {
    // "1." and ".5" are numbers; a literal that underflows reads as 0 or a
    // subnormal value; MA and DB are magnitude and angle in degrees.
    auto t = parse("# Hz RI\n1. .5 -2.5e-1\n2 1e-400 +4e-320\n");
    // Underflow is accepted where overflow is not: 1e-400 reads as 0, but 1e400 is refused in the
    // table of refusals. 4e-320 lies in the subnormal range and must keep its value.
    ASSERT_TRUE(t) << t.error().to_text();
    EXPECT_EQ(t->matrices[0].values[0], Complex(0.5, -0.25));
    EXPECT_EQ(t->matrices[1].values[0].real(), 0.0);
    EXPECT_EQ(t->matrices[1].values[0].imag(), 4e-320);
    auto ma = parse("# Hz MA\n1 2 90\n");
    ASSERT_TRUE(ma);
    // Magnitude 2 at 90 degrees is 0 + 2i. The cosine of the converted angle isn't exactly 0,
    // hence the tolerance on the real part.
    EXPECT_NEAR(ma->matrices[0].values[0].real(), 0, 1e-15);
    EXPECT_DOUBLE_EQ(ma->matrices[0].values[0].imag(), 2);
    auto db = parse("# Hz DB\n1 -20 180\n");
    ASSERT_TRUE(db);
    // -20 dB is a magnitude of 10^(-20/20) = 0.1, and the angle of 180 degrees turns it into -0.1.
    // A power ratio, with 10 in place of 20, would give 0.01.
    EXPECT_NEAR(db->matrices[0].values[0].real(), -0.1, 1e-15);
    EXPECT_NEAR(db->matrices[0].values[0].imag(), 0, 1e-15);
    // Unicode whitespace separates and trims.
    auto u = parse("# Hz RI\xC2\xA0\n1\xE2\x80\x83" "2\xE3\x80\x80" "3\n");
    // The separators are a no-break space, an em space and an ideographic space in UTF-8. The
    // literals are split before the digits because a hex escape takes in every hex digit that
    // follows it: \x83 joined to 2 would be a different escape.
    ASSERT_TRUE(u) << u.error().to_text();
    EXPECT_EQ(u->matrices[0].values[0], Complex(2, 3));
}

TEST(TouchstoneRead, VersionOnePortCounts) {
    // Each value spells its own place, 21 being row 2, column 1, so a swapped order shows at once.
    const std::string two = "# Hz RI\n1 11 0 21 0 12 0 22 0\n";
    // The same text is read with the count given and with it worked out from the nine values, and
    // both must agree.
    for (const auto& ports : {std::optional<std::uint64_t>(2), std::optional<std::uint64_t>()}) {
        auto t = parse(two, ports);
        ASSERT_TRUE(t);
        ASSERT_EQ(t->ports(), 2u);
        // Version 1 lists N11 N21 N12 N22.
        EXPECT_EQ(t->matrices[0](0, 1).real(), 12);
        // The second pair in the file goes to row 1, column 0. Only 2-port data is listed this way
        // in Version 1; from 3 ports on, the rows come in order.
        EXPECT_EQ(t->matrices[0](1, 0).real(), 21);
        EXPECT_FALSE(t->order_12_21);
        EXPECT_FALSE(t->version_two);
    }
    // A 3-port file of 7, 6 and 6 values per frequency: T = 19.
    const std::string three = "# Hz RI\n1 11 0 12 0 13 0\n21 0 22 0 23 0\n31 0 32 0 33 0\n"
                              "2 11 0 12 0 13 0\n21 0 22 0 23 0\n31 0 32 0 33 0\n";
    // No count is given, so it has to come from the whole first frequency and not from its first
    // line: 7 + 6 + 6 = 19 = 2·3² + 1. The second frequency then has to be split in the same
    // places.
    auto t = parse(three);
    ASSERT_TRUE(t) << t.error().to_text();
    ASSERT_EQ(t->ports(), 3u);
    ASSERT_EQ(t->frequencies.size(), 2u);
    // Row 2, column 1 holds 32, so the rows are stored as written, without the swap made for 2
    // ports.
    EXPECT_EQ(t->matrices[1](2, 1).real(), 32);
    // 5 ports, rows of 4 + 1 pairs.
    std::string five = "# Hz RI\n1";
    // Entry (r, c) is 10·r + c. Version 1 allows four pairs to a line, so the fifth goes on a line
    // of its own, and the next row must start on a new line. The frequency stands only before the
    // first row.
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 4; ++c) five += " " + std::to_string(10 * r + c) + " 0";
        five += "\n" + std::to_string(10 * r + 4) + " 0\n";
    }
    auto f = parse(five, 5);
    ASSERT_TRUE(f) << f.error().to_text();
    // Row 3, column 4 gives 34. It is the pair on a continuation line, so this also shows that the
    // short lines are joined to the right row.
    EXPECT_EQ(f->matrices[0](3, 4).real(), 34);
}

TEST(TouchstoneRead, VersionOneNoise) {
    // Network data ends at frequency 2. The next line has five values and a frequency of 1, which
    // doesn't go up, so it starts the noise data instead of being refused. The line at 5 counts as
    // noise as well, although 5 is above 2: once noise has begun, network data doesn't resume.
    auto t = parse("# Hz RI\n1 1 0 2 0 3 0 4 0\n2 1 0 2 0 3 0 4 0\n1 2 3 4 5\n5 2 3 4 5\n", 2);
    ASSERT_TRUE(t) << t.error().to_text();
    EXPECT_EQ(t->frequencies.size(), 2u);
    EXPECT_EQ(t->noise_frequencies, 2u);
}

TEST(TouchstoneRead, VersionTwoHeader) {
    // Packs the liberties a header may take into one text: keywords in any case with extra spaces,
    // a second # line that is ignored, a shorter name for the data order, an information block
    // whose content isn't parsed even with an open bracket, and a [Reference] list that runs on to
    // the next line. The data of the single frequency is also split over two lines.
    const std::string text =
        "! c\n[ VERSION ]   2.0\n# kHz S MA R 60\n[Number  of Ports] 2\n# ignored\n[two-port order] 21_12\n"
        "[Begin Information]\nanything [x\n[End Information]\n[Reference] 50\n75\n[Number of Frequencies] 1\n"
        "[Number of Noise Frequencies] 1\n[Network Data]\n1 1 0 2 0\n 3 0 4 0\n[Noise Data]\n1 2 3 4 5\n[End]\n! tail\n";
    auto t = parse(text, 2);
    ASSERT_TRUE(t) << t.error().to_text();
    EXPECT_TRUE(t->version_two);
    EXPECT_FALSE(t->order_12_21);
    // [Reference] overrides the 60 of the option line, and its two values are gathered from two
    // lines.
    EXPECT_EQ(t->reference, (std::vector<double>{50, 75}));
    // The unit is kHz, so the frequency 1 is stored as 1000 Hz.
    EXPECT_EQ(t->frequencies, std::vector<double>{1e3});
    // Only the number of noise frequencies is checked; the network data above must not include
    // that line.
    EXPECT_EQ(t->noise_frequencies, 1u);
    EXPECT_EQ(t->matrices[0](1, 0).real(), 2);  // 21_12: N11 N21 N12 N22
    EXPECT_EQ(t->matrices[0](0, 1).real(), 3);
    // Without [Reference], every port has the option line's resistance.
    auto d = parse(v2(1, 1, "", "# Hz S RI R 60") + "1 1 0\n");
    // The second file has no [Reference], so `R 60` has to be what fills the list, one entry for
    // its one port.
    ASSERT_TRUE(d);
    EXPECT_EQ(d->reference, std::vector<double>{60});
}

TEST(TouchstoneRead, VersionTwoTriangles) {
    // 3 ports, Lower: 6 pairs per frequency, symmetric matrices.
    const std::string lower = v2(3, 1, "[Matrix Format] lower\n") + "1 11 0\n 21 0 22 0\n 31 0 32 0 33 0\n";
    // Lower lists 11; 21, 22; 31, 32, 33, which is 3·4/2 = 6 pairs. Entry (0, 2) isn't in the file
    // and must be filled from (2, 0), the pair 31.
    auto t = parse(lower);
    ASSERT_TRUE(t) << t.error().to_text();
    EXPECT_EQ(t->matrix_format, MatrixFormat::Lower);
    EXPECT_EQ(t->matrices[0](0, 2).real(), 31);
    EXPECT_EQ(t->matrices[0](2, 0).real(), 31);
    EXPECT_EQ(t->matrices[0](1, 1).real(), 22);
    // The six pairs stand on one line, which Version 2.0 allows; the limit of four pairs to a line
    // belongs to Version 1. The order is 11, 12, 13, 22, 23, 33.
    const std::string upper = v2(3, 1, "[Matrix Format] UPPER\n") + "1 11 0 12 0 13 0 22 0 23 0 33 0\n";
    auto u = parse(upper);
    ASSERT_TRUE(u) << u.error().to_text();
    // Read from below the diagonal, where the file has nothing: 23 was given for row 1, column 2
    // and is mirrored here.
    EXPECT_EQ(u->matrices[0](2, 1).real(), 23);
    EXPECT_EQ(u->matrices[0](1, 2).real(), 23);
}

// The count is 2⁶⁴ - 1, the largest that fits in 64 bits, so it passes as an integer and the
// reader has to get as far as the data. v2 takes an int, so the number is put in by replacing the
// 14 characters "Frequencies] 0".
TEST(TouchstoneRead, DeclaredCountsAreNotTrustedForMemory) {
    // A huge declared count with little data fails at the end without
    // reserving room for the declared frequencies.
    EXPECT_EQ(refusal(v2(1, 0) .replace(v2(1, 0).find("Frequencies] 0"), 14, "Frequencies] 18446744073709551615") +
                      "1 1 0\n"),
              "can't read f, at its end: [Number of Frequencies] is 18446744073709551615, but the data stops after 1");
    // 2³¹ ports need 2·2⁶² = 2⁶³ values, which still fits in 64 bits, so unlike 2³² ports the
    // count isn't refused at once. The reader must find the eight values missing their successors
    // without first making room for a matrix of that size.
    EXPECT_EQ(refusal("# Hz\n1 1 0 1 0 1 0 1 0\n", std::uint64_t{1} << 31),
              "can't read f, at its end: the data at frequency 1 stops after 8 of 9223372036854775808 values");
}

TEST(TouchstoneRead, KeywordsAndPortsFromNames) {
    using compact::touchstone::keyword;
    using compact::touchstone::keyword_name;
    // The first part is made comparable: trimmed, in lower case, with runs of spaces and tabs
    // reduced to one space. The second is what follows the bracket, untouched, with its leading
    // space.
    EXPECT_EQ(keyword("[ Number  of\tPorts ] 2").first, "number of ports");
    EXPECT_EQ(keyword("[ Number  of\tPorts ] 2").second, " 2");
    // Without a closing bracket there is no keyword to compare, and the empty first part says so.
    EXPECT_EQ(keyword("[Number of Ports 2").first, "");
    // The name as typed is kept for messages, which is why refusals quote "[ VERSION ]" with its
    // spaces and can still name an unclosed "[Foo".
    EXPECT_EQ(keyword_name("[Number of Ports 2"), "Number of Ports 2");
    EXPECT_EQ(keyword_name("[ a ] b"), " a ");
    const auto p = [](const char* name) { return Touchstone::ports_from_name(name); };
    // Only the last extension counts: the directory's .s9p is ignored, and upper case is accepted.
    EXPECT_EQ(p("dir.s9p/x.S2P"), 2u);
    EXPECT_EQ(p("x.s4p"), 4u);
    EXPECT_EQ(p("x.s12p"), 12u);
    // A plus sign before the digits is accepted, while zero and a negative number below give no
    // count.
    EXPECT_EQ(p("x.s+3p"), 3u);
    EXPECT_EQ(p("x.s0p"), std::nullopt);
    EXPECT_EQ(p("x.sp"), std::nullopt);
    EXPECT_EQ(p("x.s-1p"), std::nullopt);
    EXPECT_EQ(p("x.snp"), std::nullopt);
    EXPECT_EQ(p("x.txt"), std::nullopt);
    // A name that starts with its only dot has no extension, so there is nothing to read a count
    // from.
    EXPECT_EQ(p(".s2p"), std::nullopt);
    // The number doesn't fit in 64 bits. It gives no count instead of one that has wrapped around.
    EXPECT_EQ(p("x.s99999999999999999999p"), std::nullopt);
}

}  // namespace

namespace {

// The content lines by a plain walk over the line ends: CR LF, CR, LF.
std::vector<std::pair<std::string, std::size_t>> plain_lines(std::string_view text) {
    // Kept simple on purpose, one character at a time, so that it can serve as the reference for
    // the scan in pieces. Each entry is a trimmed line with its number, counted from 1.
    std::vector<std::pair<std::string, std::size_t>> out;
    std::size_t number = 1, start = 0;
    // Runs one step past the last character so that a final line without a line end is also taken.
    // After a closing line end this step yields an empty line, which is dropped below.
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
        std::string line(text.substr(start, i - start));
        // When there is no "!", find returns npos and substr keeps the whole line.
        line = line.substr(0, line.find('!'));
        const std::size_t b = line.find_first_not_of(" \t"), e = line.find_last_not_of(" \t");
        // Lines that are blank or hold only a comment are left out, but still counted further
        // down. Only spaces and tabs are trimmed, which is enough for the text built in the next
        // test.
        if (b != std::string::npos) out.emplace_back(line.substr(b, e + 1 - b), number);
        // Steps over the LF of a CR LF pair before `start` is set; otherwise the pair would count
        // as two lines and every later number would be too high by one.
        if (i + 1 < text.size() && text[i] == '\r' && text[i + 1] == '\n') ++i;
        start = i + 1;
        ++number;
    }
    return out;
}

// A text of two pieces is scanned whole, one a byte longer in pieces cut at
// line feeds: on either side, with every kind of line end (a CR LF pair
// also right at the first cut), blank and comment lines, the lines and
// their numbers are those of a plain walk.
TEST(TouchstoneRead, ContentLinesOnEitherSideOfThePieces) {
    using compact::touchstone::scan_piece_bytes;
    // The two sizes lie on either side of the limit up to which a text is scanned whole.
    for (const std::size_t size : {2 * scan_piece_bytes, 2 * scan_piece_bytes + 1}) {
        std::string text;
        // Stops at least some bytes short of the final size, so that the closing comment can fill
        // the rest to the exact length.
        for (std::size_t k = 0; text.size() < 2 * scan_piece_bytes - 64; ++k) {
            // A CR LF pair whose LF is the first byte at or after the cut.
            if (text.size() + 32 > scan_piece_bytes && text.size() < scan_piece_bytes) {
                // Once fewer than 32 bytes remain before the cut, spaces fill up to
                // scan_piece_bytes - 1; the CR takes that index and the LF the next, which is the
                // cut itself. The lines added below are shorter than 32 bytes, so the loop can't
                // jump over this window.
                text += std::string(scan_piece_bytes - 1 - text.size(), ' ') + "\r\n";
                continue;
            }
            // The six ends cover LF, CR LF, a lone CR, a blank line, a comment before the end, and
            // a tab followed by CR and CR LF, which is two line ends.
            const char* const ends[] = {"\n", "\r\n", "\r", "\n\n", " ! note\r\n", "\t\r\r\n"};
            text += std::to_string(k) + " 0.5 " + std::to_string(k % 11) + ends[k % 6];
        }
        // "! " and the line feed take three bytes, so size - text.size() - 3 fillers give exactly
        // `size`. Being a comment, the filler adds no content line.
        text += "! " + std::string(size - text.size() - 3, 'x') + "\n";
        ASSERT_EQ(text.size(), size);
        // Guards the set-up: if the line lengths change and the pair no longer straddles the cut,
        // the test says so instead of passing without having tried it.
        ASSERT_EQ(text[scan_piece_bytes], '\n');
        const auto lines = compact::touchstone::content_lines(text);
        const auto plain = plain_lines(text);
        ASSERT_EQ(lines.size(), plain.size()) << size;
        // Assertions stop at the first difference; after one lost line every later entry would
        // differ too.
        for (std::size_t i = 0; i < lines.size(); ++i) {
            ASSERT_EQ(lines[i].text, plain[i].first) << size << " " << i;
            ASSERT_EQ(lines[i].number, plain[i].second) << size << " " << i;
        }
    }
}

// Large texts are scanned in pieces in parallel: line numbers, refusals and
// values must not depend on where the pieces are cut.
TEST(TouchstoneRead, LargeTextsKeepLineNumbers) {
    std::string text = "# Hz RI\r\n";
    const int count = 150000;
    for (int k = 1; k <= count; ++k) {
        text += std::to_string(k) + " " + std::to_string(k % 7) + ".25 -0.5";
        // The three kinds of line end take turns, so wherever a cut falls there are lines of each
        // kind near it.
        text += k % 3 == 0 ? "\r" : (k % 3 == 1 ? "\r\n" : "\n");
        // Adds two lines without data, a comment and a blank one, after each 1000 frequencies, so
        // line numbers and frequency numbers drift apart.
        if (k % 1000 == 0) text += "! comment\n\n";
    }
    ASSERT_GT(text.size(), std::size_t{2} << 20);  // more than one piece
    auto t = Touchstone::parse_named(text, 1, "big");
    ASSERT_TRUE(t) << t.error().to_text();
    ASSERT_EQ(t->frequencies.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(t->frequencies.back(), count);
    // Index 99999 is frequency 100000, and 100000 % 7 = 5, so the real part is 5.25.
    EXPECT_EQ(t->matrices[99999].values[0], Complex(100000 % 7 + 0.25, -0.5));
    // A bad token late in the text: line 1 + k + 2·⌊(k - 1)/1000⌋ holds frequency k.
    const int k = 123457;
    // Rebuilds the text of line k exactly as the loop wrote it, since it is looked up in the text;
    // a change to one needs the same change in the other.
    const std::string bad = std::to_string(k) + " " + std::to_string(k % 7) + ".25 -0.5";
    std::string broken = text;
    broken.replace(broken.find(bad), bad.size(), std::to_string(k) + " x -0.5");
    // For k = 123457 this is 1 + 123457 + 2·123 = 123704: the option line, the data lines, and two
    // extra lines for each of the 123 full thousands before it.
    EXPECT_EQ(Touchstone::parse_named(broken, 1, "big").error().to_text(),
              "can't read big, line " + std::to_string(1 + k + 2 * ((k - 1) / 1000)) + ": \"x\" is not a number");
}

}  // namespace

namespace {

// Frequencies whose lines fall into different chunks of the parallel
// conversion read like any other.
TEST(TouchstoneRead, FrequenciesAcrossConversionChunks) {
    const int count = 3000;
    // Entries of one matrix differ by whole numbers and neighbouring frequencies by 0.001, so a
    // value put in the wrong place or taken from the next frequency shows. The second number of
    // each pair is 0, which means the same as an angle and as an imaginary part; MA and RI must
    // therefore both give exactly (value, 0).
    const auto value = [](int k, int e) { return 0.001 * k + e; };
    std::string v1 = "# Hz MA\n", v2 = "[Version] 2.0\n# Hz RI\n[Number of Ports] 5\n[Number of Frequencies] 3000\n"
                                        "[Matrix Format] Upper\n[Network Data]\n";
    for (int k = 1; k <= count; ++k) {
        v1 += std::to_string(k);
        v2 += std::to_string(k);
        // Runs on over the rows, so e = 5·r + c is the place in the full matrix even where the
        // Upper text leaves a pair out.
        int e = 0;
        for (int r = 0; r < 5; ++r) {
            for (int c = 0; c < 5; ++c, ++e) {
                // Breaks the line after the fourth and the fifth pair, as Version 1 demands for
                // five ports. The exact comparisons below need text::num to write digits that read
                // back as the same double.
                v1 += " " + text::num(value(k, e)) + " 0" + (c == 3 || c == 4 ? "\n" : "");
                // Only pairs on or above the diagonal are written, 15 of the 25.
                if (c >= r) v2 += " " + text::num(value(k, e)) + " 0";
            }
            v2 += "\n";
        }
    }
    // The Version 1 text is read with its count given, the other takes it from [Number of Ports].
    auto a = Touchstone::parse_named(v1, 5, "a");
    ASSERT_TRUE(a) << a.error().to_text();
    auto b = Touchstone::parse_named(v2, std::nullopt, "b");
    ASSERT_TRUE(b) << b.error().to_text();
    ASSERT_EQ(a->matrices.size(), static_cast<std::size_t>(count));
    ASSERT_EQ(b->matrices.size(), static_cast<std::size_t>(count));
    for (int k = 1; k <= count; ++k) {
        ASSERT_EQ(a->frequencies[k - 1], k);
        ASSERT_EQ(b->frequencies[k - 1], k);
        for (int e = 0; e < 25; ++e) {
            ASSERT_EQ(a->matrices[k - 1].values[e], Complex(value(k, e), 0)) << k << " " << e;
            const int r = e / 5, c = e % 5;
            // The entry below the diagonal must equal its mirror above. For e = 10, row 2 and
            // column 0 give 0·5 + 2 = 2, the value written for row 0, column 2.
            ASSERT_EQ(b->matrices[k - 1].values[e], Complex(value(k, std::min(r, c) * 5 + std::max(r, c)), 0));
        }
    }
}

}  // namespace
