// Display texts of the error value and of the netlist error kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error/error.hpp"

namespace {

using circuit::netlist::NetlistError;
using circuit::netlist::PortRef;
namespace nl = circuit::netlist;

// Each text is compared whole, so a changed word, blank or number format fails the case it belongs
// to.
TEST(ErrorText, Variants) {
    struct Case {
        error::Error e;
        const char* text;
    };
    // An empty reason keeps the colon and the blank after it, as in "invalid wavelength: ". Whole
    // doubles print without a fraction here (1, not 1.0), unlike in debug(). The Netlist case puts
    // its own prefix before the text of the kind it wraps.
    const Case cases[] = {
        {error::Error::invalid("fdtd", "the Courant number must be in (0, 1], got 2"),
         "invalid fdtd: the Courant number must be in (0, 1], got 2"},
        {error::Error::invalid("wavelength", ""), "invalid wavelength: "},
        {error::OutsideValidity{"Si", 0.5, 1, 2}, "Si is only valid from 1 to 2 um, not at 0.5 um"},
        {error::Io{"/tmp/x.toml", "No such file or directory"}, "/tmp/x.toml: No such file or directory"},
        {error::Parse{"job", "missing field `task`"}, "can't read job: missing field `task`"},
        {error::Netlist{nl::DuplicateInstance{"a"}}, "invalid netlist: two instances named a"},
        {error::Gpu{"no device"}, "GPU: no device"},
        {error::Farm{"down"}, "farm: down"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.to_text(), c.text);
}

TEST(ErrorText, NetlistKinds) {
    // Most texts join a PortRef with a dot, "mmi.o1", but UnknownPort takes it apart: "mmi has no
    // port o1".
    const PortRef a{"mmi", "o1"}, b{"wg", "o2"};
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        NetlistError e;
        const char* text;
    };
    // The wording follows the length of the list: two ports give "its ports are in, out", one
    // gives "its only port is in", none gives "it has no ports". An infinite bound prints as inf.
    const Case cases[] = {
        {nl::InvalidName{"a b", "names can't hold blanks"}, "\"a b\": names can't hold blanks"},
        {nl::InvalidComponent{"ring", "radius must be positive"}, "ring's component: radius must be positive"},
        {nl::DuplicateInstance{"x"}, "two instances named x"},
        {nl::UnknownInstance{"y"}, "no instance named y"},
        {nl::UnknownPort{a, {"in", "out"}}, "mmi has no port o1; its ports are in, out"},
        {nl::UnknownPort{a, {"in"}}, "mmi has no port o1; its only port is in"},
        {nl::UnknownPort{a, {}}, "mmi has no port o1; it has no ports"},
        {nl::UnknownParameter{"mmi", "gap", {"length", "loss"}},
         "mmi has no parameter gap; its parameters are length, loss"},
        {nl::UnknownParameter{"mmi", "gap", {}}, "mmi has no parameter gap; it has no parameters"},
        {nl::ValueOutOfRange{"ps", "phase", 7.5, 0, inf}, "ps.phase must be from 0 to inf, got 7.5"},
        {nl::SelfConnection{a}, "mmi.o1 is connected to itself"},
        {nl::PortUsedTwice{a, "connected to wg.o2"}, "mmi.o1 is used twice: it is already connected to wg.o2"},
        {nl::DuplicateExternal{"in"}, "two external ports named in"},
        {nl::Dangling{b}, "wg.o2 is neither connected nor exposed"},
        {nl::ModeMismatch{a, b}, "mmi.o1 and wg.o2 carry different modes"},
        {nl::SizeMismatch{"mmi", 2, 4}, "mmi has 2 ports but returned a 4 x 4 S-matrix"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.e.to_text(), c.text);
}

TEST(ErrorText, FieldsAreReadable) {
    const error::Error e = error::OutsideValidity{"SiO2", 9.0, 0.21, 6.7};
    const auto* o = e.as<error::OutsideValidity>();
    // Leaves the test on null, so the reads through o below are not reached without a value.
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->material, "SiO2");
    EXPECT_EQ(o->wavelength_um, 9.0);
    EXPECT_FALSE(e.is<error::InvalidValue>());
}

// Unlike to_text(), debug() quotes strings and gives whole doubles a fraction, so 1 becomes 1.0. A
// kind with named fields prints in braces; Netlist and UnknownInstance wrap their content in
// parentheses.
TEST(ErrorDebug, NamesAndFields) {
    EXPECT_EQ(error::Error::invalid("polygon", "has zero area").debug(),
              "InvalidValue { what: \"polygon\", reason: \"has zero area\" }");
    EXPECT_EQ(error::Error(error::OutsideValidity{"Si", 0.5, 1, 2}).debug(),
              "OutsideValidity { material: \"Si\", wavelength_um: 0.5, shortest_um: 1.0, longest_um: 2.0 }");
    EXPECT_EQ(error::Error(error::Netlist{nl::UnknownInstance{"z"}}).debug(), "Netlist(UnknownInstance(\"z\"))");
}

}  // namespace

namespace {

TEST(Invariant, AFailedAssertionThrowsInsteadOfAborting) {
    try {
        TAV_ASSERT(1 + 1 == 3, "arithmetic holds");
        // Reached when the macro lets a false condition pass; without it such a run would count as
        // a success.
        FAIL() << "no throw";
    } catch (const error::InvariantFailure& e) {
        // rfind with position 0 can match at the start alone, so 0 means the text begins with the
        // message. What follows the parenthesis is left open.
        EXPECT_EQ(std::string(e.what()).rfind("arithmetic holds (", 0), 0u) << e.what();
    }
    EXPECT_NO_THROW(TAV_ASSERT(true, "never"));
}

}  // namespace
