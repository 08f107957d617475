// src/circuit/poll.hpp — how long circuit computations learn that their
// caller wants them to stop.
//
// A computation counts its work in units of about one complex multiply-add
// and asks the caller's poll once per `quantum` units: the time between two
// questions is bounded by work, never by the clock, and does not depend on
// the circuit's size.
#pragma once

#include <cstddef>
#include <functional>
#include <utility>

#include "halt/ask.hpp"

namespace circuit {

class Poll {
public:
    // Never stops.
    Poll() = default;
    explicit Poll(halt::Ask ask) : ask_(std::move(ask)) {}
    // True once the caller wants the computation to stop.
    bool operator()() const { return ask_ && ask_(); }

private:
    halt::Ask ask_;
};

// The work done on one thread since the last question; a null poll never
// stops. Once stopped, it stays stopped. It also tells the work whether its
// results are best stored past the caches.
class Ticker {
public:
    static constexpr std::size_t quantum = std::size_t{1} << 16;

    // `bypass_caches`: the results are much larger than the caches, so
    // their stores may go past them.
    explicit Ticker(const Poll* poll = nullptr, bool bypass_caches = false)
        : poll_(poll), bypass_caches_(bypass_caches) {}
    // Counts `units` of work; true when the computation must stop.
    bool add(std::size_t units) {
        if (stopped_) return true;
        work_ += units;
        if (work_ < quantum) return false;
        work_ %= quantum;
        ++questions_;
        stopped_ = poll_ != nullptr && (*poll_)();
        return stopped_;
    }
    // Asks at once (between pieces of work that are not counted).
    bool now() {
        if (!stopped_ && poll_ != nullptr) {
            ++questions_;
            stopped_ = (*poll_)();
        }
        return stopped_;
    }
    bool stopped() const { return stopped_; }
    std::size_t questions() const { return questions_; }
    bool bypass_caches() const { return bypass_caches_; }
    // The poll it asks (null: never stops), for work that asks it directly.
    const Poll* poll() const { return poll_; }

private:
    const Poll* poll_;
    bool bypass_caches_;
    std::size_t work_ = 0;
    std::size_t questions_ = 0;
    bool stopped_ = false;
};

}  // namespace circuit
