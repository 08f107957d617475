// The pool helpers: order of results, first error, thread-count independence.
#include <gtest/gtest.h>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstdio>
#include <utility>
#include <vector>
#include <thread>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <link.h>
#include <functional>

#include "pool/pool.hpp"
#include "reclaim/reclaim.hpp"

namespace {

TEST(Pool, MapKeepsInputOrderAndTheFirstError) {
    auto ok = pool::map_indexed<int>(1000, [](std::size_t i) -> error::Result<int> { return int(i * i); });
    ASSERT_TRUE(ok.has_value());
    for (std::size_t i = 0; i < 1000; ++i) EXPECT_EQ((*ok)[i], int(i * i));
    auto bad = pool::map_indexed<int>(1000, [](std::size_t i) -> error::Result<int> {
        if (i % 100 == 37) return error::invalid("test", "failed at " + std::to_string(i));
        return 1;
    });
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_text(), "invalid test: failed at 37");
    auto none = pool::map_indexed<int>(0, [](std::size_t) -> error::Result<int> { return 1; });
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
}

// The chunk loops, each as f(n, grain, kept, body) (for_chunks ignores
// `kept`), and whether the loop's `kept` is made turning.
using ChunkBody = std::function<void(std::size_t, std::size_t)>;
struct ChunkLoop {
    const char* name;
    bool turning;
    std::function<void(std::size_t, std::size_t, pool::Kept&, const ChunkBody&)> loop;
};
const auto kept_loop = [](std::size_t n, std::size_t g, pool::Kept& kept, const ChunkBody& f) {
    pool::for_chunks_kept(n, g, kept, f);
};
const std::vector<ChunkLoop> kChunkLoops = {
    {"for_chunks", false, [](std::size_t n, std::size_t g, pool::Kept&, const ChunkBody& f) { pool::for_chunks(n, g, f); }},
    {"for_chunks_kept", false, kept_loop},
    {"for_chunks_kept, turning", true, kept_loop},
};

TEST(Pool, ChunksCoverTheRangeOnAnyThreadCount) {
    for (const auto& entry : kChunkLoops) {
        const char* const name = entry.name;
        const auto& loop = entry.loop;
        for (int threads : {1, 2, 4}) {
            oneapi::tbb::task_arena arena(threads);
            arena.execute([&] {
                SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads");
                EXPECT_EQ(pool::threads(), std::size_t(threads));
                // Called twice, as a repeated pass is: the chunks are the
                // same grain-aligned ones each time, each exactly once.
                pool::Kept kept(entry.turning);
                for (std::size_t n : {std::size_t(10007), std::size_t(64), std::size_t(0)}) {
                    std::vector<int> hits(n, 0);
                    for (int pass = 0; pass < 2; ++pass)
                        loop(n, 64, kept, [&](std::size_t b, std::size_t e) {
                            EXPECT_EQ(b % 64, 0u);
                            EXPECT_TRUE(e == n || e - b == 64u) << b << ".." << e;
                            for (std::size_t i = b; i < e; ++i) ++hits[i];
                        });
                    for (int h : hits) ASSERT_EQ(h, 2);
                }
            });
        }
    }
    std::atomic<int> n{0};
    {
        pool::Scope scope;
        for (int i = 0; i < 10; ++i) scope.spawn([&] { ++n; });
    }
    EXPECT_EQ(n.load(), 10);
}

}  // namespace

// A map inside work whose group is cancelled (as when a task beside it
// throws, out of memory say) runs none or only some of its indices: it
// answers with an error, never with results it does not have.
TEST(Pool, MapInsideCancelledWorkAnswersAnError) {
    oneapi::tbb::task_group_context group;
    std::optional<error::Result<std::vector<int>>> inner;
    oneapi::tbb::parallel_for(
        oneapi::tbb::blocked_range<int>(0, 1),
        [&](const oneapi::tbb::blocked_range<int>&) {
            group.cancel_group_execution();
            inner = pool::map_indexed<int>(100, [](std::size_t i) -> error::Result<int> { return static_cast<int>(i); });
        },
        group);
    ASSERT_TRUE(inner.has_value());
    ASSERT_FALSE(inner->has_value());
    EXPECT_EQ(inner->error().to_text(), "invalid the thread pool: the work was cancelled");
}

// Loops nested in work whose group is cancelled (as when a task beside them
// throws) stop at every depth: once the group is cancelled at the innermost
// depth, no code after a loop runs, at that depth or at any depth around it,
// and (on one thread, where no chunk is in flight elsewhere) no chunk begins.
// Counted, for each chunk loop, nestings of one to four loops and one and four threads.
TEST(Pool, ACancelledNestedLoopStopsAtEveryDepth) {
    for (const auto& entry : kChunkLoops) {
        const char* const name = entry.name;
        const auto& chunks = entry.loop;
        for (int threads : {1, 4}) {
            oneapi::tbb::task_arena arena(threads);
            arena.execute([&] {
                for (int depth = 1; depth <= 4; ++depth) {
                    oneapi::tbb::task_group_context group;
                    std::atomic<int> chunks_after{0}, code_after{0}, innermost{0};
                    // A loop of 64 chunks at each depth; the first chunk of the
                    // innermost one cancels the group.
                    std::function<void(int)> loop = [&](int d) {
                        pool::Kept kept(entry.turning);
                        chunks(64, 1, kept, [&](std::size_t b, std::size_t) {
                            if (d == depth) {
                                if (b == 0 && innermost++ == 0) {
                                    group.cancel_group_execution();
                                    return;
                                }
                                if (oneapi::tbb::is_current_task_group_canceling()) ++chunks_after;
                                return;
                            }
                            loop(d + 1);
                            if (oneapi::tbb::is_current_task_group_canceling()) ++code_after;
                        });
                        if (oneapi::tbb::is_current_task_group_canceling()) ++code_after;
                    };
                    bool outer_threw = false;
                    oneapi::tbb::parallel_for(
                        oneapi::tbb::blocked_range<int>(0, 1),
                        [&](const oneapi::tbb::blocked_range<int>&) {
                            try {
                                loop(1);
                            } catch (const pool::Cancelled&) {
                                outer_threw = true;
                                throw;
                            }
                        },
                        group);
                    SCOPED_TRACE(testing::Message() << name << ", " << threads << " threads, depth " << depth);
                    EXPECT_TRUE(outer_threw);
                    EXPECT_EQ(code_after.load(), 0);
                    if (threads == 1) {
                        EXPECT_EQ(innermost.load(), 1);
                        EXPECT_EQ(chunks_after.load(), 0);
                    }
                }
            });
        }
    }
}

namespace {

// Whether the calling thread lacks the thread-local block of a loaded module.
bool lacks_thread_locals() {
    bool lacks = false;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            if (info->dlpi_tls_modid != 0 && info->dlpi_tls_data == nullptr) *static_cast<bool*>(data) = true;
            return 0;
        },
        &lacks);
    return lacks;
}

}  // namespace

// A library loaded after start-up (here one with more thread-local data than
// the loader keeps in reserve, as some of the Python module's libraries have)
// gets its thread-local block on each thread only when that thread first
// touches it. Every thread the pool runs a loop on has it before the loop's
// work, as does a thread that asks; also when each loop is called from a
// new short-lived thread (as the Python module's calls are), whose pool's
// threads end after it and start anew for the next. In a fresh process, as
// the Python module's: the library is loaded before the pool's threads start.
TEST(Pool, ThreadsTakeTheThreadLocalDataOfLoadedLibraries) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        void* lib = nullptr;
        for (const char* name : {"libmetis.so.5", "libopenblas.so.0"})
            if ((lib = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        if (lib == nullptr) std::_Exit(0);  // nothing to load: nothing to check
        bool fresh_lacks = false, asked_lacks = true;
        std::thread([&] {
            fresh_lacks = lacks_thread_locals();
            pool::take_thread_locals();
            asked_lacks = lacks_thread_locals();
        }).join();
        std::atomic<int> lacking{0};
        for (int call = 0; call < 3; ++call)
            std::thread([&] {
                pool::for_chunks(256, 1, [&](std::size_t, std::size_t) {
                    if (lacks_thread_locals()) ++lacking;
                });
            }).join();
        // 1: the library holds no lazily allocated data; 2: asking
        // failed; 3: a loop ran where it lacked.
        std::_Exit(!fresh_lacks ? 1 : asked_lacks ? 2 : lacking.load() != 0 ? 3 : 0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

// Under an address-space limit that leaves too little room to start the
// pool's threads (a thread that can't start, or can't allocate its
// thread-local data, ends the process), a parallel pass runs on the calling
// thread, with the same results; with room, or without a limit, on the pool.
// In a child process, which may lower its own limit.
TEST(Pool, WithoutRoomToStartItsThreadsAPassRunsOnTheCallingThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        rlimit before{};
        if (getrlimit(RLIMIT_AS, &before) != 0) std::_Exit(1);
        // The mapped size now, in bytes.
        unsigned long long pages = 0;
        std::FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%llu", &pages) != 1) std::_Exit(1);
        std::fclose(statm);
        const double mapped = static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE));
        // A pass on 4 threads, its outcome: whether every piece ran on the
        // calling thread, and whether the chunks covered the range once.
        const auto pass = [] {
            bool caller_only = true, covered = true;
            oneapi::tbb::task_arena(4).execute([&] {
                const auto self = std::this_thread::get_id();
                std::vector<int> hits(64, 0);
                std::atomic<bool> elsewhere{false};
                const auto where = [&] {
                    if (std::this_thread::get_id() != self) elsewhere = true;
                };
                pool::for_chunks(hits.size(), 1, [&](std::size_t b, std::size_t e) {
                    where();
                    for (std::size_t i = b; i < e; ++i) ++hits[i];
                });
                pool::join(where, where);
                {
                    pool::Scope scope;
                    for (int i = 0; i < 8; ++i) scope.spawn(where);
                }
                caller_only = !elsewhere.load();
                for (int h : hits) covered = covered && h == 1;
            });
            return std::pair{caller_only, covered};
        };
        rlimit tight = before;
        tight.rlim_cur = static_cast<rlim_t>(mapped) + (32u << 20);
        if (setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(1);
        const bool no_room = !pool::address_room(64.0 * 1048576.0) && pool::address_room(1048576.0);
        const auto [tight_caller_only, tight_covered] = pass();
        if (setrlimit(RLIMIT_AS, &before) != 0) std::_Exit(1);
        // 2: the room is misread; 3: a pass ran elsewhere without room, or
        // lost chunks; 4: with the limit put back, the pool is refused or a
        // pass loses chunks.
        if (!no_room) std::_Exit(2);
        if (!tight_caller_only || !tight_covered) std::_Exit(3);
        if (!pool::room_for_threads() || !pass().second) std::_Exit(4);
        std::_Exit(0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

namespace {

// The threads of the process now.
std::size_t process_threads() {
    std::size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// The bytes the process maps now; 0 when they can't be read.
double mapped_now() {
    unsigned long long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    const bool read = std::fscanf(statm, "%llu", &pages) == 1;
    std::fclose(statm);
    return read ? static_cast<double>(pages) * static_cast<double>(sysconf(_SC_PAGE_SIZE)) : 0;
}

}  // namespace

// Under an address-space limit that leaves room to start the pool's threads
// and little more, a pass whose first piece of work maps nearly all the room
// left still ends, and normally: every thread of the pool exists before that
// piece runs (a thread that the scheduler started afterwards would find no
// room for its stack and end the process), and none starts during the pass.
// Each pass is called from a new short-lived thread, as the Python module's
// calls are. In a child process, which may lower its own limit.
TEST(Pool, UnderAnAddressSpaceLimitEveryThreadExistsBeforeAPassWorks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        using oneapi::tbb::global_control;
        const std::size_t allowed = global_control::active_value(global_control::max_allowed_parallelism);
        const std::size_t workers =
            std::min<std::size_t>(allowed, static_cast<std::size_t>(oneapi::tbb::info::default_concurrency())) - 1;
        if (workers == 0) std::_Exit(0);  // no thread to start: nothing to check
        const double stack = static_cast<double>(global_control::active_value(global_control::thread_stack_size));
        // A thread's stack, malloc arena and data, as the pool counts them,
        // then a little more.
        const double need = static_cast<double>(workers) * (stack + 65536.0 + 65.0 * 1048576.0) + 160.0 * 1048576.0;
        rlimit cap{};
        if (getrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(1);
        int outcome = 0;
        for (int call = 0; call < 2 && outcome == 0; ++call) {
            std::thread([&] {
                // The limit is set from here, once this thread's own
                // allocations have their arena.
                void* own = std::malloc(64);
                const double mapped = mapped_now();
                cap.rlim_cur = static_cast<rlim_t>(mapped + need);
                if (mapped == 0 || setrlimit(RLIMIT_AS, &cap) != 0) {
                    outcome = 1;
                    return;
                }
                std::atomic<bool> first{true};
                std::size_t at_first = 0;
                std::vector<int> hits(8 * (workers + 1), 0);
                void* hog = MAP_FAILED;
                std::size_t hog_bytes = 0;
                pool::for_chunks(hits.size(), 1, [&](std::size_t b, std::size_t e) {
                    if (first.exchange(false)) {
                        at_first = process_threads();
                        // All the room left but 2 MB: no stack fits in it.
                        const double left = static_cast<double>(cap.rlim_cur) - mapped_now() - 2.0 * 1048576.0;
                        if (left > 0) {
                            hog_bytes = static_cast<std::size_t>(left);
                            hog = mmap(nullptr, hog_bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                        }
                    }
                    for (std::size_t i = b; i < e; ++i) ++hits[i];
                });
                const std::size_t after = process_threads();
                if (hog != MAP_FAILED) munmap(hog, hog_bytes);
                std::free(own);
                // 2: the map did not take the room (the check proves
                // nothing); 3: a thread of the pool was missing when the
                // work began; 4: one started during the pass (the threads
                // of the first call's pool may still be ending in the
                // second); 5: lost chunks.
                if (hog == MAP_FAILED) outcome = 2;
                else if (at_first < 2 + workers) outcome = 3;
                else if (after > at_first) outcome = 4;
                for (int h : hits)
                    if (h != 1 && outcome == 0) outcome = 5;
            }).join();
        }
        std::_Exit(outcome);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
}

namespace {
// Counts its own end, once, wherever it ends.
struct Counted {
    std::atomic<int>* ended;
    explicit Counted(std::atomic<int>* e) noexcept : ended(e) {}
    Counted(Counted&& o) noexcept : ended(std::exchange(o.ended, nullptr)) {}
    Counted& operator=(Counted&&) = delete;
    ~Counted() {
        if (ended != nullptr) ++*ended;
    }
};
}  // namespace

// Every piece of a pass runs with its caller's releases bound, on whichever
// thread it runs: what the pieces of a deferring call hand over waits in the
// caller's releases until they are released, through every helper; a caller
// with none bound frees at once.
TEST(Pool, PiecesRunWithTheCallersReleases) {
    oneapi::tbb::task_arena arena(4);
    arena.execute([] {
        std::atomic<int> ended{0};
        const auto hand_over = [&] { reclaim::release_later([&] { return Counted(&ended); }); };
        const auto every_helper = [&] {
            pool::for_each_index(64, [&](std::size_t) { hand_over(); });
            pool::join(hand_over, hand_over);
            pool::ordered(8, 4, [&](std::size_t) { hand_over(); }, [&](std::size_t) { hand_over(); });
            pool::Scope scope;
            for (int i = 0; i < 4; ++i) scope.spawn(hand_over);
            scope.wait();
        };
        constexpr int handed = 64 + 2 + 16 + 4;
        reclaim::Releases releases;
        releases.defer();
        {
            const reclaim::Releases::Bind bind(releases);
            every_helper();
        }
        EXPECT_EQ(releases.kept(), std::size_t{handed});
        EXPECT_EQ(ended.load(), 0);
        releases.release();
        EXPECT_EQ(ended.load(), handed);

        // No piece keeps the binding past its end: with nothing bound,
        // nothing is taken.
        ended = 0;
        every_helper();
        EXPECT_EQ(releases.kept(), std::size_t{0});
        EXPECT_EQ(ended.load(), 0);
    });
}
