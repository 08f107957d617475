// src/pool/meter.cpp — the work meter.
#include "pool/meter.hpp"

#include <algorithm>

namespace pool {

bool Meter::go(double work) {
    if (halted()) return false;
    const std::uint64_t step = std::max<std::uint64_t>(step_, 1);
    const auto add = static_cast<std::uint64_t>(std::max(0.0, work));
    const std::uint64_t before = count_.fetch_add(add, std::memory_order_relaxed);
    // With a step of 100, going from 90 to 110 changes the quotient from 0 to 1 and asks;
    // fetch_add gives each caller its own interval, so one caller sees each crossing.
    if ((before + add) / step == before / step || !stopped_ || !stopped_()) return true;
    halted_.store(true, std::memory_order_relaxed);
    return false;
}

}  // namespace pool
