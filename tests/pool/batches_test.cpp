// Passes in batches of whole chunks with a question between batches, and the
// meter that asks a stop by amount of work.
#include <gtest/gtest.h>

#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "halt/ask.hpp"
#include "halt/meter.hpp"
#include "pool/pool.hpp"

namespace {

using Chunks = std::vector<std::pair<std::size_t, std::size_t>>;

// The chunks a pass calls its body on, in order of their start.
template <class Pass>
Chunks chunks_of(Pass&& pass) {
    Chunks seen;
    std::mutex lock;
    pass([&](std::size_t b, std::size_t e) {
        const std::lock_guard<std::mutex> hold(lock);
        seen.emplace_back(b, e);
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

struct BatchCase {
    std::size_t n, grain, batch;
    std::size_t batches;  // ceil(n / (grain · batch)), grain and batch 0 counting as 1
};

const BatchCase kBatchCases[] = {
    {0, 4, 2, 0}, {1, 4, 2, 1}, {8, 4, 2, 1}, {9, 4, 2, 2}, {100, 7, 3, 5}, {100, 0, 0, 100}, {1000, 1, 1000, 1},
    {1001, 1, 1000, 2}, {1001, 3, std::size_t(-1), 1},
};

// The batches run the chunks of one plain loop, each once, whatever the
// arena's thread count; the question comes after each batch, with the
// batch's range, and a pass that is never stopped is whole.
TEST(Batches, RunTheChunksOfOnePassAndAskAfterEachBatch) {
    for (const BatchCase& c : kBatchCases) {
        SCOPED_TRACE(testing::Message() << c.n << " by " << c.grain << " in " << c.batch);
        const Chunks plain = chunks_of([&](auto f) { pool::for_chunks(c.n, c.grain, f); });
        for (int threads : {1, 4}) {
            oneapi::tbb::task_arena(threads).execute([&] {
                Chunks ranges;
                bool whole = false;
                const Chunks batched = chunks_of([&](auto f) {
                    whole = pool::for_batches(c.n, c.grain, c.batch, f, [&](std::size_t b, std::size_t e) {
                        ranges.emplace_back(b, e);
                        return true;
                    });
                });
                EXPECT_TRUE(whole);
                EXPECT_EQ(batched, plain);
                ASSERT_EQ(ranges.size(), c.batches);
                // The batches tile [0, n) in order.
                for (std::size_t k = 0; k < ranges.size(); ++k) {
                    EXPECT_EQ(ranges[k].first, k == 0 ? 0 : ranges[k - 1].second);
                    EXPECT_GT(ranges[k].second, ranges[k].first);
                }
                if (!ranges.empty()) {
                    EXPECT_EQ(ranges.back().second, c.n);
                }
            });
        }
    }
}

// A stop asked between batches (never after the last): the k-th question
// answered true ends the pass there, and no chunk after that batch runs.
TEST(Batches, AStopBetweenBatchesLeavesNoLaterBatchRun) {
    constexpr std::size_t n = 1000, grain = 10, batch = 3;  // 34 batches
    std::vector<int> values(n, 0);
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<int>(i * i % 97);
    int asked = 0;
    std::vector<int> plain(n, 0), out(n, 0);
    pool::for_chunks(n, grain, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) plain[i] = values[i] + 1;
    });
    const halt::Ask never = [&] { return ++asked, false; };
    ASSERT_TRUE(pool::for_batches_until(n, grain, batch, never, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) out[i] = values[i] + 1;
    }));
    EXPECT_EQ(asked, 33);
    EXPECT_EQ(out, plain);
    EXPECT_TRUE(pool::for_batches_until(n, grain, batch, nullptr, [](std::size_t, std::size_t) {}));
    for (int k : {1, 17, 33}) {
        int questions = 0;
        std::vector<char> ran(n, 0);
        const halt::Ask at_k = [&] { return ++questions >= k; };
        EXPECT_FALSE(pool::for_batches_until(n, grain, batch, at_k, [&](std::size_t b, std::size_t e) {
            for (std::size_t i = b; i < e; ++i) ran[i] = 1;
        }));
        EXPECT_EQ(questions, k);
        // Exactly the first k batches ran.
        const std::size_t done = static_cast<std::size_t>(k) * grain * batch;
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(ran[i], i < done ? 1 : 0) << k << " at " << i;
    }
}

// The meter asks each time its count passes another multiple of the step
// (once for a piece that passes several), never when nothing is to be asked,
// and once the stop has said yes it skips every piece without asking again.
TEST(Meter, AsksEachTimeTheCountPassesAStep) {
    struct Case {
        double step;
        std::vector<double> pieces;
        int questions;  // with a stop that never comes
    };
    const Case cases[] = {
        {10, {3, 3, 3}, 0},            // 9: below the first step
        {10, {3, 3, 3, 1}, 1},         // exactly 10
        {10, {25}, 1},                 // passes 10 and 20 at once
        {10, {25, 5, 1, 9}, 3},        // 25, 30, 31, 40
        {10, {0, -4, 0}, 0},           // nothing counts
        {0, {1, 1, 1}, 3},             // a step of 0 counts as 1
        {4194304, {1e9}, 1},
    };
    for (const Case& c : cases) {
        int asked = 0;
        halt::Meter meter([&] { return ++asked, false; }, c.step);
        double total = 0;
        for (double w : c.pieces) {
            EXPECT_FALSE(meter.add(w));
            total += std::max(0.0, w);
        }
        EXPECT_EQ(asked, c.questions) << c.step;
        EXPECT_EQ(meter.total(), total);
        EXPECT_FALSE(meter.stopped());
    }
    // Stopped at the second question: halted, and asked no more.
    int asked = 0;
    halt::Meter meter([&] { return ++asked >= 2; }, 10);
    EXPECT_FALSE(meter.add(10));
    EXPECT_FALSE(meter.add(5));
    EXPECT_TRUE(meter.add(5));
    EXPECT_TRUE(meter.stopped());
    EXPECT_TRUE(meter.add(100));
    EXPECT_EQ(asked, 2);
    // Without a stop, never halted.
    halt::Meter free({}, 1);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(free.add(3));
    EXPECT_FALSE(free.stopped());
}

// Counted from the pool's threads, the meter loses no work and asks once per
// step passed when every piece is one unit.
TEST(Meter, CountsFromThePoolsThreads) {
    std::atomic<int> asked{0};
    halt::Meter meter([&] { return ++asked, false; }, 100);
    oneapi::tbb::task_arena(4).execute([&] {
        pool::for_each_index(100000, [&](std::size_t) { EXPECT_FALSE(meter.add(1)); });
    });
    EXPECT_EQ(meter.total(), 100000.0);
    EXPECT_EQ(asked.load(), 1000);
}

}  // namespace
