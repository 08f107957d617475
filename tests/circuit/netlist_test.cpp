/*
 * Checks how a Netlist is edited through add, set, connect and expose, down to the exact text of a
 * refusal. One test runs a table of faulty edits, giving each case a fresh netlist of three guides
 * so that cases can't affect one another. The other applies a long run of edits to a single
 * netlist, where later steps rely on which ports and names earlier ones took or left free. Stub
 * components bring port lists, parameters and modes chosen to break one rule at a time, and ok()
 * from the support header ends the run if a preparing step fails.
 */
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace circuit_test;
using circuit::netlist::Netlist;

// A component with the given ports and parameters, for the checks of `add`.
class Stub final : public circuit::Component {
public:
    // Nothing is checked here, so malformed names, repeated ports and defaults outside their range
    // reach Netlist::add, which is what has to refuse them.
    Stub(std::vector<circuit::Port> p, std::vector<circuit::Parameter> q) : ports_(std::move(p)), params_(std::move(q)) {}
    std::string debug() const override { return "Stub"; }
    std::string_view kind() const override { return "stub"; }
    // The spans returned here and by parameters() view the members, so they hold only as long as
    // the Stub does. The helpers below hand it out as a pointer to const, which keeps the vectors
    // from changing under them.
    std::span<const circuit::Port> ports() const override { return ports_; }
    std::span<const circuit::Parameter> parameters() const override { return params_; }
    // Sized from the port list so that matrix and ports agree; the parameter values and the
    // wavelength play no part.
    error::Result<circuit::SMatrix> s_matrix(std::span<const double>, units::Wavelength) const override {
        return circuit::SMatrix::zeros(ports_.size());
    }
    circuit::Provenance provenance() const override { return {}; }

private:
    std::vector<circuit::Port> ports_;
    std::vector<circuit::Parameter> params_;
};

ComponentPtr stub(std::vector<std::string> names, std::vector<circuit::Parameter> params = {}) {
    std::vector<circuit::Port> ports;
    // std::nullopt leaves the port without a mode, so a stub built here can't cause a refusal
    // about differing modes.
    for (auto& n : names) ports.push_back({n, std::nullopt});
    return std::make_shared<const Stub>(std::move(ports), std::move(params));
}

ComponentPtr moded(mode::Polarization pol, std::size_t order, double n) {
    // Both ports get the same mode, so o1 and o2 are interchangeable in the mode checks.
    // Polarization and order decide whether two ports match; n is varied to show that it doesn't.
    circuit::PortMode m{pol, order, n, std::nullopt, wl(1.55)};
    return std::make_shared<const Stub>(std::vector<circuit::Port>{{"o1", m}, {"o2", m}},
                                        std::vector<circuit::Parameter>{});
}

// Three two-port guides a, b, c.
Netlist three() {
    Netlist n;
    // The order matters: the tests read instances()[0] as a. The six ports a.o1 to c.o2 all start
    // out free.
    for (const char* name : {"a", "b", "c"}) ok(n.add(name, wg()));
    return n;
}

// Some cases break two rules at once and so pin down which check comes first. Connecting z.o1 to
// itself reports the missing instance, not the self-connection. With "in" already taken, exposing
// "bad" under it reports the malformed port, while exposing z.o1 reports the duplicate name before
// the unknown instance.
TEST(Netlist, EditMessagesInCheckOrder) {
    // The last three numbers are the default and the two ends of the range. A default of 0 on the
    // lower end is valid, so using this parameter twice breaks only the rule on duplicate names.
    const circuit::Parameter good{"x", "", 0, 0, 1};
    struct Case {
        std::string label;
        // Returns the result of the edit under test. Steps that prepare for it go through ok(), so
        // a failure there isn't mistaken for the expected refusal.
        std::function<error::Result<void>(Netlist&)> edit;
        std::string message;
    };
    // A port is split at its first dot: "a.o1.x" means port o1.x of instance a, so the message is
    // about an unknown port and not about the form. An empty part on either side of the dot is an
    // error of form.
    const std::vector<Case> cases = {
        {"dotted name", [](Netlist& n) { return n.add("a.b", wg()); },
         "invalid netlist: \"a.b\": a name must be non-empty, without dots or whitespace"},
        {"space", [](Netlist& n) { return n.add("a b", wg()); },
         "invalid netlist: \"a b\": a name must be non-empty, without dots or whitespace"},
        {"no-break space", [](Netlist& n) { return n.add("a\u00a0b", wg()); },
         "invalid netlist: \"a\u00a0b\": a name must be non-empty, without dots or whitespace"},
        {"empty", [](Netlist& n) { return n.add("", wg()); },
         "invalid netlist: \"\": a name must be non-empty, without dots or whitespace"},
        {"duplicate", [](Netlist& n) { return n.add("a", wg()); }, "invalid netlist: two instances named a"},
        {"port with dot", [](Netlist& n) { return n.add("d", stub({"o.1"})); },
         "invalid netlist: d's component: port \"o.1\": a name must be non-empty, without dots or whitespace"},
        {"two ports", [](Netlist& n) { return n.add("d", stub({"p", "p"})); },
         "invalid netlist: d's component: two ports named p"},
        {"parameter space", [&](Netlist& n) { return n.add("d", stub({"p"}, {{"x y", "", 0, 0, 1}})); },
         "invalid netlist: d's component: a parameter's name must be non-empty, without whitespace: \"x y\""},
        {"two parameters", [&](Netlist& n) { return n.add("d", stub({"p"}, {good, good})); },
         "invalid netlist: d's component: two parameters named x"},
        {"default outside", [](Netlist& n) { return n.add("d", stub({"p"}, {{"x", "", 2, 0, 1}})); },
         "invalid netlist: d's component: x's default 2 isn't within its range, 0 to 1"},
        {"set unknown instance", [](Netlist& n) { return n.set("z", "length", 1); },
         "invalid netlist: no instance named z"},
        {"set unknown parameter", [](Netlist& n) { return n.set("a", "width", 1); },
         "invalid netlist: a has no parameter width; its parameters are length, loss"},
        {"set above", [](Netlist& n) { return n.set("a", "length", 100000.5); },
         "invalid netlist: a.length must be from 0 to 100000, got 100000.5"},
        {"set NaN", [](Netlist& n) { return n.set("a", "length", std::nan("")); },
         "invalid netlist: a.length must be from 0 to 100000, got NaN"},
        {"set inf", [](Netlist& n) { return n.set("a", "loss", std::numeric_limits<double>::infinity()); },
         "invalid netlist: a.loss must be from 0 to 1000, got inf"},
        {"no dot", [](Netlist& n) { return n.connect("ao1", "b.o1"); },
         "invalid netlist: \"ao1\": a port is written instance.port"},
        {"leading dot", [](Netlist& n) { return n.connect("a.o1", ".o1"); },
         "invalid netlist: \".o1\": a port is written instance.port"},
        {"trailing dot", [](Netlist& n) { return n.connect("a.", "b.o1"); },
         "invalid netlist: \"a.\": a port is written instance.port"},
        {"missing instance before self", [](Netlist& n) { return n.connect("z.o1", "z.o1"); },
         "invalid netlist: no instance named z"},
        {"unknown port", [](Netlist& n) { return n.connect("a.o1", "b.o9"); },
         "invalid netlist: b has no port o9; its ports are o1, o2"},
        {"two dots", [](Netlist& n) { return n.connect("a.o1.x", "b.o1"); },
         "invalid netlist: a has no port o1.x; its ports are o1, o2"},
        {"self", [](Netlist& n) { return n.connect("a.o1", "a.o1"); }, "invalid netlist: a.o1 is connected to itself"},
        {"used, first end", [](Netlist& n) { ok(n.connect("a.o1", "b.o1")); return n.connect("a.o1", "c.o1"); },
         "invalid netlist: a.o1 is used twice: it is already connected to b.o1"},
        {"used, second end", [](Netlist& n) { ok(n.connect("a.o1", "b.o1")); return n.connect("c.o1", "b.o1"); },
         "invalid netlist: b.o1 is used twice: it is already connected to a.o1"},
        {"used, exposed", [](Netlist& n) { ok(n.expose("in", "a.o1")); return n.connect("a.o1", "b.o1"); },
         "invalid netlist: a.o1 is used twice: it is already exposed as in"},
        {"expose bad name", [](Netlist& n) { return n.expose("i n", "a.o1"); },
         "invalid netlist: \"i n\": a name must be non-empty, without dots or whitespace"},
        {"expose parse before duplicate", [](Netlist& n) { ok(n.expose("in", "a.o1")); return n.expose("in", "bad"); },
         "invalid netlist: \"bad\": a port is written instance.port"},
        {"expose duplicate before resolve",
         [](Netlist& n) { ok(n.expose("in", "a.o1")); return n.expose("in", "z.o1"); },
         "invalid netlist: two external ports named in"},
        {"expose unknown", [](Netlist& n) { return n.expose("in", "z.o1"); }, "invalid netlist: no instance named z"},
        {"expose used", [](Netlist& n) { ok(n.connect("a.o1", "b.o1")); return n.expose("in", "b.o1"); },
         "invalid netlist: b.o1 is used twice: it is already connected to a.o1"},
        {"modes", [](Netlist& n) {
             // Order and index are equal on both sides, so the polarization alone causes the
             // refusal.
             ok(n.add("te", moded(mode::Polarization::Te, 0, 2.4)));
             ok(n.add("tm", moded(mode::Polarization::Tm, 0, 2.4)));
             return n.connect("te.o1", "tm.o1");
         },
         "invalid netlist: te.o1 and tm.o1 carry different modes"},
        {"orders", [](Netlist& n) {
             // Here the polarization and the index agree and only the order differs, 0 against 1.
             ok(n.add("t0", moded(mode::Polarization::Te, 0, 2.4)));
             ok(n.add("t1", moded(mode::Polarization::Te, 1, 2.4)));
             return n.connect("t0.o1", "t1.o1");
         },
         "invalid netlist: t0.o1 and t1.o1 carry different modes"},
    };
    for (const auto& c : cases) {
        // Built anew each time, because several cases use up a.o1 or b.o1 before the edit that
        // must fail.
        Netlist n = three();
        auto r = c.edit(n);
        // An assertion, since error() is read next and needs a failed result. An edit that is
        // wrongly accepted therefore ends the whole test, while a wrong message lets the remaining
        // cases run.
        ASSERT_FALSE(r.has_value()) << c.label;
        EXPECT_TRUE(r.error().is<error::Netlist>()) << c.label;
        EXPECT_EQ(r.error().to_text(), c.message) << c.label;
    }
}

TEST(Netlist, FailedEditsChangeNothingAndGoodEditsApply) {
    Netlist n = three();
    // Both ends of the range are allowed. The second call leaves length at 0, which the check of
    // values reads back.
    ok(n.set("a", "length", 100000));
    ok(n.set("a", "length", 0));
    // The refused component is a coupler, not a guide, so the checks that follow would notice a
    // replaced component as well as an added instance.
    EXPECT_FALSE(n.add("a", cp()).has_value());
    EXPECT_EQ(n.instances().size(), 3u);
    EXPECT_EQ(n.instances()[0].values, (std::vector<double>{0, 0}));
    EXPECT_EQ(n.instances()[0].component->kind(), "waveguide");
    // A parameter name with a dot is accepted.
    ok(n.add("d", stub({"p"}, {{"x.y", "", 0, 0, 1}})));
    // Same mode family with different indexes connects; a port without a mode connects to any.
    ok(n.add("t0", moded(mode::Polarization::Te, 0, 2.4)));
    // The index is 2.9 against 2.4 on t0, yet the connection below must succeed.
    ok(n.add("t1", moded(mode::Polarization::Te, 0, 2.9)));
    ok(n.connect("t0.o1", "t1.o1"));
    ok(n.connect("t0.o2", "a.o1"));
    EXPECT_EQ(n.connections().size(), 2u);
    // A refused connection or exposure marks neither its ports nor its name as used.
    EXPECT_FALSE(n.connect("b.o1", "t0.o1").has_value());
    // t1.o1 is already taken by t0.o1, so the name "out" must stay free. It is used for b.o2 just
    // below, as b.o1 is used again after its own refused connection.
    EXPECT_FALSE(n.expose("out", "t1.o1").has_value());
    ok(n.connect("c.o1", "b.o1"));
    ok(n.expose("out", "b.o2"));
    // The three are t0.o1 to t1.o1, t0.o2 to a.o1, and c.o1 to b.o1; the refused attempts add
    // nothing.
    EXPECT_EQ(n.connections().size(), 3u);
    EXPECT_EQ(n.external().size(), 1u);
    // A copy keeps the used ports: the same edits are refused on it.
    Netlist copy = n;
    // a.o2 is still free, so the refusal can come only from b.o2, whose exposure was made before
    // the copy.
    EXPECT_EQ(copy.connect("a.o2", "b.o2").error().to_text(),
              "invalid netlist: b.o2 is used twice: it is already exposed as out");
    // c.o2 is free too, which leaves the repeated name as the only conflict.
    EXPECT_EQ(copy.expose("out", "c.o2").error().to_text(), "invalid netlist: two external ports named out");

    Netlist single;
    ok(single.add("w", wg()));
    ok(single.expose("in", "w.o1"));
    // A loose port doesn't make an edit fail; it is reported only when problems() is asked. Here
    // w.o1 is exposed and w.o2 is left over, which gives one entry.
    const auto problems = single.problems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].to_text(), "w.o2 is neither connected nor exposed");
    // Without instances there are no loose ports, so an empty netlist has no problems.
    EXPECT_TRUE(Netlist().problems().empty());
}

}  // namespace
