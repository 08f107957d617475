// The stop token: flag sharing, deadlines and their saturation.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include "run/stop.hpp"

namespace {

using run::Stop;
using run::StopReason;

TEST(Stop, WithoutTimeoutOnlyARequestStops) {
    const Stop s = Stop::make();
    EXPECT_FALSE(s.reason().has_value());
    s.request();
    s.request();
    EXPECT_EQ(s.reason(), StopReason::Requested);
    EXPECT_STREQ(run::to_text(*s.reason()), "requested");
}

TEST(Stop, ZeroTimeoutIsDueAtOnceAndARequestWins) {
    const Stop s = Stop::make(std::chrono::nanoseconds(0));
    EXPECT_EQ(s.reason(), StopReason::Timeout);
    EXPECT_STREQ(run::to_text(StopReason::Timeout), "timeout");
    s.request();
    EXPECT_EQ(s.reason(), StopReason::Requested);
}

TEST(Stop, CopiesShareTheFlagButNotTheDeadline) {
    const Stop a = Stop::make();
    const Stop b = a;
    const Stop c = Stop::sharing(a, Stop::Clock::now() + std::chrono::hours(1));
    EXPECT_FALSE(c.reason().has_value());
    std::thread([&] { b.request(); }).join();
    EXPECT_EQ(a.reason(), StopReason::Requested);
    EXPECT_EQ(c.reason(), StopReason::Requested);
    EXPECT_FALSE(a.deadline().has_value());
    EXPECT_TRUE(c.deadline().has_value());
}

TEST(Stop, HugeTimeoutsMeanNoDeadlineInsteadOfWrapping) {
    const Stop a = Stop::make(Stop::Clock::duration::max());
    EXPECT_FALSE(a.deadline().has_value());
    EXPECT_FALSE(a.reason().has_value());
    for (double s : {1e300, std::numeric_limits<double>::infinity(), 9.3e18}) {
        const Stop b = Stop::after_seconds(s);
        EXPECT_FALSE(b.deadline().has_value()) << s;
        EXPECT_FALSE(b.reason().has_value()) << s;
    }
    const Stop c = Stop::after_seconds(3600.0);
    ASSERT_TRUE(c.deadline().has_value());
    EXPECT_FALSE(c.reason().has_value());
    EXPECT_EQ(Stop::after_seconds(0.0).reason(), StopReason::Timeout);
    EXPECT_EQ(Stop::after_seconds(std::nan("")).reason(), StopReason::Timeout);
}

TEST(Stop, ShortTimeoutExpires) {
    // The deadline is checked by its value, never by racing the clock: it
    // lies 10 ms after a moment between the two readings around its making.
    const auto before = Stop::Clock::now();
    const Stop s = Stop::after_seconds(0.01);
    const auto after = Stop::Clock::now();
    ASSERT_TRUE(s.deadline().has_value());
    EXPECT_GE(*s.deadline(), before + std::chrono::milliseconds(10));
    EXPECT_LE(*s.deadline(), after + std::chrono::milliseconds(10));
    // Not due before its deadline (a token whose deadline is an hour away),
    // due once the clock has reached it, however long that took.
    EXPECT_FALSE(Stop::sharing(s, Stop::Clock::now() + std::chrono::hours(1)).reason().has_value());
    while (Stop::Clock::now() < *s.deadline()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(s.reason(), StopReason::Timeout);
}

}  // namespace
