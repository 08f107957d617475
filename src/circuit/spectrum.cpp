// src/circuit/spectrum.cpp — S-matrices at a list of wavelengths, computed over the pool.
#include "circuit/spectrum.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include "circuit/component.hpp"
#include "pool/pool.hpp"
#include "text/text.hpp"

namespace circuit {

error::Result<Spectrum> Spectrum::make(std::vector<std::string> ports, std::vector<units::Wavelength> wavelengths,
                                       std::vector<SMatrix> matrices) {
    if (matrices.size() != wavelengths.size())
        return error::invalid("spectrum", text::fmt("needs one S-matrix per wavelength: {} wavelengths, {} matrices",
                                                    wavelengths.size(), matrices.size()));
    for (const SMatrix& m : matrices)
        if (m.n != ports.size())
            return error::invalid("spectrum", text::fmt("has {} ports, but an S-matrix of {}", ports.size(), m.n));
    return Spectrum(std::move(ports), std::move(wavelengths), std::move(matrices));
}

halt::Outcome<void> Spectrum::values_of(const Component& component, std::span<const units::Wavelength> wavelengths,
                                        std::span<const double> values, std::span<Complex> out,
                                        const halt::Ask& until) {
    const std::size_t count = wavelengths.size();
    const std::size_t nn = component.ports().size() * component.ports().size();
    TAV_ASSERT(out.size() == count * nn, "n·n values per wavelength");
    // Chunks fixed by the count and the component alone; each chunk writes
    // its own matrices, and of the chunks that fail the first one's first
    // error is kept, so the error of the lowest-index failing wavelength
    // wins whatever the scheduling.
    std::size_t grain = std::max<std::size_t>(1, component.wavelengths_per_task());
    // Many wavelengths go in fewer, larger chunks (each chunk's set-up is
    // paid fewer times), still many more chunks than threads.
    constexpr std::size_t chunks = 128;
    grain *= std::max<std::size_t>(1, count / grain / chunks);
    std::mutex failing;
    std::optional<std::pair<std::size_t, error::Error>> first;
    // A result this large would only evict the caches' contents on its way
    // to memory.
    const bool large = out.size() * sizeof(Complex) >= bypass_cache_bytes;
    // The loop's meter never asks by its count (there are fewer chunks than
    // its step): each chunk's meter asks the caller's stop through it, so
    // that once one has stopped the loop's has too, and the chunks not yet
    // begun (up to millions of them) are skipped rather than each begun and
    // left at once. It refers to the caller's stop: made without copying
    // the caller's function.
    halt::Meter loop(until ? halt::Ask([&until] { return until(); }) : halt::Ask(), static_cast<double>(count) + 1);
    TAV_TRY_VOID(pool::for_chunks_until(count, grain, loop, [&](std::size_t b, std::size_t e) {
        halt::LocalMeter meter(until ? halt::Ask([&loop] { return loop.ask(); }) : halt::Ask(), units_per_question);
        auto r = component.s_matrices(values, wavelengths.subspan(b, e - b), out.subspan(b * nn, (e - b) * nn), meter,
                                      large);
        if (r || meter.stopped()) return;
        const std::lock_guard<std::mutex> lock(failing);
        if (!first || b < first->first) first.emplace(b, std::move(r).error());
    }));
    if (first) return error::fail(std::move(first->second));
    return {};
}

error::Result<Spectrum> Spectrum::of(const Component& component, std::span<const units::Wavelength> wavelengths,
                                     std::span<const double> values) {
    return halt::unstopped(of_until(component, wavelengths, values, {}));
}

halt::Outcome<Spectrum> Spectrum::of_until(const Component& component, std::span<const units::Wavelength> wavelengths,
                                           std::span<const double> values, const halt::Ask& until) {
    const std::size_t n = component.ports().size();
    std::vector<Complex> flat(wavelengths.size() * n * n);
    TAV_TRY_VOID(values_of(component, wavelengths, values, flat, until));
    std::vector<SMatrix> matrices;
    matrices.reserve(wavelengths.size());
    for (std::size_t k = 0; k < wavelengths.size(); ++k) {
        SMatrix s = SMatrix::zeros(n);
        std::copy_n(flat.begin() + k * n * n, n * n, s.values.begin());
        matrices.push_back(std::move(s));
    }
    std::vector<std::string> names;
    for (const Port& p : component.ports()) names.push_back(p.name);
    return make(std::move(names), std::vector<units::Wavelength>(wavelengths.begin(), wavelengths.end()),
                std::move(matrices));
}

std::string Spectrum::debug() const {
    std::string out = "Spectrum { ports: [";
    for (std::size_t i = 0; i < ports_.size(); ++i) out += (i ? ", " : "") + text::quoted(ports_[i]);
    out += "], wavelengths: [";
    for (std::size_t i = 0; i < wavelengths_.size(); ++i) out += (i ? ", " : "") + wavelengths_[i].debug();
    out += "], matrices: [";
    for (std::size_t i = 0; i < matrices_.size(); ++i) out += (i ? ", " : "") + matrices_[i].debug();
    return out + "] }";
}

}  // namespace circuit
