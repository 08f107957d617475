// src/run/stop.cpp — making stop tokens and their deadlines.
#include "run/stop.hpp"

#include <cmath>
#include <limits>

namespace run {

const char* to_text(StopReason reason) { return reason == StopReason::Timeout ? "timeout" : "requested"; }

Stop Stop::make(std::optional<Clock::duration> timeout) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (!timeout) return Stop(std::move(flag), std::nullopt);
    const auto now = Clock::now();
    auto t = *timeout;
    if (t < Clock::duration::zero()) t = Clock::duration::zero();
    // now + t must not pass the clock's largest reading.
    if (t > Clock::time_point::max() - now) return Stop(std::move(flag), std::nullopt);
    return Stop(std::move(flag), now + t);
}

std::optional<Stop::Clock::time_point> Stop::deadline_after(double seconds) {
    const auto now = Clock::now();
    // Written as a negated comparison because NaN compares false with everything, so it lands here
    // too.
    if (!(seconds > 0)) return now;  // NaN, zero and negatives: already due
    using Ticks = Clock::duration;
    // A tick lasts num/den seconds, so seconds times den/num gives ticks: with a period of 1/1000
    // s, 1.5 becomes 1500.
    const double ticks = seconds * (static_cast<double>(Ticks::period::den) / static_cast<double>(Ticks::period::num));
    const double room = static_cast<double>((Clock::time_point::max() - now).count());
    // Compared as doubles before the cast below, since converting a double that does not fit the
    // integer type is undefined; +inf also ends here.
    if (!(ticks < room)) return std::nullopt;  // beyond the clock: no deadline
    return now + Ticks(static_cast<Ticks::rep>(ticks));
}

Stop Stop::after_seconds(std::optional<double> seconds) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    if (!seconds) return Stop(std::move(flag), std::nullopt);
    return Stop(std::move(flag), deadline_after(*seconds));
}

Stop Stop::sharing(const Stop& other, std::optional<Clock::time_point> deadline) {
    // The watch is passed on as the same object, so a loss found through either token shows in
    // both; other's deadline is not taken over.
    return Stop(other.flag_, deadline, other.watch_);
}

// The returned token gets a new Watch, which replaces any watch this token has; this token itself
// is unchanged.
Stop Stop::watched(std::function<bool()> lost, Clock::duration every) const {
    auto watch = std::make_shared<Watch>();
    watch->lost = std::move(lost);
    watch->every = every < Clock::duration::zero() ? Clock::duration::zero() : every;
    watch->next.store((Clock::now() + watch->every).time_since_epoch().count(), std::memory_order_relaxed);
    return Stop(flag_, deadline_, std::move(watch));
}

bool Stop::Watch::lost_now() {
    // A loss is final: from here on neither the clock is read nor lost called.
    if (gone.load(std::memory_order_relaxed)) return true;
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep due = next.load(std::memory_order_relaxed);
    if (now < due) return false;
    // One thread looks; the others go on until the next interval.
    if (!next.compare_exchange_strong(due, now + every.count(), std::memory_order_relaxed)) return false;
    // The due time has already moved on, so a slow lost() does not hold up other threads. An empty
    // function counts as nothing lost, as calling it would throw.
    if (lost && lost()) gone.store(true, std::memory_order_relaxed);
    // Reads the shared answer, which an overlapping look by another thread may have set.
    return gone.load(std::memory_order_relaxed);
}

}  // namespace run
