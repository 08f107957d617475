// src/circuit/netlist/netlist.cpp — editing a circuit's description and checking it whole.
#include "circuit/netlist/netlist.hpp"

#include <cmath>
#include <unordered_set>

#include "circuit/components/closed_form.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace circuit::netlist {

namespace {

// Edits a circuit's description while keeping a record of how each port is used, so that asking
// whether a port is free needs no search. Names and "instance.port" texts are turned into index
// pairs, and add, set, connect and expose write only after their checks have passed. The slots in
// used_, found through port_starts_, hold codes that lead back into connections_ or external_.
// Since add creates a component's slots, an instance must be added before its ports can be
// connected or exposed; problems() then reads the same slots to find ports still unnamed.
error::Error netlist_error(NetlistError e) { return error::Error(error::Netlist{std::move(e)}); }

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Whether the text holds a white-space character; bytes that are not UTF-8
// are taken one at a time and are not white space.
bool has_white_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t len = text::utf8_length(s, i);
        if (len == 0) {
            // A malformed sequence has length 0, so without this step the loop would stay on the
            // same byte forever.
            ++i;
            continue;
        }
        if (is_white_space(text::utf8_scalar(s, i, len))) return true;
        i += len;
    }
    return false;
}

}  // namespace

// The dot is barred because parse_port splits at the first one: an instance "a.b" with port "c"
// would be written "a.b.c" and read back as instance "a", port "b.c".
error::Result<void> check_name(std::string_view name) {
    if (name.empty() || name.find('.') != std::string_view::npos || has_white_space(name))
        return error::fail(netlist_error(
            InvalidName{std::string(name), "a name must be non-empty, without dots or whitespace"}));
    return {};
}

error::Result<PortRef> parse_port(std::string_view t) {
    const std::size_t dot = t.find('.');
    // Refuses "wg", ".in" and "wg." alike. Later dots stay in the port half, where resolve finds
    // no match because add admits no port name with a dot.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == t.size())
        return error::fail(netlist_error(InvalidName{std::string(t), "a port is written instance.port"}));
    return PortRef{std::string(t.substr(0, dot)), std::string(t.substr(dot + 1))};
}

std::string Instance::debug() const {
    std::string v = "[";
    for (std::size_t i = 0; i < values.size(); ++i) v += (i ? ", " : "") + text::debug_num(values[i]);
    return "Instance { name: " + text::quoted(name) + ", component: " + (component ? component->debug() : "None") +
           ", values: " + v + "] }";
}

error::Result<void> Netlist::add(std::string_view name, ComponentPtr component) {
    TAV_TRY_VOID(check_name(name));
    if (by_name_.contains(std::string(name)))
        return error::fail(netlist_error(DuplicateInstance{std::string(name)}));
    const std::string inst(name);
    const auto bad = [&](std::string reason) {
        return error::fail(netlist_error(InvalidComponent{inst, std::move(reason)}));
    };
    const auto ports = component->ports();
    for (std::size_t i = 0; i < ports.size(); ++i) {
        // check_name fails only through netlist_error, so its error can be read as error::Netlist
        // and nested in the reason given here.
        if (auto c = check_name(ports[i].name); !c)
            return bad(text::fmt("port {}", c.error().as<error::Netlist>()->error));
        // resolve returns the first port whose name matches, so a second port of the same name
        // could never be reached.
        for (std::size_t j = 0; j < i; ++j)
            if (ports[j].name == ports[i].name) return bad(text::fmt("two ports named {}", ports[i].name));
    }
    const auto params = component->parameters();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const Parameter& p = params[i];
        // Unlike port names, parameter names may hold dots: set compares them whole and never
        // splits them.
        if (p.name.empty() || has_white_space(p.name))
            return bad("a parameter's name must be non-empty, without whitespace: \"" + p.name + "\"");
        for (std::size_t j = 0; j < i; ++j)
            if (params[j].name == p.name) return bad(text::fmt("two parameters named {}", p.name));
        // Written as a negated conjunction so that a NaN bound fails too; an infinite bound leaves
        // its side open, but the default itself must be finite.
        if (!(std::isfinite(p.default_value) && p.default_value >= p.min && p.default_value <= p.max))
            return bad(text::fmt("{}'s default {} isn't within its range, {} to {}", p.name, p.default_value, p.min,
                                 p.max));
    }
    std::vector<double> values = component->defaults();
    // set finds a parameter's position and writes values at that same position, so the two lists
    // must have equal length.
    TAV_ASSERT(values.size() == params.size(), "a component gives one default per parameter");
    // Both sizes are read before anything grows: instances_.size() is the new instance's index and
    // used_.size() the start of its slots. A two-port component followed by a three-port one gives
    // starts 0 and 2, with used_ ending at 5 slots.
    by_name_.emplace(inst, instances_.size());
    port_starts_.push_back(used_.size());
    used_.resize(used_.size() + ports.size(), nowhere);
    instances_.push_back(Instance{inst, std::move(component), std::move(values)});
    return {};
}

// used_ is not reserved, since its length is the sum of the components' port counts, which neither
// argument tells.
void Netlist::reserve(std::size_t instances, std::size_t connections) {
    instances_.reserve(instances);
    by_name_.reserve(instances);
    port_starts_.reserve(instances);
    connections_.reserve(connections);
    resolved_connections_.reserve(connections);
}

error::Result<void> Netlist::set(std::string_view instance, std::string_view parameter, double value) {
    TAV_TRY(k, index(instance));
    return set(*k, parameter, value);
}

// An index out of range trips the assertion instead of returning an error, so callers pass one
// obtained from index(). The limits are inclusive, and a refused value leaves the old one in
// place.
error::Result<void> Netlist::set(std::size_t k, std::string_view parameter, double value) {
    TAV_ASSERT(k < instances_.size(), "instance out of range");
    Instance& inst = instances_[k];
    const auto params = inst.component->parameters();
    for (std::size_t i = 0; i < params.size(); ++i) {
        if (params[i].name != parameter) continue;
        const Parameter& p = params[i];
        if (!(std::isfinite(value) && value >= p.min && value <= p.max))
            return error::fail(
                netlist_error(ValueOutOfRange{inst.name, std::string(parameter), value, p.min, p.max}));
        inst.values[i] = value;
        return {};
    }
    // Reached only when no name matched, so the list of valid names is built just for the error.
    std::vector<std::string> names;
    names.reserve(params.size());
    for (const Parameter& p : params) names.push_back(p.name);
    return error::fail(netlist_error(UnknownParameter{inst.name, std::string(parameter), std::move(names)}));
}

error::Result<void> Netlist::connect(std::string_view a_text, std::string_view b_text) {
    TAV_TRY(a, parse_port(a_text));
    TAV_TRY(b, parse_port(b_text));
    TAV_TRY(ra, resolve(*a));
    TAV_TRY(rb, resolve(*b));
    // Both mentions of a free port would pass the unused checks below, and the second code would
    // then overwrite the first in the same slot.
    if (*a == *b) return error::fail(netlist_error(SelfConnection{*a}));
    TAV_TRY_VOID(unused(*a, *ra));
    TAV_TRY_VOID(unused(*b, *rb));
    const Port& pa = port_of(ra->first, ra->second);
    const Port& pb = port_of(rb->first, rb->second);
    // Modes are compared only when both ports state one, and only by polarization and order;
    // differing effective indices don't prevent a connection.
    if (pa.mode && pb.mode &&
        (pa.mode->polarization != pb.mode->polarization || pa.mode->order != pb.mode->order))
        return error::fail(netlist_error(ModeMismatch{*a, *b}));
    // The codes use the size before the new entry is appended, which is that entry's index:
    // connection 3 marks its ends 6 and 7. Appending first would make them point one past it.
    used_[port_starts_[ra->first] + ra->second] = 2 * connections_.size();
    used_[port_starts_[rb->first] + rb->second] = 2 * connections_.size() + 1;
    connections_.emplace_back(std::move(*a), std::move(*b));
    // Appended together with connections_, so index i means the same connection in both lists.
    resolved_connections_.emplace_back(*ra, *rb);
    return {};
}

error::Result<void> Netlist::expose(std::string_view name, std::string_view port) {
    TAV_TRY_VOID(check_name(name));
    TAV_TRY(r, parse_port(port));
    if (external_names_.contains(std::string(name)))
        return error::fail(netlist_error(DuplicateExternal{std::string(name)}));
    TAV_TRY(res, resolve(*r));
    TAV_TRY_VOID(unused(*r, *res));
    external_names_.emplace(name);
    // As in connect, the size is read before the append: the third exposed port gets external_tag
    // + 2. The tag keeps these codes apart from the much smaller connection codes.
    used_[port_starts_[res->first] + res->second] = external_tag + external_.size();
    external_.emplace_back(std::string(name), std::move(*r));
    resolved_external_.push_back(*res);
    return {};
}

// Instances are only ever appended, so an index returned here stays valid through later edits.
error::Result<std::size_t> Netlist::index(std::string_view name) const {
    const auto it = by_name_.find(std::string(name));
    if (it == by_name_.end()) return error::fail(netlist_error(UnknownInstance{std::string(name)}));
    return it->second;
}

error::Result<std::pair<std::size_t, std::size_t>> Netlist::resolve(const PortRef& ref) const {
    TAV_TRY(k, index(ref.instance));
    const auto ports = instances_[*k].component->ports();
    for (std::size_t q = 0; q < ports.size(); ++q)
        if (ports[q].name == ref.port) return std::make_pair(*k, q);
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (const Port& p : ports) names.push_back(p.name);
    return error::fail(netlist_error(UnknownPort{ref, std::move(names)}));
}

const Port& Netlist::port_of(std::size_t instance, std::size_t port) const {
    TAV_ASSERT(instance < instances_.size(), "instance out of range");
    const auto ports = instances_[instance].component->ports();
    TAV_ASSERT(port < ports.size(), "port out of range");
    return ports[port];
}

// A reference that doesn't resolve counts as unused. connect and expose resolve their ports first,
// so they report an unknown one themselves and call the overload below.
error::Result<void> Netlist::unused(const PortRef& ref) const {
    auto r = resolve(ref);
    if (!r) return {};
    return unused(ref, *r);
}

error::Result<void> Netlist::unused(const PortRef& ref, Resolved where) const {
    // A port is named at most once, so the entry found is the only match.
    const std::size_t at = used_[port_starts_[where.first] + where.second];
    // Must come before the external_tag test: nowhere is the largest std::size_t, so it would pass
    // that test and index far outside external_.
    if (at == nowhere) return {};
    if (at >= external_tag)
        return error::fail(netlist_error(PortUsedTwice{ref, "exposed as " + external_[at - external_tag].first}));
    // Halving gives the connection and the parity gives the end, and the message names the
    // opposite end: 7 is the second end of connection 3, so its first end is printed.
    const auto& [a, b] = connections_[at / 2];
    return error::fail(netlist_error(PortUsedTwice{ref, "connected to " + (at % 2 ? a : b).to_text()}));
}

std::vector<NetlistError> Netlist::problems() const {
    std::vector<NetlistError> out;
    for (std::size_t k = 0; k < instances_.size(); ++k) {
        const auto ports = instances_[k].component->ports();
        // Slots were laid out by add in this same port order, so start plus q is the slot of port
        // q.
        for (std::size_t q = 0; q < ports.size(); ++q)
            if (used_[port_starts_[k] + q] == nowhere) out.emplace_back(Dangling{PortRef{instances_[k].name, ports[q].name}});
    }
    return out;
}

std::string Netlist::debug() const {
    std::string out = "Netlist { instances: [";
    for (std::size_t i = 0; i < instances_.size(); ++i) out += (i ? ", " : "") + instances_[i].debug();
    out += "], by_name: {";
    bool first = true;
    // Walks instances_ instead of the map, whose iteration order is unspecified, so equal netlists
    // print the same text.
    for (const Instance& inst : instances_) {
        out += (first ? "" : ", ") + text::quoted(inst.name) + ": " + std::to_string(by_name_.at(inst.name));
        first = false;
    }
    out += "}, connections: [";
    for (std::size_t i = 0; i < connections_.size(); ++i)
        out += (i ? ", " : "") + std::string("(") + connections_[i].first.debug() + ", " +
               connections_[i].second.debug() + ")";
    out += "], external: [";
    for (std::size_t i = 0; i < external_.size(); ++i)
        out += (i ? ", " : "") + std::string("(") + text::quoted(external_[i].first) + ", " +
               external_[i].second.debug() + ")";
    return out + "] }";
}

}  // namespace circuit::netlist
