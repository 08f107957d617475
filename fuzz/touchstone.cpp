// Reads arbitrary bytes as a Touchstone text (Version 1.1 or 2.0), with a
// port count taken from the first byte or none: any input must give a record
// or an error, never a crash, a hang or unbounded memory. An accepted record
// keeps the reader's promises, and what the writer makes of it reads back
// with the same shape; written with a number of significant digits taken
// from the last byte, it is written or refused as that number asks.
// fuzz-links: compact
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include <cstring>
#include <vector>

#include "compact/touchstone/reader.hpp"
#include "compact/touchstone/touchstone.hpp"

using compact::touchstone::Touchstone;

namespace {

// The numbers of a line read in one scan must be those of its tokens read
// one by one.
void same_numbers(std::string_view line) {
    namespace ts = compact::touchstone;
    if (line.empty() || std::memchr(line.data(), '\n', line.size()) || std::memchr(line.data(), '\r', line.size()))
        return;
    const ts::Reader reader({}, "fuzz");
    const auto fast = reader.numbers(ts::Line{line, 1});
    std::vector<double> slow;
    bool ok = true;
    std::size_t i = 0;
    while (i < line.size() && ok) {
        if (const std::size_t w = ts::space_at(line, i)) {
            i += w;
            continue;
        }
        std::size_t j = i + 1;
        while (j < line.size() && ts::space_at(line, j) == 0) ++j;
        const auto v = ts::parse_number(line.substr(i, j - i));
        if (v) slow.push_back(*v);
        else ok = false;
        i = j;
    }
    if (fast.has_value() != ok) __builtin_trap();
    if (!ok) return;
    if (fast->size() != slow.size()) __builtin_trap();
    for (std::size_t k = 0; k < slow.size(); ++k)
        if (std::memcmp(&(*fast)[k], &slow[k], sizeof(double)) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::optional<std::uint64_t> ports;
    const std::uint8_t choice = data[0];
    if (choice < 16) ports = choice;  // 0 included: refused at the end
    else if (choice == 16) ports = std::uint64_t{1} << 33;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    same_numbers(text);
    auto t = Touchstone::parse_named(text, ports, "fuzz");
    if (!t) return 0;
    const std::size_t n = t->ports();
    if (n == 0 || t->frequencies.empty() || t->frequencies.size() != t->matrices.size() || t->reference.size() != n)
        __builtin_trap();
    for (std::size_t k = 0; k < t->matrices.size(); ++k) {
        if (t->matrices[k].rows != n || t->matrices[k].cols != n || t->matrices[k].values.size() != n * n)
            __builtin_trap();
        if (!(t->frequencies[k] >= 0) || (k > 0 && !(t->frequencies[k] > t->frequencies[k - 1]))) __builtin_trap();
    }
    for (const double r : t->reference)
        if (!(r > 0)) __builtin_trap();
    (void)t->spectrum(true);
    auto written = t->write(std::nullopt);
    if (!written) return 0;
    auto back = Touchstone::parse_named(*written, t->version_two ? std::nullopt : std::optional<std::uint64_t>(n),
                                        "again");
    if (!back || back->ports() != n || back->frequencies.size() != t->frequencies.size()) __builtin_trap();
    // A fixed number of significant digits, from the last byte: 1 to 17
    // write, 0 and 18 are refused.
    const std::size_t digits = data[size - 1] % 19;
    auto fixed = t->write(digits);
    if (fixed.has_value() != (digits >= 1 && digits <= 17)) __builtin_trap();
    return 0;
}
