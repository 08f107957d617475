// Memory handed back to the system: owners kept until a deferring call's
// caller has its answer, and the allocator's free memory merged and trimmed.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "reclaim/blocks.hpp"
#include "reclaim/mapped.hpp"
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
    // The allocator's own functions: this program's calls of malloc and
    // free map their large blocks apart (reclaim/blocks.cpp), and what is
    // trimmed here is what other libraries leave in the arenas.
    using Malloc = void* (*)(std::size_t);
    using Free = void (*)(void*);
    const auto allocate = reinterpret_cast<Malloc>(dlsym(RTLD_DEFAULT, "malloc"));
    const auto release = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "free"));
    ASSERT_TRUE(allocate != nullptr && release != nullptr);
    std::thread([&] {
        void* large = allocate(std::size_t{30} << 20);
        static_cast<volatile char*>(large)[0] = 1;
        release(large);
        std::vector<char*> blocks(400);
        for (char*& b : blocks) {
            b = static_cast<char*>(allocate(100 << 10));
            for (std::size_t i = 0; i < (100 << 10); i += 4096) b[i] = 1;
        }
        for (char* b : blocks) release(b);
        freed = resident_bytes();
        reclaim::trim();
        trimmed = resident_bytes();
    }).join();
    // 40 MB were freed; most of them leave.
    EXPECT_GT(freed, trimmed + (std::size_t{30} << 20));
#endif
}

}  // namespace

namespace {

// The bytes the process maps (the first field of /proc/self/statm).
std::size_t mapped_now() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long pages = 0;
    const int got = std::fscanf(f, "%lu", &pages);
    std::fclose(f);
    return got == 1 ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// Holds 24 vectors of 1 to 8 MB at once on the calling thread; returns the
// sum of their first and last values, with what the process maps while it
// holds them in `during`.
template <class Vector>
double hold_vectors(std::size_t& during) {
    std::vector<Vector> held;
    for (std::size_t i = 0; i < 24; ++i) {
        held.emplace_back((std::size_t{1} << 17) * (1 + i % 8), 0.5);
        held.back()[i] = static_cast<double>(i);
    }
    double sum = 0;
    for (const auto& v : held) sum += v[0] + v[v.size() - 1];
    during = mapped_now();
    return sum;
}

// Keeps the compiler from removing a block's allocation, writes and reads.
void escape(void* p) { __asm__ volatile("" : : "r"(p) : "memory"); }

}  // namespace

// Once the allocator has freed a large mapped block, it serves blocks up to
// that size from its arenas, where their address space stays after they are
// freed. Mapped vectors from 128 KiB up give theirs back with them, on any
// thread, whatever sizes the allocator saw before; smaller ones come from
// the allocator as usual. Their values are those written.
TEST(Reclaim, MappedVectorsHandTheirAddressSpaceBack) {
    std::free(std::malloc(std::size_t{40} << 20));  // raises the allocator's bound
    std::size_t before = 0, during = 0, after = 0;
    double sum = 0;
    std::thread([&] {
        std::free(std::malloc(64));  // the thread's arena is made
        before = mapped_now();
        sum = hold_vectors<reclaim::MappedVector<double>>(during);
        after = mapped_now();
    }).join();
    EXPECT_EQ(sum, 23.5);  // every first and last value is 0.5 but the first one's first, 0
    EXPECT_GE(during, before + (std::size_t{100} << 20));
    EXPECT_LE(after, before + (std::size_t{1} << 20));
    reclaim::MappedVector<int> small(100, 7);
    EXPECT_EQ(small[99], 7);
}

// The blocks kept for reuse: the module's mapped blocks (not under the
// sanitizer, which links without them), without an address-space limit
// (`was`, as the test found it).
class KeptBlocks : public testing::Test {
protected:
    void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
        GTEST_SKIP() << "linked without the mapped blocks under the sanitizer";
#else
        ASSERT_EQ(getrlimit(RLIMIT_AS, &was), 0);
        if (was.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "run under an address-space limit";
#endif
    }
    rlimit was{};
};

TEST_F(KeptBlocks, FreedBlocksAreKeptForTheNextOfTheirLengthOnlyWithoutALimit) {
    constexpr std::size_t kBytes = std::size_t{3} << 20;
    // Under a limit, room kept could fail another library's allocation: a
    // freed block is unmapped (its mapping gone, the next one mapped anew).
    // Without one it is kept, and the next block of its length takes it:
    // its contents as left, zeros when asked zeroed. The limit is read when
    // the kept ones are released.
    struct Case {
        bool limited;
        std::size_t kept;
    } cases[] = {{true, 0}, {false, kBytes}};
    for (const Case& c : cases) {
        rlimit now = was;
        if (c.limited) now.rlim_cur = mapped_now() + (std::size_t{64} << 30);
        ASSERT_EQ(setrlimit(RLIMIT_AS, &now), 0);
        reclaim::blocks::release_kept();
        const std::size_t before = mapped_now();
        auto* p = static_cast<unsigned char*>(std::malloc(kBytes));
        ASSERT_TRUE(reclaim::blocks::mapped_here(p));
        std::fill_n(p, kBytes, static_cast<unsigned char>(7));
        const std::size_t length = reclaim::blocks::mapped_length(p);
        std::free(p);
        EXPECT_EQ(mapped_now() - before, c.kept == 0 ? 0 : length) << c.limited;
        auto* q = static_cast<unsigned char*>(std::malloc(kBytes));
        // The kept mapping again (a block may start elsewhere in its first page).
        EXPECT_EQ(mapped_now() - before, length) << c.limited;
        EXPECT_EQ(q[kBytes / 2], c.kept == 0 ? 0 : 7) << c.limited;
        std::free(q);
        auto* z = static_cast<unsigned char*>(std::calloc(kBytes, 1));
        EXPECT_EQ(std::count(z, z + kBytes, 0), static_cast<std::ptrdiff_t>(kBytes)) << c.limited;
        std::free(z);
        EXPECT_EQ(reclaim::blocks::release_kept(), c.kept == 0 ? 0 : length) << c.limited;
        EXPECT_EQ(mapped_now(), before) << c.limited;
        ASSERT_EQ(setrlimit(RLIMIT_AS, &was), 0);
    }
    reclaim::blocks::release_kept();
}

TEST_F(KeptBlocks, ABlockFreedWhenTheKeptAreFullTakesThePlaceOfTheLongest) {
    reclaim::blocks::release_kept();
    // Eight blocks of nearly 32 MiB fill what may be kept (256 MiB), as a
    // phase long past would; their pages are never touched.
    std::vector<void*> old;
    for (int i = 0; i < 8; ++i) old.push_back(std::malloc((std::size_t{32} << 20) - (std::size_t{8} << 10)));
    for (void* p : old) {
        ASSERT_TRUE(reclaim::blocks::mapped_here(p));
        std::free(p);
    }
    const std::size_t before = mapped_now();
    // A block of today's size is still kept: one of the old ones goes.
    constexpr std::size_t kBytes = std::size_t{1} << 20;
    auto* p = static_cast<unsigned char*>(std::malloc(kBytes));
    std::fill_n(p, kBytes, static_cast<unsigned char>(7));
    escape(p);  // neither the block nor its contents are optimised away
    std::free(p);
    EXPECT_LE(mapped_now() + (std::size_t{30} << 20), before);
    auto* q = static_cast<unsigned char*>(std::malloc(kBytes));
    escape(q);
    EXPECT_EQ(q[kBytes / 2], 7);
    std::free(q);
    reclaim::blocks::release_kept();
}

TEST(Reclaim, LargeBlocksOfOurOwnCodeLeaveWithTheirOwner) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "linked without the mapped blocks under the sanitizer";
#else
    std::free(std::malloc(std::size_t{30} << 20));  // would raise the allocator's bound
    std::size_t before = 0, during = 0, settled = 0, after = 0;
    double sum = 0;
    std::thread([&] {
        std::free(std::malloc(64));  // the thread's arena is made
        before = mapped_now();
        sum = hold_vectors<std::vector<double>>(during);
        // Kept for the blocks of the same sizes until the call ends (its
        // settling, in reclaim::trim): then, without a limit, all but 64 MiB
        // are unmapped, and the rest once released.
        reclaim::trim();
        settled = mapped_now();
        reclaim::blocks::release_kept();
        after = mapped_now();
    }).join();
    EXPECT_EQ(sum, 23.5);
    EXPECT_GE(during, before + (std::size_t{100} << 20));
    EXPECT_LE(settled, before + (std::size_t{65} << 20));
    EXPECT_LE(after, before + (std::size_t{1} << 20));
    // A block of ours is one the allocator's own realloc and free take, as
    // another library's code may be handed it.
    using Realloc = void* (*)(void*, std::size_t);
    using Free = void (*)(void*);
    const auto resize = reinterpret_cast<Realloc>(dlsym(RTLD_DEFAULT, "realloc"));
    const auto release = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "free"));
    ASSERT_TRUE(resize != nullptr && release != nullptr);
    // Successive blocks start at several offsets in their first page: each
    // of them, and freed as well as resized.
    for (int k = 0; k < 16; ++k) {
        auto* p = static_cast<unsigned char*>(std::malloc(std::size_t{1} << 20));
        ASSERT_TRUE(reclaim::blocks::mapped_here(p));
        for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i) p[i] = static_cast<unsigned char>(i * 7);
        if (k % 2 == 1) {
            release(p);
            continue;
        }
        auto* q = static_cast<unsigned char*>(resize(p, std::size_t{3} << 20));
        ASSERT_NE(q, nullptr);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < (std::size_t{1} << 20); ++i) wrong += q[i] != static_cast<unsigned char>(i * 7);
        EXPECT_EQ(wrong, 0u) << k;
        release(q);
    }
    void* small = std::malloc(64);
    EXPECT_FALSE(reclaim::blocks::mapped_here(small));
    std::free(small);
    void* theirs = reinterpret_cast<void* (*)(std::size_t)>(dlsym(RTLD_DEFAULT, "malloc"))(std::size_t{64} << 20);
    EXPECT_FALSE(reclaim::blocks::mapped_here(theirs));  // the allocator's own mapped block
    std::free(theirs);
#endif
}
