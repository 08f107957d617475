// src/error/error.hpp — the one error value of the core.
//
// Every fallible operation that crosses a subsystem returns
// `error::Result<T>` (a `std::expected<T, error::Error>`); nothing in the core
// throws across a subsystem border, prints or logs. The display form
// (`to_text`) is the message the user reads; the Python layer raises an
// exception of `tavrinel.errors` with that message and the variant's fields.
#pragma once

#include <expected>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "error/netlist_error.hpp"
#include "error/try.hpp"  // IWYU pragma: export

namespace error {

// An argument, setting or input value was refused. `what` names the area and
// is always a literal of the program; `reason` says what is wrong.
struct InvalidValue {
    std::string_view what;
    std::string reason;
};
// A material evaluated outside its valid range of vacuum wavelengths (µm).
struct OutsideValidity {
    std::string material;
    double wavelength_um;
    double shortest_um;
    double longest_um;
};
// A file or folder operation failed.
struct Io {
    std::string path;
    std::string reason;
};
// A document or table did not decode.
struct Parse {
    std::string what;
    std::string reason;
};
// A netlist edit was refused or a finished netlist is inconsistent.
struct Netlist {
    circuit::netlist::NetlistError error;
};
// An error of a graphics-processor backend (never produced here).
struct Gpu {
    std::string reason;
};
// Never produced here; kept for the type, its message and the Python mapping.
struct Farm {
    std::string reason;
};

class Error {
public:
    using Kind = std::variant<InvalidValue, OutsideValidity, Io, Parse, Netlist, Gpu, Farm>;

    template <class K>
        requires std::is_constructible_v<Kind, K&&>
    Error(K&& kind) : kind_(std::forward<K>(kind)) {}

    // The common shortcut: `InvalidValue` with a literal area and a reason.
    static Error invalid(std::string_view what, std::string reason) {
        return Error(InvalidValue{what, std::move(reason)});
    }
    static Error io(std::string path, std::string reason) { return Error(Io{std::move(path), std::move(reason)}); }
    static Error parse(std::string what, std::string reason) {
        return Error(Parse{std::move(what), std::move(reason)});
    }

    const Kind& kind() const { return kind_; }
    template <class K>
    const K* as() const { return std::get_if<K>(&kind_); }
    template <class K>
    bool is() const { return std::holds_alternative<K>(kind_); }

    // The message.
    std::string to_text() const;
    // The debug form: the variant's name and its fields (assertion reports).
    std::string debug() const;

private:
    Kind kind_;
};

template <class T>
using Result = std::expected<T, Error>;

// `return error::fail(e);` from a function returning `Result<T>`.
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> invalid(std::string_view what, std::string reason) {
    return fail(Error::invalid(what, std::move(reason)));
}

// Thrown when an internal invariant that no input should break fails. It is
// never part of a normal flow: the Python module turns it into an exception
// at the function's boundary instead of letting the process abort.
struct InvariantFailure : std::logic_error {
    using std::logic_error::logic_error;
};

// An internal invariant failed: throws `InvariantFailure` with the message
// and the place.
[[noreturn]] void invariant_failed(std::string_view message, const char* file, int line);

}  // namespace error

// Asserts an internal invariant (kept in release builds); a failure throws
// `error::InvariantFailure`.
#define TAV_ASSERT(cond, message)                                                   \
    do {                                                                            \
        if (!(cond)) [[unlikely]] ::error::invariant_failed((message), __FILE__, __LINE__); \
    } while (0)
