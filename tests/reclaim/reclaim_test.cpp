// Memory handed back to the system: owners kept until a deferring call's
// caller has its answer, and the allocator's free memory merged and trimmed.
#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "reclaim/reclaim.hpp"

namespace {

// An owner whose release is counted once (its moved-from shells count nothing).
struct Counted {
    int* releases;
    explicit Counted(int* r) : releases(r) {}
    Counted(Counted&& o) noexcept : releases(std::exchange(o.releases, nullptr)) {}
    ~Counted() {
        if (releases != nullptr) ++*releases;
    }
};

TEST(Reclaim, ReleasesWaitOnlyOnADeferringThreadOfTheirOwn) {
    // Whether the owner is kept, by where release_later is called: bound or
    // not, deferring or not, on the bound thread or another one.
    struct Case {
        bool bind, defer, other_thread, kept;
    } cases[] = {
        {false, false, false, false}, {true, false, false, false}, {true, true, false, true},
        {true, true, true, false},
    };
    for (const Case& c : cases) {
        int released = 0;
        reclaim::Releases releases;
        std::optional<reclaim::Releases::Bind> bind;
        if (c.bind) bind.emplace(releases);
        if (c.defer) releases.defer();
        auto hand_over = [&] {
            Counted owner(&released);
            reclaim::release_later([&] { return std::move(owner); });
        };
        if (c.other_thread)
            std::thread(hand_over).join();
        else
            hand_over();
        EXPECT_EQ(releases.kept(), c.kept ? 1u : 0u) << c.bind << c.defer << c.other_thread;
        EXPECT_EQ(released, c.kept ? 0 : 1);
        bind.reset();
        releases.release();
        EXPECT_EQ(released, 1);
        EXPECT_EQ(releases.kept(), 0u);
    }
}

// Small blocks freed in numbers wait in the allocator's per-size lists until
// its next request for a large block merges them all; merge_freed has that
// done at once. Read from the allocator's own count of such blocks (on the
// main heap, which this thread uses); an allocator that keeps no such lists
// (a sanitizer's) has nothing to show.
TEST(Reclaim, MergeFreedMergesTheSmallBlocksFreedSoFar) {
    std::vector<void*> blocks(100000);
    for (void*& b : blocks) b = std::malloc(48);
    for (void* b : blocks) std::free(b);
    if (mallinfo2().fsmblks == 0) GTEST_SKIP() << "the allocator keeps no lists of small freed blocks";
    reclaim::merge_freed();
    EXPECT_EQ(mallinfo2().fsmblks, 0u);
}

// A thread's freed blocks stay resident in its arena until trimmed; `trim`
// hands them back. Read from the process's resident size, on a thread of its
// own (its own arena), after the allocator's bound for mapping large blocks
// has risen as a call's large temporaries raise it.
std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(Reclaim, TrimHandsBackTheFreeMemoryOfTheThreadsArena) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed blocks aside";
#else
    std::size_t freed = 0, trimmed = 0;
    std::thread([&] {
        void* large = std::malloc(std::size_t{30} << 20);
        static_cast<volatile char*>(large)[0] = 1;
        std::free(large);
        std::vector<char*> blocks(400);
        for (char*& b : blocks) {
            b = static_cast<char*>(std::malloc(100 << 10));
            for (std::size_t i = 0; i < (100 << 10); i += 4096) b[i] = 1;
        }
        for (char* b : blocks) std::free(b);
        freed = resident_bytes();
        reclaim::trim();
        trimmed = resident_bytes();
    }).join();
    // 40 MB were freed; most of them leave.
    EXPECT_GT(freed, trimmed + (std::size_t{30} << 20));
#endif
}

}  // namespace
