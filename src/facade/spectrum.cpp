// src/facade/spectrum.cpp — flat spectra, conventions and Touchstone files.
#include "facade/spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>
#include <system_error>
#include <utility>

#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "compact/touchstone/touchstone.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"
#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"
#include "text/text.hpp"

namespace facade {

namespace {

// The bytes of `frequencies` n × n matrices of values (`copies` of each) and
// `own` bytes of each frequency beside: nothing past 2^64.
std::optional<std::uint64_t> matrices_bytes(std::uint64_t frequencies, std::uint64_t ports, std::uint64_t copies,
                                            std::uint64_t own) {
    const auto values = checked::product<std::uint64_t>(ports, ports, sizeof(std::complex<double>), copies);
    const auto each = values ? checked::add(*values, own) : std::nullopt;
    return each ? checked::mul(frequencies, *each) : std::nullopt;
}

// What a Touchstone read or write holds of each frequency beside its values:
// the file record's matrix and frequency, the library spectrum's matrix and
// wavelength (the values pass between those two), and the flat spectrum's
// wavelength (its values are a copy).
constexpr std::uint64_t touchstone_own_bytes = sizeof(compact::touchstone::Matrix) + sizeof(double) +
                                               sizeof(circuit::SMatrix) + sizeof(units::Wavelength) + sizeof(double);

// A read that ran out of memory: with its record made, what the record and
// its flat copy need; before, what the file's text alone needs.
checked::OutOfMemory read_out_of_memory(const std::filesystem::path& path,
                                        std::optional<std::pair<std::size_t, std::size_t>> record) {
    if (record)
        return checked::OutOfMemory(text::fmt(
            "its {} frequencies of {} ports need about {} for their values and a copy", record->first,
            record->second, text::bytes_or_more(matrices_bytes(record->first, record->second, 2, touchstone_own_bytes))));
    std::error_code ec;
    const std::uintmax_t file = std::filesystem::file_size(path, ec);
    if (ec) return checked::OutOfMemory("its file's text, read whole, and the values parsed from it");
    return checked::OutOfMemory(text::fmt("its file of {} needs more than that: its text, read whole, and the values "
                                          "parsed from it",
                                          text::bytes(file)));
}

}  // namespace

Spectrum Spectrum::of(const circuit::Spectrum& spectrum) { return *halt::unstopped(of_until(spectrum, {})); }

halt::Outcome<Spectrum> Spectrum::of_until(const circuit::Spectrum& spectrum, const halt::Ask& until) {
    Spectrum out;
    out.ports = spectrum.ports();
    out.wavelengths.reserve(spectrum.wavelengths().size());
    for (const units::Wavelength& w : spectrum.wavelengths()) out.wavelengths.push_back(w.um());
    const std::size_t n = spectrum.ports().size();
    const auto& matrices = spectrum.matrices();
    out.s.resize(matrices.size() * n * n);
    const auto whole = pool::for_batches_until(matrices.size(), spectrum_grain, spectrum_batch(n), until,
                                               [&](std::size_t b, std::size_t e) {
                                                   for (std::size_t k = b; k < e; ++k)
                                                       std::copy(matrices[k].values.begin(), matrices[k].values.end(),
                                                                 out.s.begin() + static_cast<std::ptrdiff_t>(k * n * n));
                                               });
    if (whole.stopped()) {
        // What was filled goes once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(out); });
        return halt::stopped;
    }
    return out;
}

error::Result<void> check_spectrum_size(std::size_t wavelengths, std::size_t ports) {
    const auto values = checked::product<std::size_t>(wavelengths, ports, ports);
    if (wavelengths > max_spectrum_values || !values || *values > max_spectrum_values)
        return error::invalid("spectrum", text::fmt("{} wavelengths of {} {} are more than the {} S-matrix values "
                                                    "that one spectrum holds",
                                                    wavelengths, ports, ports == 1 ? "port" : "ports",
                                                    max_spectrum_values));
    return {};
}

error::Result<Spectrum> Spectrum::make(std::vector<std::string> ports, std::vector<double> wavelengths,
                                       std::vector<std::complex<double>> s) {
    const std::size_t n = ports.size();
    const std::size_t count = wavelengths.size();
    const auto needed = checked::product<std::size_t>(count, n, n);
    if (!needed || *needed != s.size())
        return error::invalid("spectrum",
                              text::fmt("needs (nλ, n, n) = ({}, {}, {}) values, got {}", count, n, n, s.size()));
    return Spectrum{std::move(ports), std::move(wavelengths), std::move(s)};
}

error::Result<circuit::Spectrum> Spectrum::to_library() const { return halt::unstopped(to_library_until({})); }

halt::Outcome<circuit::Spectrum> Spectrum::to_library_until(const halt::Ask& until) const {
    const std::size_t n = ports.size();
    const auto needed = checked::product<std::size_t>(wavelengths.size(), n, n);
    if (!needed || *needed != s.size())
        return error::invalid("spectrum", text::fmt("needs (nλ, n, n) = ({}, {}, {}) values, got {}",
                                                    wavelengths.size(), n, n, s.size()));
    // The wavelengths are checked in pieces of 4 MiB, the stop asked
    // between them: a piece is short enough that a stop is answered soon.
    constexpr std::size_t piece = (std::size_t{4} << 20) / sizeof(double);
    std::vector<units::Wavelength> w;
    w.reserve(wavelengths.size());
    for (std::size_t b = 0; b < wavelengths.size(); b += piece) {
        if (b > 0 && until()) {
            reclaim::release_later([&]() noexcept { return std::move(w); });
            return halt::stopped;
        }
        TAV_TRY(each, units::Wavelength::um_each(
            std::span<const double>(wavelengths).subspan(b, std::min(piece, wavelengths.size() - b))));
        w.insert(w.end(), each->begin(), each->end());
    }
    // The matrices in chunks of wavelengths fixed by the count, in parallel;
    // the first value that is not finite, in order, is the error. They are
    // made batch by batch in the room taken first (untouched), so that no
    // pass over all of them (0.1 s at 4 M wavelengths) runs before the first
    // question.
    std::vector<circuit::SMatrix> matrices;
    matrices.reserve(w.size());
    const std::size_t batch = spectrum_batch(n);
    matrices.resize(std::min(w.size(), spectrum_grain * batch));
    std::vector<std::optional<error::Error>> failures((w.size() + spectrum_grain - 1) / spectrum_grain);
    const bool whole = pool::for_batches(
        w.size(), spectrum_grain, batch,
        [&](std::size_t b, std::size_t e) {
            for (std::size_t k = b; k < e; ++k) {
                const auto* first = s.data() + k * n * n;
                for (const auto* z = first; z != first + n * n; ++z)
                    if (!std::isfinite(z->real()) || !std::isfinite(z->imag())) {
                        failures[b / spectrum_grain] =
                            error::Error::invalid("S-matrix", text::fmt("every value must be finite, got {}", *z));
                        return;
                    }
                matrices[k] = circuit::SMatrix{n, std::vector<std::complex<double>>(first, first + n * n)};
            }
        },
        [&](std::size_t, std::size_t e) {
            if (e == w.size()) return true;
            if (until()) return false;
            matrices.resize(std::min(w.size(), e + spectrum_grain * batch));  // the next batch's
            return true;
        });
    if (!whole) {
        // The matrices made so far go once the caller has its answer.
        reclaim::release_later([&]() noexcept { return std::move(matrices); });
        return halt::stopped;
    }
    for (auto& failure : failures)
        if (failure) return error::fail(std::move(*failure));
    return circuit::Spectrum::make(ports, std::move(w), std::move(matrices));
}

error::Result<bool> parse_convention(std::string_view name) {
    std::string lower(name);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "physics") return false;
    if (lower == "engineering") return true;
    return error::invalid("time convention",
                          text::fmt("is \"physics\" (e^(-iwt), tavrinel's) or \"engineering\" (e^(+jwt), most RF "
                                    "tools'), not {:?}",
                                    name));
}

namespace {

// The read, `record` set once the file's record is made.
halt::Outcome<Spectrum> read_spectrum(const std::filesystem::path& path, bool conjugate, const run::Stop& stop,
                                      std::optional<std::pair<std::size_t, std::size_t>>& record) {
    const halt::Ask until = stop.ask();
    TAV_TRY(file, compact::touchstone::Touchstone::read_until(path, until));
    record.emplace(file->frequencies.size(), file->ports());
    // Stopped, what the steps made goes once the caller has its answer.
    const auto stop_here = [](auto&... made) {
        (reclaim::release_later([&]() noexcept { return std::move(made); }), ...);
        return halt::Outcome<Spectrum>(halt::stopped);
    };
    if (until()) return stop_here(*file);
    auto spectrum = std::move(*file).spectrum(conjugate, until);
    if (spectrum.failed()) return halt::failure_of(std::move(spectrum));
    if (spectrum.stopped()) return stop_here(*file);
    auto flat = Spectrum::of_until(*spectrum, until);
    if (until()) return stop_here(*file, *spectrum, flat);
    return flat;
}

// The write.
halt::Outcome<void> write_spectrum(const std::filesystem::path& path, const Spectrum& spectrum, bool conjugate,
                                   std::optional<std::size_t> significant_digits, const run::Stop& stop) {
    const halt::Ask until = stop.ask();
    // Stopped, what a step made goes once the caller has its answer.
    auto library = spectrum.to_library_until(until);
    if (until()) {
        if (library) reclaim::release_later([&]() noexcept { return std::move(*library); });
        return halt::stopped;
    }
    if (!library) return error::fail(std::move(library).error());
    TAV_TRY(record, compact::touchstone::Touchstone::from_spectrum(std::move(*library), conjugate, until));
    auto written = record->write_file_until(path, significant_digits, until);
    if (written.stopped()) reclaim::release_later([&]() noexcept { return std::move(*record); });
    return written;
}

}  // namespace

error::Result<Spectrum> read_touchstone(const std::filesystem::path& path, std::string_view convention) {
    return halt::unstopped(read_touchstone(path, convention, run::Stop::make()));
}

halt::Outcome<Spectrum> read_touchstone(const std::filesystem::path& path, std::string_view convention,
                                        const run::Stop& stop) {
    TAV_TRY(conjugate, parse_convention(convention));
    // The frequencies and ports of the record, once it is made.
    std::optional<std::pair<std::size_t, std::size_t>> record;
    try {
        return read_spectrum(path, *conjugate, stop, record);
    } catch (const std::bad_alloc&) {
        throw read_out_of_memory(path, record);
    }
}

error::Result<void> write_touchstone(const std::filesystem::path& path, const Spectrum& spectrum,
                                     std::string_view convention, std::optional<std::size_t> significant_digits) {
    return halt::unstopped(write_touchstone(path, spectrum, convention, significant_digits, run::Stop::make()));
}

halt::Outcome<void> write_touchstone(const std::filesystem::path& path, const Spectrum& spectrum,
                                     std::string_view convention, std::optional<std::size_t> significant_digits,
                                     const run::Stop& stop) {
    TAV_TRY(conjugate, parse_convention(convention));
    try {
        return write_spectrum(path, spectrum, *conjugate, significant_digits, stop);
    } catch (const std::bad_alloc&) {
        // The flat spectrum given, its copy that passes to the file's record,
        // and the record's text.
        const std::size_t count = spectrum.wavelengths.size(), n = spectrum.ports.size();
        const auto values = matrices_bytes(count, n, 2, touchstone_own_bytes);
        const auto text = compact::touchstone::spectrum_text_bytes(count, n);
        throw checked::OutOfMemory(text::fmt("its {} wavelengths of {} ports need about {} for their values, a copy "
                                             "and their text",
                                             count, n, text::bytes_or_more(values && text ? checked::add(*values, *text)
                                                                             : std::nullopt)));
    }
}

}  // namespace facade
