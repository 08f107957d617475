// src/circuit/netlist/netlist.hpp — the editable description of a circuit:
// named component instances with their parameter values, connections between
// instance ports and external ports.
//
// Every edit checks everything before it changes anything: it either applies
// whole or returns its first error (as `error::Error` holding a
// `NetlistError`) and leaves the netlist as it was.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "circuit/component.hpp"
#include "error/error.hpp"

namespace circuit::solve {
class Circuit;
}

namespace circuit::netlist {

// Non-empty, no "." and no white space (Unicode White_Space).
error::Result<void> check_name(std::string_view name);

// "instance.port" split at its first dot, both halves non-empty.
error::Result<PortRef> parse_port(std::string_view text);

struct PortRefHash {
    std::size_t operator()(const PortRef& r) const {
        const std::size_t a = std::hash<std::string>{}(r.instance);
        return a ^ (std::hash<std::string>{}(r.port) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

struct Instance {
    std::string name;
    ComponentPtr component;
    std::vector<double> values;  // one per component parameter

    std::string debug() const;
};

class Netlist {
public:
    error::Result<void> add(std::string_view name, ComponentPtr component);
    // Room for `instances` instances and `connections` connections in all
    // (a hint: nothing else changes).
    void reserve(std::size_t instances, std::size_t connections);
    error::Result<void> set(std::string_view instance, std::string_view parameter, double value);
    // The same for the instance at `index` (which must exist).
    error::Result<void> set(std::size_t index, std::string_view parameter, double value);
    error::Result<void> connect(std::string_view a, std::string_view b);
    error::Result<void> expose(std::string_view name, std::string_view port);

    error::Result<std::size_t> index(std::string_view name) const;
    // (instance index, port index)
    error::Result<std::pair<std::size_t, std::size_t>> resolve(const PortRef& ref) const;
    const Port& port_of(std::size_t instance, std::size_t port) const;
    error::Result<void> unused(const PortRef& ref) const;
    // The ports neither connected nor exposed, instances in order, ports in
    // order, as `Dangling` errors.
    std::vector<NetlistError> problems() const;

    // The circuit of this netlist (defined with the solver).
    error::Result<solve::Circuit> compile() const;

    const std::vector<Instance>& instances() const { return instances_; }
    const std::vector<std::pair<PortRef, PortRef>>& connections() const { return connections_; }
    const std::vector<std::pair<std::string, PortRef>>& external() const { return external_; }
    // The same ports resolved to (instance index, port index), in order.
    using Resolved = std::pair<std::size_t, std::size_t>;
    const std::vector<std::pair<Resolved, Resolved>>& resolved_connections() const { return resolved_connections_; }
    const std::vector<Resolved>& resolved_external() const { return resolved_external_; }

    std::string debug() const;

private:
    std::vector<Instance> instances_;
    std::unordered_map<std::string, std::size_t> by_name_;
    std::vector<std::pair<PortRef, PortRef>> connections_;
    std::vector<std::pair<std::string, PortRef>> external_;
    std::vector<std::pair<Resolved, Resolved>> resolved_connections_;
    std::vector<Resolved> resolved_external_;
    // Where every port is named, by instance and port index (instance k's
    // ports from port_starts_[k] on): connection i's first or second end
    // (2i or 2i + 1), external entry j (external_tag + j), or nowhere; and
    // the external names. Each edit checks them in constant time.
    static constexpr std::size_t external_tag = std::size_t{1} << 62;
    static constexpr std::size_t nowhere = ~std::size_t{0};
    std::vector<std::size_t> port_starts_;
    std::vector<std::size_t> used_;
    std::unordered_set<std::string> external_names_;
    error::Result<void> unused(const PortRef& ref, Resolved at) const;
};

}  // namespace circuit::netlist
