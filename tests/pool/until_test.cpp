// Loops that can be stopped: chunks that count on a meter, the map of work
// that answers an outcome, and output made in parallel and taken in order.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "error/error.hpp"
#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "halt/outcome.hpp"
#include "pool/pool.hpp"

namespace {

// The threads on which a stop has been seen: no piece may begin on one of
// them afterwards.
class Seen {
public:
    void saw() {
        const std::lock_guard<std::mutex> hold(lock_);
        threads_.insert(std::this_thread::get_id());
    }
    bool here() {
        const std::lock_guard<std::mutex> hold(lock_);
        return threads_.contains(std::this_thread::get_id());
    }

private:
    std::mutex lock_;
    std::set<std::thread::id> threads_;
};

struct ChunkCase {
    std::size_t n, grain;
    double step;
    std::size_t questions;  // with a stop that never comes: one per `step` chunks passed
};

const ChunkCase kChunkCases[] = {
    {0, 8, 1, 0}, {5, 8, 1, 1}, {64, 8, 1, 8}, {65, 8, 1, 9}, {1000, 7, 3, 47}, {1000, 0, 10, 100}, {10, 1, 11, 0},
};

// Without a stop the pass writes what for_chunks writes, asks once per
// `step` chunks, and does so alike on one thread and on four.
TEST(ChunksUntil, WholeWithoutAStopAndAsksByChunksOnAnyThreadCount) {
    for (const ChunkCase& c : kChunkCases) {
        SCOPED_TRACE(testing::Message() << c.n << " by " << c.grain << " step " << c.step);
        std::vector<std::size_t> plain(c.n, 0);
        pool::for_chunks(c.n, c.grain, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) plain[i] = i * i % 31 + b;
        });
        for (int threads : {1, 4}) {
            oneapi::tbb::task_arena(threads).execute([&] {
                std::atomic<std::size_t> asked{0};
                halt::Meter meter([&] { return ++asked, false; }, c.step);
                std::vector<std::size_t> out(c.n, 0);
                const auto whole = pool::for_chunks_until(c.n, c.grain, meter, [&](std::size_t b, std::size_t e) {
                    for (std::size_t i = b; i < e; ++i) out[i] = i * i % 31 + b;
                });
                EXPECT_TRUE(whole.done()) << threads;
                EXPECT_EQ(out, plain) << threads;
                EXPECT_EQ(asked.load(), c.questions) << threads;
            });
        }
    }
}

// A stop that answers true from its k-th question on: exactly the k − 1
// chunks whose question answered false run, on any number of threads (a
// chunk that finds the meter stopped neither asks nor runs), none begins on
// a thread after it has seen the stop, and the pass answers stopped.
TEST(ChunksUntil, AStopLandsMidLoopAndNoChunkBeginsAfterIt) {
    constexpr std::size_t n = 4000, grain = 10;
    for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{37}, std::size_t{400}}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "stop at question " << k << " on " << threads << " threads");
            oneapi::tbb::task_arena(threads).execute([&] {
                std::atomic<std::size_t> asked{0}, ran{0};
                std::atomic<bool> late{false};
                Seen seen;
                halt::Meter meter(
                    [&] {
                        if (++asked < k) return false;
                        seen.saw();
                        return true;
                    },
                    1);
                const auto pass = pool::for_chunks_until(n, grain, meter, [&](std::size_t, std::size_t) {
                    if (seen.here()) late = true;
                    ++ran;
                });
                EXPECT_TRUE(pass.stopped());
                EXPECT_EQ(ran.load(), k - 1);
                EXPECT_FALSE(late.load());
                // The pass asks no more once the meter has stopped: a later
                // pass on it runs nothing.
                const std::size_t before = asked.load();
                EXPECT_TRUE(pool::for_chunks_until(n, grain, meter, [&](std::size_t, std::size_t) { ++ran; }).stopped());
                EXPECT_EQ(asked.load(), before);
                EXPECT_EQ(ran.load(), k - 1);
            });
        }
    }
}

// The outcome map gathers in input order; among the indices that ran, the
// error of the smallest wins, over a stop too; a stop alone answers stopped.
TEST(MapUntil, CollectsInOrderAndPutsTheFirstErrorBeforeAStop) {
    for (int threads : {1, 4}) {
        oneapi::tbb::task_arena(threads).execute([&] {
            SCOPED_TRACE(threads);
            auto squares = pool::map_indexed_until<std::size_t>(
                1000, [](std::size_t i) -> halt::Outcome<std::size_t> { return i * i; });
            ASSERT_TRUE(squares.done());
            ASSERT_EQ(squares->size(), 1000u);
            for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ((*squares)[i], i * i);
            EXPECT_TRUE(pool::map_indexed_until<int>(0, [](std::size_t) -> halt::Outcome<int> { return 1; }).done());
            auto failed = pool::map_indexed_until<int>(200, [](std::size_t i) -> halt::Outcome<int> {
                if (i % 2 == 1 && i >= 3) return error::invalid("item", "failed at " + std::to_string(i));
                return 1;
            });
            ASSERT_TRUE(failed.failed());
            EXPECT_EQ(failed.error().to_text(), "invalid item: failed at 3");
            auto stopped = pool::map_indexed_until<int>(200, [](std::size_t i) -> halt::Outcome<int> {
                if (i == 150) return halt::stopped;
                return static_cast<int>(i);
            });
            EXPECT_TRUE(stopped.stopped());
        });
    }
    // On one thread the indices run in order: those before the stop all
    // ran, and the failure among them is the answer.
    oneapi::tbb::task_arena(1).execute([&] {
        auto both = pool::map_indexed_until<int>(200, [](std::size_t i) -> halt::Outcome<int> {
            if (i == 7 || i == 9) return error::invalid("item", "failed at " + std::to_string(i));
            if (i == 8) return halt::stopped;
            return 1;
        });
        ASSERT_TRUE(both.failed());
        EXPECT_EQ(both.error().to_text(), "invalid item: failed at 7");
    });
}

// Once an index has answered stopped, no index begins on the thread that
// saw it, and on one thread none after it at all.
TEST(MapUntil, NoIndexBeginsAfterAStopIsSeen) {
    constexpr std::size_t n = 2000, at = 500;
    for (int threads : {1, 4}) {
        oneapi::tbb::task_arena(threads).execute([&] {
            SCOPED_TRACE(threads);
            std::atomic<std::size_t> begun{0};
            std::atomic<bool> late{false};
            Seen seen;
            auto out = pool::map_indexed_until<int>(n, [&](std::size_t i) -> halt::Outcome<int> {
                if (seen.here()) late = true;
                ++begun;
                if (i < at) return 1;
                seen.saw();
                return halt::stopped;
            });
            EXPECT_TRUE(out.stopped());
            EXPECT_FALSE(late.load());
            if (threads == 1) {
                EXPECT_EQ(begun.load(), at + 1);
            }
        });
    }
}

struct OrderedCase {
    std::size_t n, in_flight;
    double step;
    std::vector<std::size_t> questions;  // the indices whose take asks
};

// Index i counts (i mod 3) + 1 units: 1, 3, 6, 7, 9, 12, 13, 15, 18, 19, ...
// in all after each take.
std::size_t ordered_units(std::size_t i) { return i % 3 + 1; }

// Without a stop every index is made once and taken once, in index order,
// after it was made; the stop is asked just before the takes whose units
// pass another multiple of the step (none for work shorter than a step),
// alike on one thread and on four.
TEST(OrderedUntil, TakesEveryIndexInOrderAndAsksByUnitsOnAnyThreadCount) {
    std::vector<std::size_t> every(2000);
    std::iota(every.begin(), every.end(), std::size_t{0});
    const OrderedCase cases[] = {
        {0, 4, 1, {}},         {10, 1, 4, {2, 4, 5, 8}}, {10, 3, 4, {2, 4, 5, 8}},
        {10, 16, 100, {}},     {2000, 8, 1, every},
    };
    for (const OrderedCase& c : cases) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << c.n << " in flight " << c.in_flight << " step " << c.step << " on "
                                            << threads << " threads");
            oneapi::tbb::task_arena(threads).execute([&] {
                std::vector<std::size_t> taken, asked;
                std::vector<std::atomic<int>> made(c.n);
                halt::LocalMeter meter([&] { return asked.push_back(taken.size()), false; }, c.step);
                const auto whole = pool::ordered_until(
                    c.n, c.in_flight, meter, ordered_units, [&](std::size_t i) { ++made[i]; },
                    [&](std::size_t i) -> error::Result<void> {
                        EXPECT_EQ(made[i].load(), 1) << i;
                        taken.push_back(i);
                        return {};
                    });
                EXPECT_TRUE(whole.done());
                ASSERT_EQ(taken.size(), c.n);
                for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(taken[i], i);
                EXPECT_EQ(asked, c.questions);
            });
        }
    }
}

// A stop answered true at the k-th question, or a take failing at index f:
// the indices before are taken, in order, and nothing after; no more is
// asked; no index begins on a thread once it has seen the end, and none
// beyond what was in flight then; the answer is stopped, or the failure. A
// later pass on the stopped meter makes, takes and asks nothing.
TEST(OrderedUntil, AStopOrAFailedTakeEndsThePassAndNoIndexBeginsAfterIt) {
    constexpr std::size_t n = 2000, in_flight = 8, never = n + 1;
    struct End {
        std::size_t stop_at, fail_at;
    };
    for (const End end : {End{1, never}, End{2, never}, End{300, never}, End{n, never}, End{never, 0},
                          End{never, 450}}) {
        for (int threads : {1, 4}) {
            SCOPED_TRACE(testing::Message() << "stop at question " << end.stop_at << ", failure at " << end.fail_at
                                            << " on " << threads << " threads");
            oneapi::tbb::task_arena(threads).execute([&] {
                std::atomic<std::size_t> asked{0}, made{0};
                std::atomic<bool> late{false};
                std::vector<std::size_t> taken;
                Seen seen;
                halt::LocalMeter meter(
                    [&] {
                        if (++asked < end.stop_at) return false;
                        seen.saw();
                        return true;
                    },
                    1);
                const auto make = [&](std::size_t) {
                    if (seen.here()) late = true;
                    ++made;
                };
                const auto pass = pool::ordered_until(
                    n, in_flight, meter, [](std::size_t) { return 1; }, make,
                    [&](std::size_t i) -> error::Result<void> {
                        if (i == end.fail_at) {
                            seen.saw();
                            return std::unexpected(error::invalid("item", "failed at " + std::to_string(i)));
                        }
                        taken.push_back(i);
                        return {};
                    });
                const std::size_t ended = std::min(end.stop_at - 1, end.fail_at);  // the indices taken
                ASSERT_EQ(taken.size(), ended);
                for (std::size_t i = 0; i < ended; ++i) ASSERT_EQ(taken[i], i);
                if (end.fail_at == never) {
                    EXPECT_TRUE(pass.stopped());
                } else {
                    ASSERT_TRUE(pass.failed());
                    EXPECT_EQ(pass.error().to_text(), "invalid item: failed at " + std::to_string(end.fail_at));
                }
                EXPECT_EQ(asked.load(), ended + 1);
                EXPECT_FALSE(late.load());
                EXPECT_LE(made.load(), ended + in_flight);
                if (end.fail_at != never) return;
                const std::size_t before = made.load();
                const auto again = pool::ordered_until(
                    n, in_flight, meter, [](std::size_t) { return 1; }, make,
                    [&](std::size_t i) -> error::Result<void> {
                        taken.push_back(i);
                        return {};
                    });
                EXPECT_TRUE(again.stopped());
                EXPECT_EQ(made.load(), before);
                EXPECT_EQ(taken.size(), ended);
                EXPECT_EQ(asked.load(), ended + 1);
            });
        }
    }
}

}  // namespace
