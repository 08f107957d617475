// src/fdtd/kernel/sort_until.hpp — a sort that asks a stop by its work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "halt/ask.hpp"
#include "halt/meter.hpp"

namespace fdtd::kernel {

// Sorts `v` by `less`, a strict total order (so the result is the one
// order std::sort gives), asking `until` (when set) by the work done: between
// the sorts of runs of `step` elements, then once per `step` elements
// merged as the runs are merged pairwise. False once it answered true (`v`
// then holds its elements in some order). The merges take a second list of
// v's size.
template <class T, class Less>
bool sort_until(std::vector<T>& v, Less less, std::size_t step, const halt::Ask& until) {
    const std::size_t n = v.size();
    step = std::max<std::size_t>(step, 1);
    // Asked before each block sorted after the first, then once per `step`
    // elements merged.
    halt::LocalMeter meter(until, static_cast<double>(step));
    for (std::size_t from = 0; from < n; from += step) {
        if (from > 0 && meter.ask()) return false;
        const auto first = v.begin() + static_cast<std::ptrdiff_t>(from);
        std::sort(first, first + static_cast<std::ptrdiff_t>(std::min(step, n - from)), less);
    }
    if (n <= step) return true;
    std::vector<T> merged(n);
    for (std::size_t width = step; width < n; width = width > n / 2 ? n : 2 * width) {
        for (std::size_t low = 0; low < n; low += std::min(n - low, 2 * width)) {
            const std::size_t middle = std::min(n, low + width), high = std::min(n, middle + width);
            std::size_t a = low, b = middle;
            for (std::size_t o = low; o < high; ++o) {
                merged[o] = b == high || (a < middle && !less(v[b], v[a])) ? v[a++] : v[b++];
                if (meter.add(1)) return false;
            }
        }
        v.swap(merged);
    }
    return true;
}

}  // namespace fdtd::kernel
