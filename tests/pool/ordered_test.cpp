// tests/pool/ordered_test.cpp — output made in parallel, taken in order.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <oneapi/tbb/task_arena.h>

#include "pool/pool.hpp"

// Every index is made once and taken once, in index order, after it was
// made and while its slot (index mod in_flight) still holds it; never more
// than in_flight indices begun and not taken.
TEST(PoolOrdered, TakesInIndexOrderWithinItsSlots) {
    for (const int threads : {1, 4})
        for (const std::size_t in_flight : {1, 3, 16}) {
            constexpr std::size_t n = 2000;
            std::vector<std::size_t> slots(in_flight), taken;
            std::vector<std::atomic<int>> made(n);
            std::atomic<std::size_t> begun{0}, most{0};
            std::atomic<std::size_t> done{0};
            oneapi::tbb::task_arena arena(threads);
            arena.execute([&] {
                pool::ordered(
                    n, in_flight,
                    [&](std::size_t i) {
                        const std::size_t live = ++begun - done;
                        for (std::size_t m = most.load(); live > m && !most.compare_exchange_weak(m, live);) {
                        }
                        ++made[i];
                        slots[i % in_flight] = i;
                    },
                    [&](std::size_t i) {
                        EXPECT_EQ(made[i].load(), 1);
                        EXPECT_EQ(slots[i % in_flight], i);
                        taken.push_back(i);
                        ++done;
                    });
            });
            ASSERT_EQ(taken.size(), n);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(taken[i], i);
            EXPECT_LE(most.load(), in_flight) << threads << " threads";
        }
}
