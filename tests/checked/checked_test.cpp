// Overflow-checked sizes and saturating conversions, at and around the
// edges of each type.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "checked/apart.hpp"
#include "checked/checked.hpp"
#include "checked/memory.hpp"
#include "reclaim/mapped.hpp"
#include "reclaim/reclaim.hpp"

namespace {

constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

TEST(Checked, SizeArithmetic) {
    struct Case {
        std::size_t a, b;
        std::optional<std::size_t> sum, product;
    } cases[] = {
        {0, 0, 0, 0},
        {3, 4, 7, 12},
        {kMax, 0, kMax, 0},
        {kMax, 1, std::nullopt, kMax},
        {kMax - 1, 1, kMax, kMax - 1},
        {kMax / 2, 2, kMax / 2 + 2, kMax - 1},
        {kMax / 2 + 1, 2, kMax / 2 + 3, std::nullopt},
        {std::size_t{1} << 32, std::size_t{1} << 32, (std::size_t{1} << 33), std::nullopt},
        {(std::size_t{1} << 32) - 1, (std::size_t{1} << 32) + 1, std::size_t{1} << 33, kMax},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(checked::add<std::size_t>(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(checked::add<std::size_t>(c.b, c.a), c.sum) << c.b << " + " << c.a;
        EXPECT_EQ(checked::mul<std::size_t>(c.a, c.b), c.product) << c.a << " · " << c.b;
        EXPECT_EQ(checked::mul<std::size_t>(c.b, c.a), c.product) << c.b << " · " << c.a;
    }
    // Signed: overflow either way.
    EXPECT_EQ(checked::add<std::int64_t>(kI64Max, 1), std::nullopt);
    EXPECT_EQ(checked::add<std::int64_t>(kI64Min, -1), std::nullopt);
    EXPECT_EQ(checked::mul<std::int64_t>(kI64Min, -1), std::nullopt);
    EXPECT_EQ(checked::mul<std::int64_t>(-3, 4), -12);
}

TEST(Checked, ProductsAndBytes) {
    EXPECT_EQ(checked::product<std::size_t>(2, 3, 5, 7), 210u);
    EXPECT_EQ(checked::product<std::size_t>(kMax), kMax);
    // An overflow early stays an overflow even when a later factor is 0.
    EXPECT_EQ(checked::product<std::size_t>(kMax, 2, 0), std::nullopt);
    EXPECT_EQ(checked::product<std::size_t>(0, kMax, 2), 0u);
    EXPECT_EQ(checked::product<std::size_t>(std::size_t{1} << 21, 1 << 21, 1 << 21), std::size_t{1} << 63);
    EXPECT_EQ(checked::product<std::size_t>(std::size_t{1} << 22, 1 << 21, 1 << 21), std::nullopt);
    EXPECT_EQ(checked::bytes_for<double>(kMax / 8), kMax / 8 * 8);
    EXPECT_EQ(checked::bytes_for<double>(kMax / 8 + 1), std::nullopt);
    EXPECT_EQ(checked::bytes_for<char>(kMax), kMax);
}

TEST(Checked, SaturatingConversions) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double x;
        std::uint64_t u;
    } cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {0.99, 0},
        {-0.99, 0},
        {1.5, 1},
        {-1.5, 0},
        {1e300, kU64Max},
        {-1e300, 0},
        {inf, kU64Max},
        {-inf, 0},
        {nan, 0},
        {9007199254740993.0, 9007199254740992u},
        {9223372036854775808.0, 9223372036854775808u},    // 2^63
        {-9223372036854775808.0, 0},                      // −2^63
        {18446744073709549568.0, 18446744073709549568u},  // largest double below 2^64
        {18446744073709551616.0, kU64Max},                // 2^64
    };
    for (const Case& c : cases) EXPECT_EQ(checked::saturating_u64(c.x), c.u) << c.x;
}

// Under an address-space limit the room is the limit less what the process
// maps, and nothing else: 64 MB of blocks below the mapping threshold, all
// freed but the last (which keeps them from the heap's free end), are not
// room, though the allocator holds them (a call's large arrays are mapped
// of their own and never take them). Inside a JobRoom the room stays as it
// was measured when the job began, while the job maps more.
TEST(Checked, TheRoomIsTheLimitLessWhatIsMappedAndAJobMeasuresItOnce) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    std::vector<void*> blocks;
    blocks.reserve(1024);
    for (int i = 0; i < 1024; ++i) blocks.push_back(std::malloc(std::size_t{64} << 10));
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i) std::free(blocks[i]);
    const std::optional<std::uint64_t> mapped = checked::mapped_bytes();
    ASSERT_TRUE(mapped);
    constexpr std::uint64_t room = std::uint64_t{256} << 20, block = std::uint64_t{64} << 20;
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < *mapped + room) GTEST_SKIP() << "a hard limit below";
    checked::MemoryRoom limited, at_start, in_job, after_job;
    std::optional<std::uint64_t> mapped_now;
    {
        rlimit cap = before;
        cap.rlim_cur = *mapped + room;
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
        // Only the one mapping below is made while the limit holds.
        mapped_now = checked::mapped_bytes();
        limited = checked::memory_room();
        {
            const checked::JobRoom job;
            at_start = checked::memory_room();
            void* p = reclaim::map(block);
            in_job = checked::memory_room();
            {
                const checked::JobRoom nested;
                EXPECT_EQ(checked::memory_room().bytes, at_start.bytes);
            }
            after_job = checked::detail::measured_room();
            reclaim::unmap(p, block);
            EXPECT_NE(p, nullptr);
        }
        ::setrlimit(RLIMIT_AS, &before);
    }
    std::free(blocks.back());
    ASSERT_TRUE(mapped_now);
    EXPECT_TRUE(limited.address_space);
    EXPECT_EQ(limited.bytes, *mapped + room - *mapped_now);
    EXPECT_EQ(at_start.bytes, limited.bytes);
    EXPECT_EQ(in_job.bytes, at_start.bytes);
    EXPECT_EQ(after_job.bytes + block, at_start.bytes);
}

// The threads every call may use count as mapped until they have started.
TEST(Checked, WhatTheThreadsHaveYetToMapIsNotRoom) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    const std::optional<std::uint64_t> mapped = checked::mapped_bytes();
    ASSERT_TRUE(mapped);
    constexpr std::uint64_t room = std::uint64_t{256} << 20;
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < *mapped + room) GTEST_SKIP() << "a hard limit below";
    const checked::detail::Unstarted was = checked::detail::unstarted().load();
    checked::MemoryRoom with, without;
    {
        rlimit cap = before;
        cap.rlim_cur = *mapped + room;
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
        checked::set_unstarted([]() noexcept -> std::uint64_t { return std::uint64_t{100} << 20; });
        with = checked::memory_room();
        checked::set_unstarted([]() noexcept -> std::uint64_t { return 0; });
        without = checked::memory_room();
        ::setrlimit(RLIMIT_AS, &before);
    }
    checked::set_unstarted(was);
    EXPECT_EQ(with.bytes + (std::uint64_t{100} << 20), without.bytes);
}

// The room a call may count on: the machine's memory, or, under an
// address-space limit that leaves less above what the process maps, that
// room, named as the limit's; a test's assumed machine is taken as it is.
TEST(Checked, AnAddressSpaceLimitBoundsTheRoomWhenItLeavesLessThanTheMachine) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    if (before.rlim_cur == RLIM_INFINITY) {
        const checked::MemoryRoom free = checked::memory_room();
        EXPECT_FALSE(free.address_space);
        EXPECT_EQ(free.bytes, checked::physical_memory());
    }
    const std::optional<std::uint64_t> mapped = checked::mapped_bytes();
    ASSERT_TRUE(mapped);
    constexpr std::uint64_t room = std::uint64_t{256} << 20;
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < *mapped + room) GTEST_SKIP() << "a hard limit below";
    checked::MemoryRoom limited, assumed;
    {
        rlimit cap = before;
        cap.rlim_cur = *mapped + room;
        ASSERT_EQ(::setrlimit(RLIMIT_AS, &cap), 0);
        // Nothing below allocates while the limit holds.
        limited = checked::memory_room();
        {
            const checked::AssumedMemory small(std::uint64_t{1} << 40);
            assumed = checked::memory_room();
        }
        ::setrlimit(RLIMIT_AS, &before);
    }
    EXPECT_TRUE(limited.address_space);
    EXPECT_LE(limited.bytes, room);
    EXPECT_GT(limited.bytes, room / 2);
    EXPECT_FALSE(assumed.address_space);
    EXPECT_EQ(assumed.bytes, std::uint64_t{1} << 40);
    EXPECT_EQ(checked::room_words(limited, "2.0 GB"),
              "the 2.0 GB of memory that the address-space limit (ulimit -v) leaves");
    EXPECT_EQ(checked::room_words(assumed, "2.0 GB"), "this machine's 2.0 GB");
    EXPECT_EQ(checked::room_words(assumed, "2.0 GB", "the machine's"), "the machine's 2.0 GB");
}

// A step run apart: a stop answered before the step ends returns at once,
// the step still waiting on a gate that only the test opens; a bound
// Releases then holds the step's thread and joins it when released (the
// step ran to its end, its state freed). Unbound, the thread is joined at
// once (the gate opened by the stop itself). Without a stop, the answer
// comes once the step has ended, on a thread of its own.
TEST(Checked, ARunApartAnswersAStopWithoutWaitingForItsStep) {
    struct Case {
        bool bind, stop;
    } cases[] = {{true, true}, {false, true}, {true, false}, {false, false}};
    for (const Case& c : cases) {
        struct Gate {
            std::mutex mutex;
            std::condition_variable cv;
            bool open = false, ended = false;
            std::thread::id ran_on;
        };
        auto gate = std::make_shared<Gate>();
        auto open = [&] {
            std::lock_guard<std::mutex> lock(gate->mutex);
            gate->open = true;
            gate->cv.notify_all();
        };
        reclaim::Releases releases;
        auto bind = c.bind ? std::make_unique<reclaim::Releases::Bind>(releases) : nullptr;
        int asked = 0;
        const halt::Outcome<void> ran = checked::run_apart(
            [g = gate]() noexcept {
                std::unique_lock<std::mutex> lock(g->mutex);
                g->cv.wait(lock, [&] { return g->open; });
                g->ended = true;
                g->ran_on = std::this_thread::get_id();
            },
            [&] {
                ++asked;
                if (!c.stop) {
                    if (asked == 1) open();
                    return false;
                }
                if (!c.bind) open();
                return true;
            },
            std::chrono::milliseconds(1));
        EXPECT_EQ(ran.done(), !c.stop) << c.bind << c.stop;
        EXPECT_EQ(ran.stopped(), c.stop) << c.bind << c.stop;
        if (c.stop) {
            EXPECT_EQ(asked, 1);
        }
        if (c.stop && c.bind) {
            // The step is still at its gate: the answer did not wait for it.
            {
                std::lock_guard<std::mutex> lock(gate->mutex);
                EXPECT_FALSE(gate->ended);
            }
            EXPECT_EQ(releases.kept(), 1u);
            open();
            bind.reset();
            releases.release();
        }
        EXPECT_EQ(releases.kept(), 0u);
        // Joined: the step has ended and dropped its share of the state.
        EXPECT_TRUE(gate->ended);
        EXPECT_NE(gate->ran_on, std::this_thread::get_id());
        EXPECT_EQ(gate.use_count(), 1);
    }
}

}  // namespace
