// The worker thread behind the module's interruptible calls, without Python.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "../../python/src/lib/worker.hpp"
#include "run/stop.hpp"

namespace {

using namespace std::chrono_literals;
using _tavrinel::worker::run;

// A long computation that stops only when asked: it counts its steps and
// returns how it ended.
struct LongWork {
    run::Stop stop;
    std::atomic<long> steps{0};
    std::string operator()() {
        while (!stop.reason()) {
            steps.fetch_add(1, std::memory_order_relaxed);
            std::this_thread::sleep_for(100us);
        }
        return stop.reason() == run::StopReason::Requested ? "requested" : "timeout";
    }
};

TEST(Worker, TicksWhileTheWorkRunsAndStopsItThroughTheToken) {
    LongWork work{run::Stop::make()};
    int ticks = 0, after_the_request = 0;
    bool asked = false;
    // A tick "sees a signal" once the work has begun (its first step is the
    // event waited for, however many ticks a busy machine takes to get
    // there): it requests the stop and reports it.
    const std::string how = run(work, 1ms, [&] {
        if (asked) ++after_the_request;
        ++ticks;
        if (work.steps.load() == 0) return false;
        work.stop.request();
        asked = true;
        return true;
    });
    EXPECT_EQ(how, "requested");
    EXPECT_TRUE(asked);
    // No tick after the one that asked for the stop, however long the work
    // takes to notice.
    EXPECT_EQ(after_the_request, 0);
    EXPECT_GE(ticks, 1);
    EXPECT_GT(work.steps.load(), 0);
}

TEST(Worker, WorkThatStopsByItsDeadlineEndsTheWait) {
    // The work runs until a tick has been made and its deadline has passed,
    // in whichever order they come: no outcome depends on the machine's
    // speed.
    const run::Stop stop = run::Stop::after_seconds(0.02);
    std::atomic<int> ticks{0};
    auto work = [&]() -> std::string {
        while (ticks.load() == 0 || !stop.reason()) std::this_thread::sleep_for(100us);
        return stop.reason() == run::StopReason::Timeout ? "timeout" : "requested";
    };
    EXPECT_EQ(run(work, 1ms, [&] { return ++ticks, false; }), "timeout");
    EXPECT_GE(ticks.load(), 1);
}

TEST(Worker, AQuickResultIsNoticedWithoutWaitingForThePeriod) {
    // With a period of an hour, the call returns only because the worker's
    // message ends the wait; no tick is ever made.
    auto work = [] { return 42; };
    int ticks = 0;
    EXPECT_EQ(run(work, std::chrono::hours(1), [&] { return ++ticks, false; }), 42);
    EXPECT_EQ(ticks, 0);
}

TEST(Worker, AnExceptionOfTheWorkIsRethrownOnTheCallingThread) {
    auto work = []() -> int { throw std::length_error("broken invariant"); };
    int ticks = 0;
    try {
        run(work, std::chrono::hours(1), [&] { return ++ticks, false; });
        FAIL() << "no exception";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "broken invariant");
    }
    EXPECT_EQ(ticks, 0);
}

TEST(Worker, AFaultAfterAStopRequestStillReachesTheCaller) {
    run::Stop stop = run::Stop::make();
    auto work = [&]() -> int {
        while (!stop.requested()) std::this_thread::sleep_for(100us);
        throw std::runtime_error("fault while stopping");
    };
    EXPECT_THROW(run(work, 1ms, [&] { return stop.request(), true; }), std::runtime_error);
}

TEST(Worker, MoveOnlyResultsCrossBackThroughTheJoin) {
    auto work = [] { return std::make_unique<std::string>(1000, 'x'); };
    auto r = run(work, 1ms, [] { return false; });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), 1000u);
}

}  // namespace
