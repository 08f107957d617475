// src/checked/memory.hpp — the machine's memory, asked once per estimate.
//
// Engines estimate their peak memory from the sizes they are given and
// compare it with this before they allocate, so that a problem too large for
// the machine is refused with both numbers instead of failing half-way.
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
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "checked/checked.hpp"

namespace checked {

namespace detail {
inline std::uint64_t& assumed_memory() noexcept {
    static thread_local std::uint64_t bytes = 0;
    return bytes;
}
}  // namespace detail

// The machine's physical memory in bytes: 0 when it cannot be asked, the
// largest count when the product would wrap; on a thread inside an
// `AssumedMemory`, the bytes it assumes.
inline std::uint64_t physical_memory() {
    if (const std::uint64_t assumed = detail::assumed_memory(); assumed != 0) return assumed;
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || size <= 0) return 0;
    const auto bytes = mul<std::uint64_t>(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(size));
    return bytes ? *bytes : UINT64_MAX;
}

// The bytes the process maps now (the first field of /proc/self/statm, in
// pages), read without allocating; nothing when it can't be read.
inline std::optional<std::uint64_t> mapped_bytes() noexcept {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[64] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return std::nullopt;
    std::uint64_t pages = 0;
    std::size_t i = 0;
    for (; i < static_cast<std::size_t>(got) && text[i] >= '0' && text[i] <= '9'; ++i)
        pages = pages * 10 + static_cast<std::uint64_t>(text[i] - '0');
    const long page = sysconf(_SC_PAGE_SIZE);
    if (i == 0 || page <= 0) return std::nullopt;
    return mul<std::uint64_t>(pages, static_cast<std::uint64_t>(page));
}

// The memory a call may count on: the machine's physical memory, or, when an
// address-space limit is set (RLIMIT_AS: `ulimit -v`, which batch schedulers
// set) and leaves less above what the process maps already, that room, at
// least 1 byte. `bytes` is 0 when neither can be asked. On a thread inside an
// `AssumedMemory`, the bytes it assumes, without a limit.
struct MemoryRoom {
    std::uint64_t bytes = 0;
    bool address_space = false;  // the limit's room, smaller than the machine
};

inline MemoryRoom memory_room() {
    MemoryRoom room{physical_memory(), false};
    if (detail::assumed_memory() != 0) return room;
    rlimit cap{};
    if (::getrlimit(RLIMIT_AS, &cap) != 0 || cap.rlim_cur == RLIM_INFINITY) return room;
    const std::optional<std::uint64_t> used = mapped_bytes();
    if (!used) return room;
    const auto limit = static_cast<std::uint64_t>(cap.rlim_cur);
    const std::uint64_t left = limit > *used ? limit - *used : 1;
    if (room.bytes == 0 || left < room.bytes) room = MemoryRoom{left, true};
    return room;
}

// How a refusal names the room, its size written as `amount`: `machine`
// followed by it ("this machine's 23.5 GB"), or, when the address-space limit
// applied, "the 2.1 GB of memory that the address-space limit (ulimit -v)
// leaves".
inline std::string room_words(const MemoryRoom& room, const std::string& amount,
                              const char* machine = "this machine's") {
    if (room.address_space) return "the " + amount + " of memory that the address-space limit (ulimit -v) leaves";
    return std::string(machine) + " " + amount;
}

// While one lives, the checks made on the calling thread take the machine
// to have `bytes` (not 0) of memory: a test's small machine.
class AssumedMemory {
public:
    explicit AssumedMemory(std::uint64_t bytes) noexcept : previous_(std::exchange(detail::assumed_memory(), bytes)) {}
    AssumedMemory(const AssumedMemory&) = delete;
    AssumedMemory& operator=(const AssumedMemory&) = delete;
    ~AssumedMemory() { detail::assumed_memory() = previous_; }

private:
    std::uint64_t previous_;
};

// A failed allocation that says how much its call needed: thrown in place of
// the std::bad_alloc it stands for by a call that knows its sizes, so that
// its caller's out-of-memory answer can name the amount (`what`: "<what>
// needs <bytes>"). Copies share the text, so copying never throws.
class OutOfMemory : public std::bad_alloc {
public:
    explicit OutOfMemory(std::string needed) : needed_(std::make_shared<const std::string>(std::move(needed))) {}
    const char* what() const noexcept override { return needed_->c_str(); }

private:
    std::shared_ptr<const std::string> needed_;
};

// Whether `needed` bytes fit in `machine` bytes (a machine that cannot be
// asked, 0, takes anything: the allocation itself then decides).
inline bool fits(std::uint64_t needed, std::uint64_t machine) { return machine == 0 || needed <= machine; }

namespace detail {
using Keeper = void (*)(std::uint64_t needed, std::uint64_t machine) noexcept;
inline std::atomic<Keeper>& keeper() noexcept {
    static std::atomic<Keeper> k{nullptr};
    return k;
}
}  // namespace detail

// What the process keeps between calls only to spare later calls work (the
// compiled circuits it keeps, tens of MB at most) must never refuse a call:
// its keeper, set once for the process, counts it beside a call's need and
// gives it up when the call would fit the machine only without it.
inline void set_keeper(detail::Keeper keeper) noexcept { detail::keeper().store(keeper, std::memory_order_release); }

// Whether a call needing `needed` bytes fits in `machine` bytes, as `fits`;
// when it does, what is kept for later calls is given up if, beside the
// call, it would push it over. Every engine's memory check asks this.
inline bool room_for(std::uint64_t needed, std::uint64_t machine) noexcept {
    if (!fits(needed, machine)) return false;
    if (const detail::Keeper k = detail::keeper().load(std::memory_order_acquire)) k(needed, machine);
    return true;
}

// Hands the memory that the allocator keeps free back to the system. The
// allocator's own trim hands back the free blocks of every arena but shrinks
// the top (the free end) of the main arena only. A thread arena's top
// shrinks only when a free leaves it beyond a threshold that rises with the
// largest block freed (tens of MB in a 5 nm mode solve), so it stays
// resident (measured: 40–90 MB of that solve's factorization working space
// on one thread) and adds to whatever the call allocates next. So the free space of the calling thread's arena
// is also taken in blocks, until the arena would have to grow; each block's
// pages are handed back and the blocks are freed again, which leaves the
// same free space, no longer resident.
inline void trim() noexcept {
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
    void* blocks[kMost];
    std::size_t taken = 0;
    struct mallinfo2 before = mallinfo2();
    while (taken < kMost) {
        void* b = std::malloc(kBlock);
        if (b == nullptr) break;
        blocks[taken++] = b;
        const struct mallinfo2 now = mallinfo2();
        // The arena grew, or the block was mapped of its own: no free space
        // of that size is left.
        if (now.arena != before.arena || now.hblkhd != before.hblkhd) break;
        const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(b);
        const std::uintptr_t begin = (at + size - 1) / size * size, end = (at + kBlock) / size * size;
        if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
    }
    while (taken > 0) std::free(blocks[--taken]);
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

}  // namespace checked
