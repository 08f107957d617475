// tests/fdtd/dft_rows_test.cpp — a transform's phasors read a row at a time.
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "fdtd/monitors/monitors.hpp"

using fdfd::three::Axis;
using fdtd::Complex;
using fdtd::Field;

// Boxes of one field and component that overlap along x on some rows (a
// cell's value is that of the first box holding it), a box of another
// component and one of H, with and without held steps and a twin: every
// row, whole and in part, adds the same bits as the cells one by one.
TEST(DftRows, NormsOfARowAreThoseOfItsCells) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> any(-2, 2);
    for (const std::size_t held : {0, 3})
        for (const bool twin : {false, true}) {
            fdtd::monitors::Dft d;
            d.frequencies = {0.5, 0.7, 0.9};
            const std::size_t f = d.frequencies.size();
            const auto box = [&](Field field, Axis c, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
                fdtd::monitors::Series s;
                s.field = field;
                s.component = c;
                s.x0 = x0, s.x1 = x1, s.y0 = y0, s.y1 = y1, s.z0 = 1, s.z1 = 3;
                for (std::size_t i = 0; i < s.volume() * f; ++i) s.values.emplace_back(any(rng), any(rng));
                for (std::size_t i = 0; i < held * s.pitch(); ++i) {
                    s.held.push_back(any(rng));
                    if (twin) s.held_twin.push_back(any(rng));
                }
                d.series.push_back(std::move(s));
            };
            box(Field::E, Axis::X, 2, 9, 0, 5);
            box(Field::E, Axis::X, 0, 5, 1, 4);
            box(Field::E, Axis::X, 7, 12, 2, 7);
            box(Field::E, Axis::Y, 0, 13, 0, 7);
            box(Field::H, Axis::X, 0, 13, 0, 7);
            d.held = held;
            for (std::size_t i = 0; i < held * 2 * f; ++i) d.phasors.emplace_back(any(rng), any(rng));
            for (const Axis c : {Axis::X, Axis::Y, Axis::Z})
                for (std::size_t k = 0; k < f; ++k)
                    for (std::size_t y = 0; y < 8; ++y)
                        for (const auto& [x0, x1] : {std::pair<std::size_t, std::size_t>{0, 13}, {3, 8}, {6, 6}}) {
                            std::vector<double> out(x1 - x0), expected(x1 - x0);
                            for (std::size_t i = 0; i < out.size(); ++i) out[i] = expected[i] = any(rng);
                            d.add_norms(Field::E, c, y, 2, x0, x1, k, out.data());
                            for (std::size_t x = x0; x < x1; ++x)
                                if (const auto p = d.value(Field::E, c, {x, y, 2}, k)) expected[x - x0] += std::norm(*p);
                            for (std::size_t i = 0; i < out.size(); ++i)
                                EXPECT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(expected[i]))
                                    << "held " << held << ", twin " << twin << ", row " << y << ", cell " << x0 + i;
                        }
        }
}

// The same boxes, their phasors mostly ±0 (some rows wholly, some with one
// value or one part nonzero or not a number): a row part is zero exactly
// where every cell with a value has a zero phasor.
TEST(DftRows, ARowIsZeroWhereEveryCellsPhasorIs) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> any(-2, 2), unit(0, 1);
    const auto part = [&] {
        const double u = unit(rng);
        return u < 0.45 ? 0.0 : u < 0.9 ? -0.0 : u < 0.95 ? any(rng) : u < 0.97 ? 1e-300 : std::nan("");
    };
    std::size_t zero = 0, nonzero = 0;
    for (const std::size_t held : {0, 3}) {
        fdtd::monitors::Dft d;
        d.frequencies = {0.5, 0.7};
        const std::size_t f = d.frequencies.size();
        const auto box = [&](Axis c, std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
            fdtd::monitors::Series s;
            s.field = Field::E;
            s.component = c;
            s.x0 = x0, s.x1 = x1, s.y0 = y0, s.y1 = y1, s.z0 = 1, s.z1 = 3;
            for (std::size_t i = 0; i < s.volume() * f; ++i) s.values.emplace_back(part(), part());
            for (std::size_t i = 0; i < held * s.pitch(); ++i) s.held.push_back(unit(rng) < 0.8 ? 0.0 : any(rng));
            d.series.push_back(std::move(s));
        };
        box(Axis::X, 2, 9, 0, 5);
        box(Axis::X, 0, 5, 1, 4);
        box(Axis::X, 7, 12, 2, 7);
        box(Axis::Y, 0, 13, 0, 7);
        d.held = held;
        for (std::size_t i = 0; i < held * 2 * f; ++i) d.phasors.emplace_back(any(rng), any(rng));
        for (const Axis c : {Axis::X, Axis::Y, Axis::Z})
            for (std::size_t k = 0; k < f; ++k)
                for (std::size_t y = 0; y < 8; ++y)
                    for (std::size_t x0 = 0; x0 < 13; ++x0)
                        for (std::size_t x1 = x0; x1 <= 13; x1 += 3) {
                            bool expected = true;
                            for (std::size_t x = x0; x < x1; ++x)
                                if (const auto p = d.value(Field::E, c, {x, y, 2}, k))
                                    expected = expected && p->real() == 0.0 && p->imag() == 0.0;
                            EXPECT_EQ(d.zero_row(Field::E, c, y, 2, x0, x1, k), expected)
                                << "held " << held << ", component " << static_cast<int>(c) << ", row " << y
                                << ", cells " << x0 << " to " << x1;
                            ++(expected ? zero : nonzero);
                        }
    }
    // Both answers occur often, over runs of several cells.
    EXPECT_GT(zero, 300u);
    EXPECT_GT(nonzero, 300u);
}
