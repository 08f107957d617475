// src/error/netlist_error.hpp — port references and the kinds of netlist
// errors.
//
// A netlist refuses an edit, or finds a finished netlist inconsistent, with one
// of these kinds; `error::Error` carries it in its netlist variant and prints
// it after "invalid netlist: ". It lives beside the error type, below the
// circuit library, so that the error type depends on nothing above it.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "text/text.hpp"

namespace circuit::netlist {

// "; its ports are a, b, c" (at most `shown` names, then how many more),
// "; its only port is a", or "; it has no ports".
inline std::string offered(std::string_view one, std::string_view many, const std::vector<std::string>& names) {
    // The cap keeps the message readable for an instance with very many names.
    constexpr std::size_t shown = 20;
    // Each result starts with "; ", so that the caller can append it straight to a finished
    // clause. An empty list is reported as the instance having none.
    if (names.empty()) return text::fmt("; it has no {}", many);
    if (names.size() == 1) return text::fmt("; its only {} is {}", one, names[0]);
    std::string out = text::fmt("; its {} are ", many);
    // The loop ends at the cap or at the end of the list, whichever comes first, and the comma
    // goes before each name but the first.
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) out += (i ? ", " : "") + names[i];
    // With 23 names, 20 are listed and " and 3 more" follows; with exactly 20 nothing is added.
    if (names.size() > shown) out += text::fmt(" and {} more", names.size() - shown);
    return out;
}

// One port of one netlist instance; printed "instance.port".
struct PortRef {
    std::string instance;
    std::string port;

    // The names are joined without quotes or escapes, so this is for display; compare ports with
    // ==, which looks at both fields separately.
    std::string to_text() const { return instance + "." + port; }
    std::string debug() const {
        return "PortRef { instance: " + text::quoted(instance) + ", port: " + text::quoted(port) + " }";
    }
    // Two references are equal only when both strings match exactly, including case.
    bool operator==(const PortRef&) const = default;
};

struct InvalidName { std::string name; std::string reason; };
struct InvalidComponent { std::string instance; std::string reason; };
struct DuplicateInstance { std::string name; };
struct UnknownInstance { std::string name; };
// The names the instance does have ride along, so that the message can
// offer them.
struct UnknownPort {
    PortRef port;
    // Fill this whenever the names are known: left empty, the message ends with "it has no ports".
    std::vector<std::string> valid = {};
};
struct UnknownParameter {
    std::string instance;
    std::string parameter;
    // As with ports, an empty list makes the message say that the instance has no parameters.
    std::vector<std::string> valid = {};
};
struct ValueOutOfRange {
    std::string instance;
    std::string parameter;
    // The value comes before its bounds here, while the message prints the bounds first. All three
    // are doubles, so an initializer in the wrong order still compiles.
    double value;
    double min;
    double max;
};
struct SelfConnection { PortRef port; };
// `first` completes the phrase "it is already …" in the message, so it should read as a
// description of the earlier use, such as "connected to b.in".
struct PortUsedTwice { PortRef port; std::string first; };
struct DuplicateExternal { std::string name; };
struct Dangling { PortRef port; };
struct ModeMismatch { PortRef a; PortRef b; };
// One `size` stands for both dimensions of the returned matrix, so this kind describes a square
// matrix whose size differs from the number of ports.
struct SizeMismatch { std::string instance; std::size_t ports; std::size_t size; };

// The thirteen kinds, in declaration order.
class NetlistError {
public:
    using Kind = std::variant<InvalidName, InvalidComponent, DuplicateInstance, UnknownInstance, UnknownPort,
                              UnknownParameter, ValueOutOfRange, SelfConnection, PortUsedTwice, DuplicateExternal,
                              Dangling, ModeMismatch, SizeMismatch>;

    // The constructor is implicit, so a function can return one of the kinds where a
    // `NetlistError` is expected. The constraint limits it to arguments the variant accepts, which
    // leaves copying a `NetlistError` to the ordinary copy constructor.
    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    NetlistError(K&& kind) : kind_(std::forward<K>(kind)) {}

    // The reference points into this object and lasts no longer than it does.
    const Kind& kind() const { return kind_; }
    // Gives null when another kind is held, so test the pointer before use. A type that isn't one
    // of the kinds doesn't compile.
    template <class K>
    const K* as() const { return std::get_if<K>(&kind_); }

    // The display form (the message).
    std::string to_text() const {
        using text::fmt;
        // `std::visit` picks the overload by the kind held. With no generic overload, leaving out
        // a kind is a compile error rather than an empty message.
        struct V {
            std::string operator()(const InvalidName& e) const { return "\"" + e.name + "\": " + e.reason; }
            std::string operator()(const InvalidComponent& e) const {
                return fmt("{}'s component: {}", e.instance, e.reason);
            }
            std::string operator()(const DuplicateInstance& e) const { return fmt("two instances named {}", e.name); }
            std::string operator()(const UnknownInstance& e) const { return fmt("no instance named {}", e.name); }
            std::string operator()(const UnknownPort& e) const {
                // The list of names is added after the formatted part. For instance "laser", port
                // "x" and the one valid name "out" the text is "laser has no port x; its only port
                // is out".
                return fmt("{} has no port {}", e.port.instance, e.port.port) + offered("port", "ports", e.valid);
            }
            std::string operator()(const UnknownParameter& e) const {
                // The singular and the plural are both passed, as `offered` chooses between them
                // by the number of names.
                return fmt("{} has no parameter {}", e.instance, e.parameter) +
                       offered("parameter", "parameters", e.valid);
            }
            std::string operator()(const ValueOutOfRange& e) const {
                // The arguments follow the sentence, not the struct: both bounds, then the value
                // that was refused.
                return fmt("{}.{} must be from {} to {}, got {}", e.instance, e.parameter, e.min, e.max, e.value);
            }
            std::string operator()(const SelfConnection& e) const { return fmt("{} is connected to itself", e.port); }
            std::string operator()(const PortUsedTwice& e) const {
                // With port a.out and `first` set to "connected to b.in" this ends in "it is
                // already connected to b.in".
                return fmt("{} is used twice: it is already {}", e.port, e.first);
            }
            std::string operator()(const DuplicateExternal& e) const {
                return fmt("two external ports named {}", e.name);
            }
            std::string operator()(const Dangling& e) const {
                return fmt("{} is neither connected nor exposed", e.port);
            }
            std::string operator()(const ModeMismatch& e) const {
                return fmt("{} and {} carry different modes", e.a, e.b);
            }
            std::string operator()(const SizeMismatch& e) const {
                return fmt("{} has {} ports but returned a {} x {2} S-matrix", e.instance, e.ports, e.size);
            }
        };
        return std::visit(V{}, kind_);
    }

    // The debug form: the kind's name and its fields.
    std::string debug() const {
        
        using text::debug_num;
        // Kinds with a single field print it in parentheses without its name; most others name
        // their fields in braces. `UnknownPort` mixes the two, with the port unnamed and the list
        // named.
        struct V {
            std::string operator()(const InvalidName& e) const {
                return "InvalidName { name: " + text::quoted(e.name) + ", reason: " + text::quoted(e.reason) + " }";
            }
            std::string operator()(const InvalidComponent& e) const {
                return "InvalidComponent { instance: " + text::quoted(e.instance) + ", reason: " + text::quoted(e.reason) + " }";
            }
            std::string operator()(const DuplicateInstance& e) const {
                return "DuplicateInstance(" + text::quoted(e.name) + ")";
            }
            std::string operator()(const UnknownInstance& e) const { return "UnknownInstance(" + text::quoted(e.name) + ")"; }
            std::string operator()(const UnknownPort& e) const {
                return "UnknownPort(" + e.port.debug() + ", valid: " + names(e.valid) + ")";
            }
            std::string operator()(const UnknownParameter& e) const {
                return "UnknownParameter { instance: " + text::quoted(e.instance) + ", parameter: " + text::quoted(e.parameter) +
                       ", valid: " + names(e.valid) + " }";
            }
            // Unlike `offered`, this writes the whole list with no cap and quotes each name; an
            // empty list gives "[]". It is a static member because a local struct is the only
            // place the overloads around it share.
            static std::string names(const std::vector<std::string>& v) {
                std::string out = "[";
                for (std::size_t i = 0; i < v.size(); ++i) out += (i ? ", " : "") + text::quoted(v[i]);
                return out + "]";
            }
            std::string operator()(const ValueOutOfRange& e) const {
                // The fields are printed in the struct's order, value before bounds, which is not
                // the order of the message.
                return "ValueOutOfRange { instance: " + text::quoted(e.instance) + ", parameter: " + text::quoted(e.parameter) +
                       ", value: " + debug_num(e.value) + ", min: " + debug_num(e.min) +
                       ", max: " + debug_num(e.max) + " }";
            }
            std::string operator()(const SelfConnection& e) const { return "SelfConnection(" + e.port.debug() + ")"; }
            std::string operator()(const PortUsedTwice& e) const {
                return "PortUsedTwice { port: " + e.port.debug() + ", first: " + text::quoted(e.first) + " }";
            }
            std::string operator()(const DuplicateExternal& e) const {
                return "DuplicateExternal(" + text::quoted(e.name) + ")";
            }
            std::string operator()(const Dangling& e) const { return "Dangling(" + e.port.debug() + ")"; }
            std::string operator()(const ModeMismatch& e) const {
                return "ModeMismatch { a: " + e.a.debug() + ", b: " + e.b.debug() + " }";
            }
            std::string operator()(const SizeMismatch& e) const {
                // The two counts are integers and use `std::to_string`; `debug_num` is kept for
                // the doubles of `ValueOutOfRange`.
                return "SizeMismatch { instance: " + text::quoted(e.instance) + ", ports: " + std::to_string(e.ports) +
                       ", size: " + std::to_string(e.size) + " }";
            }
        };
        return std::visit(V{}, kind_);
    }

private:
    // The class declares a constructor of its own and so has no default one: an error is made from
    // a kind or from another error.
    Kind kind_;
};

}  // namespace circuit::netlist
