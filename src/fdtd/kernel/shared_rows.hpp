// src/fdtd/kernel/shared_rows.hpp — rows of the E coefficients that repeat
// through the grid, each kept once.
//
// The E update reads two per-cell factors per component (the mask and the
// curl factor dt/ε). In vacuum and inside any bulk material most rows along
// x hold the same values as many others (every cell dt/ε, or a wall's zero at
// the first cell and dt/ε after it). Such a row is read from one shared copy
// of nx values, which stays in cache, instead of from the per-cell lists:
// the update reads the same values, so it gives the same bits, and its
// memory traffic falls by the 48 bytes per cell of the two lists.
//
// The per-cell lists stay the truth: the table only says which rows equal
// which shared copy, and it holds only for the lists it was found for.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "fdfd/three/grid.hpp"
#include "fdtd/kernel/stencil.hpp"
#include "halt/ask.hpp"
#include "halt/outcome.hpp"

namespace fdtd::kernel {

class SharedRows {
public:
    // Finds the rows of `masks` and `e_coefficients` (lists of nx·ny·nz
    // values) that equal, bit for bit, a row repeated elsewhere, and keeps the
    // most repeated patterns (at most one per 8 rows, at most 64, so that the
    // copies take at most an eighth of the lists' bytes; none on a grid with
    // rows of fewer than 8 cells). The result does not depend on the thread
    // count. It asks `until` (when set) before every `kValuesPerQuestion`
    // values the search hashes or compares, and as it sorts the rows (once
    // per as many rows as a question's values hold, `sort_until`); stopped
    // once it answers true.
    static constexpr std::size_t kValuesPerQuestion = std::size_t{1} << 20;
    static halt::Outcome<SharedRows> find_until(const fdfd::three::Grid3d& grid, const Vec3& masks,
                                                const Vec3& e_coefficients, const halt::Ask& until);

    // Whether the table was found for these lists: the same storage and
    // sizes. (Values written into the lists afterwards are not seen: the
    // writer finds the table again.)
    bool fits(const Vec3& masks, const Vec3& e_coefficients) const;

    // The nx values of row r (y + ny·z) of component c: the shared copy, or
    // `own` (the row in the per-cell list) when the row has none.
    const double* mask(std::size_t c, std::size_t r, const double* own) const { return pick(mask_of_[c], r, own); }
    const double* coefficient(std::size_t c, std::size_t r, const double* own) const {
        return pick(coefficient_of_[c], r, own);
    }

    // The longest flat run (`longest_flat_run`) of the shared copy that row r
    // of component c reads for its masks / its E coefficients; empty when the
    // row reads its own list.
    Run mask_run(std::size_t c, std::size_t r) const { return run_of(mask_of_[c], r); }
    Run coefficient_run(std::size_t c, std::size_t r) const { return run_of(coefficient_of_[c], r); }

    // Rows that read a shared copy, over both lists and the three components.
    std::size_t shared() const;
    // The bytes the table holds.
    std::uint64_t bytes() const;
    // The most bytes `find_until` can hold for a grid (for memory estimates).
    static std::uint64_t most_bytes(const fdfd::three::Grid3d& grid);

private:
    static constexpr std::uint32_t none = 0xffffffffu;
    // The search of `find_until` over `rows` rows, keeping at most `limit`
    // patterns; false once `until` answers true.
    bool fill(const Vec3& masks, const Vec3& e_coefficients, std::size_t rows, std::size_t limit,
              const halt::Ask& until);
    const double* pick(const std::vector<std::uint32_t>& of, std::size_t r, const double* own) const {
        if (of.empty()) return own;
        const std::uint32_t k = of[r];
        return k == none ? own : patterns_.data() + static_cast<std::size_t>(k) * nx_;
    }

    Run run_of(const std::vector<std::uint32_t>& of, std::size_t r) const {
        if (of.empty() || of[r] == none) return {};
        return runs_[of[r]];
    }

    std::size_t nx_ = 0;
    std::array<std::vector<std::uint32_t>, 3> mask_of_, coefficient_of_;   // per row: pattern or none
    std::vector<double> patterns_;                                          // the shared rows, nx values each
    std::vector<Run> runs_;                                                 // per shared row, its flat run
    std::array<const double*, 3> masks_at_{}, coefficients_at_{};
    std::size_t cells_ = 0;
};

}  // namespace fdtd::kernel
