// The stop token: flag sharing, deadlines and their saturation.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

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

namespace {

TEST(Stop, AWatchedTokenLooksAtMostOncePerIntervalAndKeepsALoss) {
    // With no interval every question looks; the loss is kept once seen and
    // the shared flag is left alone.
    std::atomic<int> looks{0};
    std::atomic<bool> lost{false};
    const Stop base = Stop::make();
    const Stop w = base.watched([&] { ++looks; return lost.load(); }, Stop::Clock::duration::zero());
    EXPECT_FALSE(w.reason().has_value());
    EXPECT_FALSE(w.reason().has_value());
    EXPECT_EQ(looks.load(), 2);
    lost = true;
    EXPECT_EQ(w.reason(), StopReason::Requested);
    lost = false;
    EXPECT_EQ(w.reason(), StopReason::Requested);
    EXPECT_EQ(looks.load(), 3);
    EXPECT_FALSE(base.requested());
    EXPECT_FALSE(base.reason().has_value());
    // A token sharing it keeps the watch; a request still reads as one.
    EXPECT_EQ(Stop::sharing(w, std::nullopt).reason(), StopReason::Requested);

    // An interval an hour long: no look before it, whatever the questions.
    std::atomic<int> later{0};
    const Stop h = base.watched([&] { ++later; return true; }, std::chrono::hours(1));
    for (int i = 0; i < 1000; ++i) EXPECT_FALSE(h.reason().has_value());
    EXPECT_EQ(later.load(), 0);
}

TEST(Stop, AWatchedTokenAnswersTheLossWithinItsIntervalFromAnyThread) {
    // Threads asking at once: one look per interval, and every thread sees
    // the loss once the look has seen it. Waits on the answer, not the clock.
    std::atomic<int> looks{0};
    std::atomic<bool> lost{false};
    const Stop w = Stop::make().watched([&] { ++looks; return lost.load(); }, std::chrono::milliseconds(1));
    lost = true;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!w.reason()) std::this_thread::yield();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(w.reason(), StopReason::Requested);
    EXPECT_GE(looks.load(), 1);
}

}  // namespace
