// src/pool/meter.hpp — counting work and asking the stop by its amount.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "halt/ask.hpp"

namespace pool {

// Counts the work of a long pass and asks its stop by amount of work, never
// by the clock: each time the count passes another multiple of the step (a
// count that passes several at once asks once). Once the stop has answered
// true, every later piece is to be skipped and the stop is not asked again;
// what the pass made is then meaningless. Safe to use from the pool's
// threads.
class Meter {
public:
    // Asks `stopped` every `step` units of work (multiply-adds, bytes,
    // entries: the pass counts its own units). An empty `stopped` never
    // stops.
    Meter(halt::Ask stopped, double step)
        : stopped_(std::move(stopped)), step_(static_cast<std::uint64_t>(step)) {}
    Meter(const Meter&) = delete;
    Meter& operator=(const Meter&) = delete;

    // Counts a piece of `work` units, done or about to be done; false when
    // the work is to end (the piece, if not yet done, is skipped).
    bool go(double work);
    bool halted() const { return halted_.load(std::memory_order_relaxed); }
    // Units counted so far.
    double total() const { return static_cast<double>(count_.load(std::memory_order_relaxed)); }

private:
    halt::Ask stopped_;
    std::uint64_t step_;
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> halted_{false};
};

}  // namespace pool
