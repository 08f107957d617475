// src/run/stop.hpp — the stop token shared by long-running work.
//
// A token is a shared flag plus an optional deadline on the monotonic clock.
// Copies share the flag (a request through any copy is seen by all) and each
// holds its own deadline. Long loops poll `reason()`; it costs one relaxed
// byte load, plus a clock read only when a deadline or a watch exists.
//
// A watched token also looks, at most once per interval, at whether the
// work can still deliver its results (a job's run folder still where it
// was made): once that look fails, the token answers as if a stop had been
// requested, so that the work ends at its next question and the caller
// reports what failed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "halt/ask.hpp"

namespace run {

enum class StopReason { Timeout, Requested };

// "timeout" or "requested", as written into events.
const char* to_text(StopReason reason);

class Stop {
public:
    using Clock = std::chrono::steady_clock;

    // A fresh token. With a timeout, the deadline is now plus the timeout; a
    // timeout beyond the clock's range means no deadline, and a negative one
    // counts as zero.
    static Stop make(std::optional<Clock::duration> timeout = std::nullopt);
    // The same with a timeout in seconds: NaN or ≤ 0 count as zero, +inf and
    // anything beyond the clock's range mean no deadline.
    static Stop after_seconds(std::optional<double> seconds);
    // A token sharing `other`'s flag and watch with a deadline of its own.
    static Stop sharing(const Stop& other, std::optional<Clock::time_point> deadline);
    // This token (sharing its flag and deadline) watched by `lost`, asked
    // from any thread at most once per `every` (the first time at the first
    // question past `every`): once it answers true, `reason()` answers
    // Requested (the shared flag is left alone). `lost` must be safe to call
    // from several threads and must outlive the token.
    Stop watched(std::function<bool()> lost, Clock::duration every) const;

    // Sets the shared flag; idempotent.
    void request() const { flag_->store(true, std::memory_order_relaxed); }
    bool requested() const { return flag_->load(std::memory_order_relaxed); }
    // Requested if the flag is set (even past the deadline), else timeout
    // once the deadline has passed, else nothing.
    std::optional<StopReason> reason() const {
        if (requested()) return StopReason::Requested;
        if (watch_ && watch_->lost_now()) return StopReason::Requested;
        if (!deadline_) return std::nullopt;
        if (Clock::now() >= *deadline_) return StopReason::Timeout;
        return std::nullopt;
    }
    const std::optional<Clock::time_point>& deadline() const { return deadline_; }
    // The stop question of long work built on this token: true once it has
    // a reason. It refers to this token, which must outlive it.
    halt::Ask ask() const {
        return [this] { return reason().has_value(); };
    }

    // Converts seconds to a deadline from now, saturating as `after_seconds`.
    static std::optional<Clock::time_point> deadline_after(double seconds);

private:
    // The look of a watched token: `lost` asked by one thread at a time once
    // its time has come, its true answer kept.
    struct Watch {
        std::function<bool()> lost;
        Clock::duration every;
        std::atomic<Clock::rep> next;  // when the next look is due (ticks since the epoch)
        std::atomic<bool> gone{false};
        bool lost_now();
    };
    Stop(std::shared_ptr<std::atomic<bool>> flag, std::optional<Clock::time_point> deadline,
         std::shared_ptr<Watch> watch = nullptr)
        : flag_(std::move(flag)), deadline_(deadline), watch_(std::move(watch)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
    std::optional<Clock::time_point> deadline_;
    std::shared_ptr<Watch> watch_;
};

}  // namespace run
