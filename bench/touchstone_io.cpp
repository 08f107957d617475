// Touchstone reading and writing speed in MB/s of file text: a 4-port file of
// 10^5 frequencies in RI and in MA, and a 2-port file of 10^6 frequencies in
// RI, each written to text and to a file, and read from text and from the
// file. The minimum of several runs after a warm-up is reported; the peer
// figures (scikit-rf on the same sizes) come from bench/py_touchstone.py.
//
//   bench_touchstone_io [folder] [runs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "compact/touchstone/touchstone.hpp"

using compact::touchstone::Complex;
using compact::touchstone::Matrix;
using compact::touchstone::NumberFormat;
using compact::touchstone::Touchstone;

namespace {

Touchstone make(std::size_t n, std::size_t count, NumberFormat format) {
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-1, 1);
    std::vector<double> f(count);
    std::vector<Matrix> m(count, Matrix::square(n));
    for (std::size_t k = 0; k < count; ++k) {
        f[k] = 1.8e14 + 2e8 * static_cast<double>(k);
        for (auto& z : m[k].values) z = Complex(u(rng), u(rng));
    }
    Touchstone t = *Touchstone::s_parameters(std::move(f), std::move(m));
    t.number_format = format;
    return t;
}

template <class F>
double best_seconds(int runs, F&& f) {
    f();  // warm-up
    double best = 1e300;
    for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    struct Case {
        const char* name;
        std::size_t ports, count;
        NumberFormat format;
    };
    const Case cases[] = {{"4-port 1e5 RI", 4, 100000, NumberFormat::RI},
                          {"4-port 1e5 MA", 4, 100000, NumberFormat::MA},
                          {"2-port 1e6 RI", 2, 1000000, NumberFormat::RI}};
    std::printf("%-16s %9s %12s %12s %12s %12s\n", "case", "MB", "write MB/s", "write file", "read MB/s",
                "read file");
    for (const Case& c : cases) {
        const Touchstone t = make(c.ports, c.count, c.format);
        const std::string text = *t.write(std::nullopt);
        const double mb = static_cast<double>(text.size()) / 1e6;
        const auto path = folder / ("bench_touchstone.s" + std::to_string(c.ports) + "p");
        const double w = best_seconds(runs, [&] { (void)t.write(std::nullopt); });
        const double wf = best_seconds(runs, [&] { (void)t.write_file(path, std::nullopt); });
        const double r = best_seconds(runs, [&] { (void)Touchstone::parse_named(text, c.ports, "bench"); });
        const double rf = best_seconds(runs, [&] { (void)Touchstone::read(path); });
        auto back = Touchstone::read(path);
        if (!back || back->matrices.size() != c.count) {
            std::fprintf(stderr, "read back failed\n");
            return 1;
        }
        std::printf("%-16s %9.1f %12.0f %12.0f %12.0f %12.0f\n", c.name, mb, mb / w, mb / wf, mb / r, mb / rf);
        std::filesystem::remove(path);
    }
    return 0;
}
