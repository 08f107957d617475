// Reads arbitrary bytes as a circuit description (JSON: instances,
// connections, ports) and computes its spectrum at a few wavelengths chosen
// by the first byte: any input must give a spectrum or an error, never a
// crash, a hang or unbounded memory. A spectrum has one value per
// wavelength and pair of its external ports.
// fuzz-links: facade
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "facade/circuit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Wavelengths (µm): ordinary ones, one repeated, and some that must be
    // refused.
    static const std::vector<double> sets[] = {
        {1.55},
        {1.5, 1.55, 1.6},
        {1.6, 1.5, 1.5},
        {},
        {0.0},
        {-1.55},
        {std::numeric_limits<double>::quiet_NaN()},
        {std::numeric_limits<double>::infinity()},
    };
    const std::vector<double>& wavelengths = sets[data[0] % std::size(sets)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    auto s = facade::circuit::circuit_spectrum(text, wavelengths);
    if (!s) return 0;
    const std::size_t n = s->ports.size();
    if (s->wavelengths.size() != wavelengths.size() || s->s.size() != wavelengths.size() * n * n) __builtin_trap();
    return 0;
}
