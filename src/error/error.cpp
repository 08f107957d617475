// src/error/error.cpp — display and debug forms of the error value.
#include "error/error.hpp"


#include "text/text.hpp"

namespace error {

std::string Error::to_text() const {
    using text::fmt;
    // There is one overload for each kind and no catch-all, so a kind added to the variant doesn't
    // compile until it has a message here and a form in `debug`. The area and reason of an
    // `InvalidValue` join as in "invalid eigenproblem: the Rayleigh quotient isn't finite".
    struct V {
        std::string operator()(const InvalidValue& e) const { return fmt("invalid {}: {}", e.what, e.reason); }
        std::string operator()(const OutsideValidity& e) const {
            // The placeholders take the range first and the refused wavelength last, unlike the
            // struct's field order.
            return fmt("{} is only valid from {} to {} um, not at {} um", e.material, e.shortest_um, e.longest_um,
                       e.wavelength_um);
        }
        std::string operator()(const Io& e) const { return fmt("{}: {}", e.path, e.reason); }
        std::string operator()(const Parse& e) const { return fmt("can't read {}: {}", e.what, e.reason); }
        std::string operator()(const Netlist& e) const { return fmt("invalid netlist: {}", e.error); }
        std::string operator()(const Gpu& e) const { return fmt("GPU: {}", e.reason); }
        std::string operator()(const Farm& e) const { return fmt("farm: {}", e.reason); }
    };
    return std::visit(V{}, kind_);
}

std::string Error::debug() const {
    using text::debug_num;
    
    // Text fields go through `quoted` and numbers through `debug_num`; the field names are written
    // by hand, so renaming a struct's field doesn't change them here.
    struct V {
        std::string operator()(const InvalidValue& e) const {
            return "InvalidValue { what: " + text::quoted(e.what) + ", reason: " + text::quoted(e.reason) + " }";
        }
        std::string operator()(const OutsideValidity& e) const {
            return "OutsideValidity { material: " + text::quoted(e.material) + ", wavelength_um: " +
                   debug_num(e.wavelength_um) + ", shortest_um: " + debug_num(e.shortest_um) +
                   ", longest_um: " + debug_num(e.longest_um) + " }";
        }
        std::string operator()(const Io& e) const {
            return "Io { path: " + text::quoted(e.path) + ", reason: " + text::quoted(e.reason) + " }";
        }
        std::string operator()(const Parse& e) const {
            return "Parse { what: " + text::quoted(e.what) + ", reason: " + text::quoted(e.reason) + " }";
        }
        // The inner error writes its own debug form, so the kinds nest as in
        // Netlist(Dangling(PortRef { … })).
        std::string operator()(const Netlist& e) const { return "Netlist(" + e.error.debug() + ")"; }
        std::string operator()(const Gpu& e) const { return "Gpu { reason: " + text::quoted(e.reason) + " }"; }
        std::string operator()(const Farm& e) const { return "Farm { reason: " + text::quoted(e.reason) + " }"; }
    };
    return std::visit(V{}, kind_);
}

void invariant_failed(std::string_view message, const char* file, int line) {
    // The message is copied into the exception, so the view needn't outlive the call. The function
    // is declared [[noreturn]], so it must leave by throwing.
    throw InvariantFailure(std::string(message) + " (" + file + ":" + std::to_string(line) + ")");
}

}  // namespace error
