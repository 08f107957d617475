// src/circuit/component.cpp — what every component shares, and the constant-matrix component.
#include "circuit/component.hpp"

#include <algorithm>
#include <cmath>

#include "text/text.hpp"

namespace circuit {

// Provides the default ways to evaluate a component, the constant-matrix component and the checks
// on parameter values and wavelengths. The single, lane and spectrum forms all lead back to
// `s_matrix` unless a component overrides them: lanes go through `s_matrix_into`, while the
// spectrum form calls `s_matrix` directly. Lane evaluation reports failures as bits, whereas the
// spectrum form returns one error after its loop. The constant component skips all of this and
// hands out its stored matrix.
std::vector<double> Component::defaults() const {
    std::vector<double> out;
    for (const Parameter& p : parameters()) out.push_back(p.default_value);
    return out;
}

// Goes through a temporary matrix, so `out` is written only after both the evaluation and the size
// check succeed.
error::Result<void> Component::s_matrix_into(std::span<const double> values, units::Wavelength wavelength,
                                             std::span<Complex> out) const {
    TAV_TRY(s, s_matrix(values, wavelength));
    if (s->values.size() != out.size())
        return error::invalid("component", text::fmt("a {} returned a {} x {1} S-matrix for {} ports", kind(), s->n,
                                                     ports().size()));
    std::copy(s->values.begin(), s->values.end(), out.begin());
    return {};
}

std::uint32_t Component::s_matrix_lanes(std::span<const double> values, std::span<const units::Wavelength> ws,
                                        std::size_t stride, double* re, double* im) const {
    // The result has one bit per lane, hence 32; a stride below the lane count would make
    // neighbouring matrix values overlap.
    TAV_ASSERT(ws.size() <= 32 && ws.size() <= stride, "at most 32 lanes");
    const std::size_t n = ports().size();
    std::vector<Complex> one(n * n);
    std::uint32_t failed = 0;
    for (std::size_t w = 0; w < ws.size(); ++w) {
        const bool ok = static_cast<bool>(s_matrix_into(values, ws[w], one));
        if (!ok) failed |= std::uint32_t{1} << w;
        // The buffer is reused between wavelengths and may hold old numbers after a failure, so
        // failed lanes get explicit zeros. With n = 2 and stride 8, value (1, 0) is v = 2 and its
        // lane 3 lands in re[19].
        for (std::size_t v = 0; v < n * n; ++v) {
            re[v * stride + w] = ok ? one[v].real() : 0.0;
            im[v * stride + w] = ok ? one[v].imag() : 0.0;
        }
    }
    return failed;
}

// Rebuilds the error with the same kind, so callers that test the kind still get the same answer.
error::Error in_instance(error::Error e, std::string_view name) {
    const std::string where = text::fmt(" (instance {:?})", name);
    if (const auto* v = e.as<error::InvalidValue>()) return error::Error::invalid(v->what, v->reason + where);
    if (const auto* io = e.as<error::Io>()) return error::Error::io(io->path, io->reason + where);
    if (const auto* p = e.as<error::Parse>()) return error::Error::parse(p->what, p->reason + where);
    return e;
}

halt::Outcome<void> Component::s_matrices(std::span<const double> values,
                                          std::span<const units::Wavelength> wavelengths, std::span<Complex> out,
                                          halt::LocalMeter& meter, bool) const {
    const std::size_t nn = ports().size() * ports().size();
    TAV_ASSERT(out.size() == wavelengths.size() * nn, "one matrix per wavelength");
    // Keeps the earliest failure only; the loop carries on through later wavelengths before it is
    // returned.
    std::optional<error::Error> first;
    for (std::size_t k = 0; k < wavelengths.size(); ++k) {
        // Asked before each matrix, so a stop takes effect between wavelengths and wins over an
        // error already recorded.
        if (meter.ask()) return halt::stopped;
        auto s = s_matrix(values, wavelengths[k]);
        if (s && s->values.size() != nn && !first)
            first = error::Error::invalid(
                "spectrum", text::fmt("has {} ports, but an S-matrix of {}", ports().size(), s->n));
        else if (s)
            std::copy(s->values.begin(), s->values.end(), out.begin() + k * nn);
        else if (!first)
            first = std::move(s.error());
    }
    if (first) return error::fail(std::move(*first));
    return {};
}

std::vector<Port> ports(std::span<const std::string> names) {
    std::vector<Port> out;
    out.reserve(names.size());
    for (const std::string& n : names) out.push_back(Port{n, std::nullopt});
    return out;
}

std::vector<Port> ports(std::initializer_list<std::string_view> names) {
    std::vector<Port> out;
    out.reserve(names.size());
    for (std::string_view n : names) out.push_back(Port{std::string(n), std::nullopt});
    return out;
}

error::Result<Fixed> Fixed::make(std::string kind, std::span<const std::string> names, SMatrix s) {
    if (names.size() != s.n)
        return error::invalid("S-matrix", text::fmt("has {} ports, but {} names", s.n, names.size()));
    // The qualification is needed: inside the class, plain `ports` would find the member function
    // instead of the free one.
    return Fixed(std::move(kind), circuit::ports(names), std::move(s));
}

std::string Fixed::debug() const {
    std::string out = "Fixed { kind: " + text::quoted(kind_) + ", ports: [";
    for (std::size_t i = 0; i < ports_.size(); ++i) out += (i ? ", " : "") + ports_[i].debug();
    return out + "], s: " + s_.debug() + " }";
}

error::Result<SMatrix> Fixed::s_matrix(std::span<const double>, units::Wavelength) const { return s_; }

// Values and wavelengths do not matter here, so no lane can fail. Each matrix value is repeated
// along its own row of lanes: with stride 8 and three wavelengths, value 1 fills re[8] to re[10]
// and leaves re[11] to re[15] untouched.
std::uint32_t Fixed::s_matrix_lanes(std::span<const double>, std::span<const units::Wavelength> ws,
                                    std::size_t stride, double* re, double* im) const {
    TAV_ASSERT(ws.size() <= 32 && ws.size() <= stride, "at most 32 lanes");
    for (std::size_t v = 0; v < s_.values.size(); ++v)
        for (std::size_t w = 0; w < ws.size(); ++w) {
            re[v * stride + w] = s_.values[v].real();
            im[v * stride + w] = s_.values[v].imag();
        }
    return 0;
}

Provenance Fixed::provenance() const { return Provenance{Fidelity::Analytic, "a fixed S-matrix", 0.0, std::nullopt}; }

// The comparison has no tolerance, so even a rounding-sized reported error makes the component
// non-reciprocal.
bool Fixed::reciprocal() const { return s_.reciprocity_error() == 0.0; }

namespace components {

// Asks `within` first, so passing values cost no message; the rest only finds out what to report,
// naming the first bad parameter.
error::Result<void> check(std::string_view kind, std::span<const Parameter> parameters,
                          std::span<const double> values) {
    if (within(parameters, values)) return {};
    // Must come before the loop, which indexes `parameters` by the position of each value.
    if (values.size() != parameters.size())
        return error::invalid("component", text::fmt("a {} takes {} parameter values, got {}", kind,
                                                     parameters.size(), values.size()));
    for (std::size_t k = 0; k < values.size(); ++k) {
        const Parameter& p = parameters[k];
        const double v = values[k];
        // Keep this condition equal to the one in `within`: a value refused there but accepted
        // here would reach the final return and pass. The finite test matters when a range itself
        // is unbounded.
        if (!(std::isfinite(v) && v >= p.min && v <= p.max))
            return error::invalid("component", text::fmt("a {}'s {} must be from {} to {} {}, got {}", kind, p.name,
                                                         p.min, p.max, p.unit, v));
    }
    return {};
}

error::Result<void> check_validity(std::string_view kind, const Provenance& provenance,
                                   units::Wavelength wavelength) {
    if (!provenance.validity) return {};
    const auto [lo, hi] = *provenance.validity;
    const double w = wavelength.um();
    if (!(w >= lo && w <= hi))
        return error::invalid("component",
                              text::fmt("a {}'s model holds from {} to {} um, not at {} um", kind, lo, hi, w));
    return {};
}

}  // namespace components

}  // namespace circuit
