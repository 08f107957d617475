// src/circuit/component.hpp — the one interface of a circuit element, the
// constant-matrix component and what every implementor shares.
//
// Components are immutable once built, shared through `std::shared_ptr` and
// called from several threads at once.
#pragma once

#include <cstdint>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "circuit/smatrix.hpp"
#include "error/error.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "units/units.hpp"

namespace circuit {

// Long circuit computations count their work in units of about one complex
// multiply-add, on a `halt::LocalMeter` of each thread, and ask their stop
// once per this many units: the time between two questions is bounded by
// work, never by the clock, and does not depend on the circuit's size.
inline constexpr std::size_t units_per_question = std::size_t{1} << 16;

class Component {
public:
    virtual ~Component() = default;

    // Diagnostic text form: the record's fields by name.
    virtual std::string debug() const = 0;
    // The component's kind, for example "waveguide".
    virtual std::string_view kind() const = 0;
    // The ports in index order: index i is row and column i of every S-matrix.
    virtual std::span<const Port> ports() const = 0;
    // The parameters in index order: index k is values[k].
    virtual std::span<const Parameter> parameters() const = 0;
    // The S-matrix for the parameter values at a vacuum wavelength.
    virtual error::Result<SMatrix> s_matrix(std::span<const double> values, units::Wavelength wavelength) const = 0;
    // Whether `s_matrix_into` is the component's own allocation-free form.
    virtual bool fills_in_place() const { return false; }
    // The same S-matrix as `s_matrix`, written into `out` (n·n values,
    // row-major, n the number of ports). Components that answer
    // `fills_in_place` with true implement it without allocating, for the
    // per-wavelength loops of compiled circuits; the provided form copies the
    // result of `s_matrix` and refuses a result of another size.
    virtual error::Result<void> s_matrix_into(std::span<const double> values, units::Wavelength wavelength,
                                              std::span<Complex> out) const;
    // The S-matrices at up to 32 wavelengths with the same values, in lanes:
    // value v of the row-major matrix at wavelength w is re[v·stride + w] +
    // i·im[v·stride + w]. Each lane holds exactly the values of
    // `s_matrix_into` at its wavelength. Returns the wavelengths (bit w for
    // wavelength w) whose matrix could not be made; their lanes hold zeros.
    // The provided form calls `s_matrix_into` at every wavelength;
    // closed-form components evaluate a block at once.
    virtual std::uint32_t s_matrix_lanes(std::span<const double> values,
                                         std::span<const units::Wavelength> wavelengths, std::size_t stride,
                                         double* re, double* im) const;
    // Whether the S-matrix depends on the parameter values alone, never on
    // the wavelength: a block of wavelengths then holds one matrix in every
    // lane, and a compiled circuit evaluates it once per run of blocks.
    virtual bool ignores_wavelength() const { return false; }
    // The values (row-major indices) that `s_matrix_lanes` leaves exactly
    // zero in every lane whatever the parameter values and wavelengths: a
    // compiled circuit then need not look at them lane by lane.
    virtual std::span<const std::uint32_t> zero_in_every_lane() const { return {}; }
    // The S-matrices at several wavelengths with the same values, written
    // side by side into `out`: n·n values per wavelength (n the number of
    // ports), row-major, wavelength k's from out[k·n·n] on. Returns the
    // error of the first failing wavelength (whose values are then
    // unspecified). The provided form calls `s_matrix` at every wavelength;
    // a compiled circuit solves several wavelengths at once. `meter` counts
    // the work and asks the stop; once it says so, the call ends stopped
    // with `out` partly filled. `bypass_caches`: `out` is much larger than
    // the caches, so its stores may go past them.
    virtual halt::Outcome<void> s_matrices(std::span<const double> values,
                                           std::span<const units::Wavelength> wavelengths, std::span<Complex> out,
                                           halt::LocalMeter& meter, bool bypass_caches = false) const;
    // How many wavelengths one task of a parallel spectrum takes: small
    // components take many, so that a task is worth its scheduling.
    virtual std::size_t wavelengths_per_task() const { return 64; }
    // The memory one such task holds while it runs, in bytes, besides the
    // matrices it returns.
    virtual std::size_t task_bytes() const { return 0; }
    // Fidelity, source text, error and validity band.
    virtual Provenance provenance() const = 0;
    // Whether S equals its transpose for every parameter value and wavelength.
    virtual bool reciprocal() const { return true; }
    // dS/dp_k for every parameter k in parameter order, or absent when the
    // component gives no derivatives for these values (the caller then
    // differentiates numerically).
    virtual error::Result<std::optional<std::vector<SMatrix>>> derivatives(std::span<const double> values,
                                                                           units::Wavelength wavelength) const {
        (void)values;
        (void)wavelength;
        return std::optional<std::vector<SMatrix>>{};
    }
    // One default value per parameter, in parameter order.
    virtual std::vector<double> defaults() const;
};

using ComponentPtr = std::shared_ptr<const Component>;

// A component's refusal inside a circuit, naming the instance it came from:
// " (instance \"name\")" added to the reason of an invalid value, a file
// error or a parse error; other errors as they are.
error::Error in_instance(error::Error e, std::string_view name);

// One port per name, in order, without modes.
std::vector<Port> ports(std::span<const std::string> names);
std::vector<Port> ports(std::initializer_list<std::string_view> names);

// A constant S-matrix with named ports and no parameters.
class Fixed final : public Component {
public:
    static error::Result<Fixed> make(std::string kind, std::span<const std::string> names, SMatrix s);

    std::string debug() const override;
    std::string_view kind() const override { return kind_; }
    std::span<const Port> ports() const override { return ports_; }
    std::span<const Parameter> parameters() const override { return {}; }
    error::Result<SMatrix> s_matrix(std::span<const double> values, units::Wavelength wavelength) const override;
    // The one matrix in every lane.
    bool ignores_wavelength() const override { return true; }
    std::uint32_t s_matrix_lanes(std::span<const double> values, std::span<const units::Wavelength> wavelengths,
                                 std::size_t stride, double* re, double* im) const override;
    Provenance provenance() const override;
    bool reciprocal() const override;
    std::vector<double> defaults() const override { return {}; }

    const SMatrix& s() const { return s_; }

private:
    Fixed(std::string kind, std::vector<Port> ports, SMatrix s)
        : kind_(std::move(kind)), ports_(std::move(ports)), s_(std::move(s)) {}

    std::string kind_;
    std::vector<Port> ports_;
    SMatrix s_;
};

namespace components {

// The parameter check every closed-form component runs first: one value per
// parameter, each finite and within its inclusive range.
error::Result<void> check(std::string_view kind, std::span<const Parameter> parameters,
                          std::span<const double> values);

// Whether `check` passes, without making its error: for the lane paths,
// which ask it for every block of wavelengths.
inline bool within(std::span<const Parameter> parameters, std::span<const double> values) {
    if (values.size() != parameters.size()) return false;
    for (std::size_t k = 0; k < values.size(); ++k) {
        const double v = values[k];
        if (!(std::isfinite(v) && v >= parameters[k].min && v <= parameters[k].max)) return false;
    }
    return true;
}

// The wavelength validity check of a component that stores its provenance.
error::Result<void> check_validity(std::string_view kind, const Provenance& provenance,
                                   units::Wavelength wavelength);

}  // namespace components

}  // namespace circuit
