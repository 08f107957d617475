// src/reclaim/reclaim.hpp — memory handed back to the system, and when.
//
// A call that worked through gigabytes leaves them freed but resident, and
// handing them back takes the kernel a tenth of a second or more. These
// pieces hand back what the allocator keeps free (`trim`, `merge_freed`),
// in pieces a caller can ask a stop between (`PagePieces`), and, on a thread
// that runs a call for a waiting caller, only once that caller has its
// answer (`Releases`, `release_later`).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "reclaim/blocks.hpp"

namespace reclaim {

// Hands the memory that the allocator keeps free back to the system, and
// the mappings kept for reuse (blocks.hpp). The allocator's own trim hands back the free blocks of every arena but shrinks
// the top (the free end) of the main arena only. A thread arena's top
// shrinks only when a free leaves it beyond a threshold that rises with the
// largest block freed, so a factorization's working space stays resident
// and adds to whatever the call allocates next. So the free space of the
// calling thread's arena is also taken in blocks, until the arena would
// have to grow; each block's pages are handed back and the blocks are freed
// again, which leaves the same free space, no longer resident.
inline void trim() noexcept {
    blocks::settle_kept();
    malloc_trim(0);
#if defined(__SANITIZE_ADDRESS__)
    return;  // the sanitizer's allocator keeps its own free blocks
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return;
#endif
#endif
    constexpr std::size_t kBlock = std::size_t{1} << 20, kMost = 256;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    const auto size = static_cast<std::uintptr_t>(page);
    void* held[kMost];
    std::size_t taken = 0;
    struct mallinfo2 before = mallinfo2();
    while (taken < kMost) {
        // The allocator's own malloc: a block of this size from the
        // library's own calls is mapped apart (blocks.hpp).
        void* b = blocks::allocator_malloc(kBlock);
        if (b == nullptr) break;
        held[taken++] = b;
        const struct mallinfo2 now = mallinfo2();
        // The arena grew, or the block was mapped of its own: no free space
        // of that size is left.
        if (now.arena != before.arena || now.hblkhd != before.hblkhd) break;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(b);
        const std::uintptr_t begin = (at + size - 1) / size * size, end = (at + kBlock) / size * size;
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
    while (taken > 0) blocks::allocator_free(held[--taken]);
}

// A buffer of `bytes` at `data` cut into `count()` pieces of `piece` bytes
// (the last one shorter), whose pages can be handed back to the system one
// piece at a time before the buffer is freed: giving gigabytes back takes
// the kernel a tenth of a second or more, which a caller can then ask a stop
// between. Only the whole pages inside a piece go back, never the
// allocator's own words around the buffer; the buffer reads zeros there
// after and is fit only to be freed.
class PagePieces {
public:
    PagePieces(const void* data, std::size_t bytes, std::size_t piece) noexcept
        : at_(reinterpret_cast<std::uintptr_t>(data)), bytes_(bytes), piece_(piece == 0 ? 1 : piece) {
        const long page = sysconf(_SC_PAGESIZE);
        page_ = page > 0 ? static_cast<std::uintptr_t>(page) : 0;
    }
    std::size_t count() const noexcept { return (bytes_ + piece_ - 1) / piece_; }
    // Hands back the whole pages of piece i (< count()).
    void give_back(std::size_t i) const noexcept {
        if (page_ == 0) return;
        const std::uintptr_t lo = (at_ + i * piece_ + page_ - 1) / page_ * page_;
        const std::uintptr_t hi = (at_ + std::min(bytes_, (i + 1) * piece_)) / page_ * page_;
        if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_DONTNEED);
    }

private:
    std::uintptr_t at_ = 0, page_ = 0;
    std::size_t bytes_ = 0, piece_ = 1;
};

// Releases that can wait until a stopped call's caller has its answer.
//
// Giving gigabytes back to the system takes one thread a tenth of a second
// or more (the kernel clears every page), which is most of the time between a
// stop request and the caller getting control back. A thread that runs a
// call for a waiting caller binds a `Releases` to itself (`Bind`); once the
// caller has asked the call to stop and waits only for its end (`defer`),
// `release_later` and `release_free_memory` on that thread keep the buffers
// and the trim here instead of releasing them (so do the pieces of the
// call's parallel passes, which run with it bound), and the thread calls
// `release` after it has answered. Before `defer`, on every other thread and
// when nothing is bound, both release at once, so a running call's peak is
// not raised by buffers it has done with.
class Releases {
public:
    Releases() = default;
    Releases(const Releases&) = delete;
    Releases& operator=(const Releases&) = delete;
    ~Releases() { release(); }

    // From any thread: the caller now waits only for the call to end. A stop
    // flag set after this (even a relaxed one) is seen with the deferral:
    // the fence here pairs with the one in `deferring`.
    void defer() noexcept {
        deferring_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    // Before the call begins, or on the bound thread: the call stops by
    // itself at `deadline` (on the monotonic clock), and from then on its
    // caller waits only for its end, as after `defer`. The earliest deadline
    // given counts.
    void defer_at(std::chrono::steady_clock::time_point deadline) noexcept {
        if (!deadline_ || deadline < *deadline_) deadline_ = deadline;
    }
    bool deferring() const noexcept {
        std::atomic_thread_fence(std::memory_order_acquire);
        return deferring_.load(std::memory_order_relaxed) ||
               (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
    }

    // Frees what was kept and trims if that was asked for (on the bound
    // thread, or once it has ended).
    void release() noexcept {
        // An owner released here may hand over more (released in turn).
        for (;;) {
            std::vector<std::unique_ptr<Kept>> now;
            {
                const std::lock_guard<std::mutex> lock(keeping_);
                if (kept_.empty()) break;
                now.swap(kept_);
            }
            now.clear();
        }
        if (trim_.exchange(false, std::memory_order_relaxed)) trim();
    }
    // How many owners are kept.
    std::size_t kept() const noexcept {
        const std::lock_guard<std::mutex> lock(keeping_);
        return kept_.size();
    }

    // Makes `releases` the calling thread's while it lives.
    class Bind {
    public:
        explicit Bind(Releases& releases) noexcept : previous_(std::exchange(bound(), &releases)) {}
        // Binds `releases`, or none when null (a pool's task takes its
        // caller's this way).
        explicit Bind(Releases* releases) noexcept : previous_(std::exchange(bound(), releases)) {}
        Bind(const Bind&) = delete;
        Bind& operator=(const Bind&) = delete;
        ~Bind() { bound() = previous_; }

    private:
        Releases* previous_;
    };

    // The calling thread's, deferring or not; null when none is bound.
    static Releases* here() noexcept { return bound(); }
    // The calling thread's, when it is deferring; null otherwise.
    static Releases* deferring_here() noexcept {
        Releases* r = bound();
        return r != nullptr && r->deferring() ? r : nullptr;
    }

    // Keeps the owner `take()` returns (it is only called when kept). An
    // owner that cannot be kept (no memory for its holder) is not taken.
    template <class Take>
    void keep(Take&& take) noexcept {
        using Owner = std::invoke_result_t<Take&>;
        static_assert(std::is_nothrow_move_constructible_v<Owner>, "keeping an owner must not throw");
        // With no room for the holder, `take` is not called.
        std::unique_ptr<Kept> held(new (std::nothrow) Held<Owner>(take()));
        if (!held) return;
        try {
            // The pool's tasks of one call keep into the call's releases
            // from several threads.
            const std::lock_guard<std::mutex> lock(keeping_);
            kept_.push_back(std::move(held));
        } catch (...) {
            // Released here and now.
        }
    }
    void keep_trim() noexcept { trim_.store(true, std::memory_order_relaxed); }

private:
    struct Kept {
        virtual ~Kept() = default;
    };
    template <class Owner>
    struct Held final : Kept {
        explicit Held(Owner&& o) noexcept : owner(std::move(o)) {}
        Owner owner;
    };
    static Releases*& bound() noexcept {
        static thread_local Releases* r = nullptr;
        return r;
    }

    std::atomic<bool> deferring_{false};
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::atomic<bool> trim_{false};
    mutable std::mutex keeping_;
    std::vector<std::unique_ptr<Kept>> kept_;
};

// Hands what `take()` returns (moved out of a dying owner: fields, factors)
// to the thread's deferring `Releases`; `take` is not called otherwise, and
// the owner's own destructor releases it as usual.
template <class Take>
void release_later(Take&& take) noexcept {
    if (Releases* r = Releases::deferring_here()) r->keep(take);
}

// Hands what `take()` returns to the thread's `Releases` whether it defers
// or not, for what a call leaves after its last question: freeing it then
// only delays the answer. Without one bound, `take` is not called and the
// owner's own destructor releases it as usual.
template <class Take>
void release_after_answer(Take&& take) noexcept {
    if (Releases* r = Releases::here()) r->keep(take);
}

// Has the allocator merge the small blocks freed so far into larger free
// ones now. It does so at the thread's next request for a large block, all
// of them at once: after the millions of small blocks of a parsed document
// of many shapes were freed, most of a second that no stop can cut short,
// spent in whatever allocation comes next. Called between pieces of such a
// release, it spreads that work over them.
inline void merge_freed() noexcept {
    // A block above the sizes that the per-thread cache serves and below the
    // mapping threshold takes the heap's path for large blocks, which merges.
    void* p = std::malloc(4096);
    // Kept from being optimised away with its free.
    __asm__ volatile("" : : "r"(p) : "memory");
    std::free(p);
}

// Hands the memory that the allocator keeps free back to the system: a call
// that factorized gigabytes leaves its process as large as at its peak
// otherwise, though everything was freed. On a deferring thread, once that
// thread has answered.
inline void release_free_memory() {
    if (Releases* r = Releases::deferring_here()) {
        r->keep_trim();
        return;
    }
    trim();
}
// The same after the answer whenever the thread has `Releases` bound, for
// the end of a call (see `release_after_answer`).
inline void release_free_memory_after_answer() {
    if (Releases* r = Releases::here()) {
        r->keep_trim();
        return;
    }
    trim();
}

// The same when the scope ends, whichever way it ends.
struct ReleaseFreeMemoryAtEnd {
    ReleaseFreeMemoryAtEnd() = default;
    ReleaseFreeMemoryAtEnd(const ReleaseFreeMemoryAtEnd&) = delete;
    ReleaseFreeMemoryAtEnd& operator=(const ReleaseFreeMemoryAtEnd&) = delete;
    ~ReleaseFreeMemoryAtEnd() { release_free_memory(); }
};

}  // namespace reclaim
