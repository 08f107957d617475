// src/facade/circuit_kinds.hpp — the component kinds a circuit description
// may name (private to the facade).
//
// One table holds every kind: its name (matched exactly, letter case
// included), its builder, the builder settings it reads in reading order,
// and the ports of the component it builds. Its order is the order in which
// messages list the kinds. Adding a kind is one row and its builder.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/component.hpp"
#include "error/error.hpp"
#include "facade/circuit.hpp"

namespace facade::circuit {

struct Kind {
    std::string_view name;
    // The component of an instance of this kind; reads and removes its
    // builder settings from the instance's settings, naming each by the
    // row (`Settings::next_key`).
    error::Result<::circuit::ComponentPtr> (*build)(Settings& settings);
    std::vector<std::string_view> settings;
    // Empty when the instance's settings or files give them; the builder of
    // a component with fixed names takes them from here.
    std::vector<std::string_view> ports;
    // Whether the component depends on a file besides the description.
    bool reads_files = false;
};

// Every kind, in the order of the messages.
std::span<const Kind> kinds();
// The kind of this name, or null.
const Kind* find_kind(std::string_view name);
// The kinds' names joined by ", ".
std::string kind_list();

}  // namespace facade::circuit
