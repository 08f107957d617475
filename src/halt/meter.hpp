// src/halt/meter.hpp — asking the stop by amount of work.
//
// A long pass counts its work in units of its own (multiply-adds, bytes,
// cells, entries) and asks its stop each time the count passes another
// multiple of the meter's step; a piece that passes several multiples at
// once asks once. The questions fall at the same amounts of work on any
// machine, at any load and with any number of threads, never by the clock;
// work shorter than one step never asks. Once the ask has answered true the
// meter stays stopped and asks no more: the pass skips what is left, and
// what it made is then meaningless.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "halt/ask.hpp"

namespace halt {

// `Shared`: the pool's threads count on the one meter at once (atomic
// counts); otherwise one thread owns it and counts without atomics.
template <bool Shared>
class BasicMeter {
    using Count = std::conditional_t<Shared, std::atomic<std::uint64_t>, std::uint64_t>;
    using Flag = std::conditional_t<Shared, std::atomic<bool>, bool>;

public:
    // Asks `until` every `step` units of work (a step below 1 counts as 1); an
    // empty ask never stops.
    BasicMeter(Ask until, double step)
        : ask_(std::move(until)), step_(step >= 1 ? static_cast<std::uint64_t>(step) : 1) {}
    BasicMeter(const BasicMeter&) = delete;
    BasicMeter& operator=(const BasicMeter&) = delete;

    // Counts `units` of work, done or about to be done; true when the work
    // must end (a piece not yet done is then skipped).
    // A fractional or negative amount counts its whole part (at least 0).
    template <class W>
        requires std::is_arithmetic_v<W>
    bool add(W units) {
        if constexpr (std::is_floating_point_v<W>)
            return add_units(static_cast<std::uint64_t>(units > W(0) ? units : W(0)));
        else
            return add_units(static_cast<std::uint64_t>(units));
    }
    // Asks at once, between pieces of work that are not counted; true when
    // the work must end.
    bool ask() {
        if (stopped()) return true;
        if (!ask_) return false;
        bump(questions_);
        if (!ask_()) return false;
        set(stopped_);
        return true;
    }
    // True once the ask has answered true.
    bool stopped() const { return get(stopped_); }
    // Units counted so far, and the questions asked.
    double total() const { return static_cast<double>(get(count_)); }
    std::uint64_t questions() const { return get(questions_); }
    // The ask itself, for work that asks it directly.
    const Ask& asker() const { return ask_; }

private:
    bool add_units(std::uint64_t units) {
        if (stopped()) return true;
        if constexpr (!Shared) {
            // One thread: the next multiple of the step is kept, so that the
            // work between two questions costs an addition and a comparison
            // (the loops of one thread count every few operations).
            count_ += units;
            if (count_ < next_) return false;
            next_ = (count_ / step_ + 1) * step_;
            return ask();
        } else {
            const std::uint64_t before = fetch_add(units);
            if ((before + units) / step_ == before / step_) return false;
            return ask();
        }
    }
    std::uint64_t fetch_add(std::uint64_t units) {
        if constexpr (Shared) {
            return count_.fetch_add(units, std::memory_order_relaxed);
        } else {
            const std::uint64_t before = count_;
            count_ += units;
            return before;
        }
    }
    static void bump(Count& c) {
        if constexpr (Shared)
            c.fetch_add(1, std::memory_order_relaxed);
        else
            ++c;
    }
    static void set(Flag& f) {
        if constexpr (Shared)
            f.store(true, std::memory_order_relaxed);
        else
            f = true;
    }
    template <class V>
    static auto get(const V& v) {
        if constexpr (Shared)
            return v.load(std::memory_order_relaxed);
        else
            return v;
    }

    Ask ask_;
    std::uint64_t step_;
    Count count_{0};
    Count questions_{0};
    Flag stopped_{false};
    // One thread's: the first multiple of the step above the count.
    std::uint64_t next_ = step_;
};

// A meter the pool's threads share within one pass.
using Meter = BasicMeter<true>;
// A meter one thread owns.
using LocalMeter = BasicMeter<false>;

}  // namespace halt
