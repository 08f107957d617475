// src/reclaim/blocks.cpp — the large blocks of the library's own code,
// mapped for each and unmapped when freed.
//
// The allocator serves a block from 128 KiB up with a mapping of its own
// only until such a block is freed: it then raises that bound to the freed
// block's size (up to 32 MiB), and the blocks below it come from the arena
// of the thread that asks. A thread's arena grows by heaps of 64 MiB of
// address space, and a heap goes back to the system only once nothing in it
// is held, which a single small block kept by any thread prevents. A call
// that made hundreds of MB of such blocks on the pool's threads left those
// heaps behind, and under an address-space limit the process had less room
// for its next call than a fresh one.
//
// The library's module is linked so that its own calls of malloc, calloc,
// realloc, free and the plain operators new and delete come here (the
// linker's --wrap, see cmake/Tavrinel.cmake): the calls of every other
// library and of the interpreter still go to the allocator, whose settings
// are never changed. A block from kMappedBytes up is mapped from the system
// and unmapped when freed, whatever the allocator's bounds are at the time;
// smaller ones go to the allocator. A mapped block is laid out as the
// allocator lays out the blocks it maps itself (its size, flagged as mapped,
// in the word before it, and the distance back to the mapping's start in
// the word before that), so that a block of ours freed or resized by
// another library's code, through the allocator, is unmapped or resized as
// one of its own. A mark in the words before those tells ours from the
// allocator's. A freed mapping is kept for the next block of its length until
// the call ends (see `Kept`): a loop that frees and takes blocks of the same
// sizes pays no system call and no fault for them.
#include "reclaim/blocks.hpp"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace reclaim::blocks {
namespace {

// The allocator's flag, in the word before a block, of a block it mapped.
constexpr std::size_t kIsMapped = 2;
// The mark at the start of our mappings.
constexpr std::uint64_t kMark = 0x7461762d6d617070ULL;
// From the mapping's start to the block: the mark, the distance, the size.
constexpr std::size_t kHead = 32;

std::size_t page_size() noexcept {
    static const std::size_t page = [] {
        const long p = sysconf(_SC_PAGESIZE);
        return p > 0 ? static_cast<std::size_t>(p) : std::size_t{4096};
    }();
    return page;
}

struct Head {
    std::uint64_t mark;
    std::uint64_t unused;
    std::size_t back;  // from the allocator's chunk to the mapping's start
    std::size_t size;  // the mapping's length less `back`, flagged as mapped
};
static_assert(sizeof(Head) == kHead);

Head* head_of(void* p) noexcept { return reinterpret_cast<Head*>(static_cast<char*>(p) - kHead); }

// Where a block starts in its mapping's first page. Blocks that all started
// at one offset would put the same element of every array a loop streams
// (a solve's real and imaginary parts, its right-hand sides and solutions)
// in one set of the first-level cache, and a load would wait on a store to
// another array 4 KiB apart; so successive blocks start at offsets in turn.
// The allocator frees a mapped block only at an offset that is a power of
// two, so these are the powers of two from the head's size to half a page
// (all multiples of 32: a block's alignment to a vector is the same at any).
constexpr std::size_t kOffsets = 7;  // 32, 64, …, 2048
std::atomic<unsigned> next_offset{0};

std::size_t offset_for_next() noexcept {
    return kHead << (next_offset.fetch_add(1, std::memory_order_relaxed) % kOffsets);
}

// Whether `back`, the distance from a block's chunk to its mapping's start,
// is one of ours: the head then lies inside the mapping.
bool ours_back(std::size_t back) noexcept {
    const std::size_t offset = back + 16;
    return offset >= kHead && offset <= (kHead << (kOffsets - 1)) && (offset & (offset - 1)) == 0;
}

// The start of the mapping of our block `h` heads, and its length.
char* start_of(Head* h) noexcept { return reinterpret_cast<char*>(h) + 16 - h->back; }
std::size_t length_of(const Head* h) noexcept { return (h->size & ~std::size_t{7}) + h->back; }

// Lays the head of a block at `offset` in the mapping at `at` of `length`
// bytes; returns the block.
void* lay(void* at, std::size_t length, std::size_t offset) noexcept {
    auto* h = reinterpret_cast<Head*>(static_cast<char*>(at) + offset - kHead);
    h->mark = kMark;
    h->unused = 0;
    h->back = offset - 16;
    h->size = (length - h->back) | kIsMapped;
    return static_cast<char*>(at) + offset;
}

// Kept: freed mappings kept for the blocks asked for next, in lists by their
// number of pages (a block's mapping is reused for a block of as many pages
// or up to an eighth fewer), linked through the head's unused word. A hot
// loop that frees and takes blocks of the sizes it had then pays neither a
// mapping, nor the faults of fresh pages, nor an unmapping (which on many
// threads flushes translations from every processor that runs one). They
// are settled (`settle_kept`: without an address-space limit all but 64 MiB
// unmapped, under one all) before a call of the Python module answers and
// once the last call running ends (InCall), and by reclaim::trim; all are
// unmapped by `release_kept` as a call begins under a limit, before a
// measure of the room under one (checked::memory_room), and whenever a
// mapping fails. Under an address-space limit none is kept: another
// library's allocation inside a call could fail for room they hold.
constexpr std::size_t kKeptPagesMost = 8192;                  // mappings up to 32 MiB with 4 KiB pages
constexpr std::size_t kKeptBytesMost = std::size_t{256} << 20;  // what is kept at most
// What stays kept from one call to the next without an address-space limit
// (under one, nothing): a small job's blocks, reused without faulting their
// pages in again, as the allocator's own heap would keep them.
constexpr std::size_t kKeptBetweenCalls = std::size_t{64} << 20;

// The lists are in shards, each with its own lock, and a thread keeps what
// it frees in its own shard and looks there first: the pool's threads, each
// freeing and taking its own blocks, do not wait on one another (one lock
// for all of them had them waiting on it thousands of times a call), and a
// block comes back to the thread whose caches hold it. A thread that finds
// none in its own looks in the others it can lock at once.
constexpr std::size_t kShards = 16;
struct alignas(64) Shard {
    std::mutex mutex;
    std::size_t top = 0;                  // no list above this number of pages holds a mapping
    std::atomic<std::size_t> bytes{0};    // what its lists hold (changed under its lock)
    Head* lists[kKeptPagesMost] = {};
};
struct Kept {
    Shard shards[kShards];
    std::atomic<std::size_t> bytes{0};  // what all the shards hold
};
Kept& kept() noexcept {
    static Kept k;
    return k;
}
std::atomic<unsigned> next_shard{0};
std::size_t own_shard() noexcept {
    static thread_local const std::size_t shard = next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
}
// Held across a fork, so that the child's copy of the lists is whole and
// their locks free (a child has only the thread that forked). Every shard is
// locked in their order, here and when settling; a thread otherwise holds
// one at a time.
void lock_kept() noexcept {
    for (Shard& s : kept().shards) s.mutex.lock();
}
void unlock_kept() noexcept {
    for (Shard& s : kept().shards) s.mutex.unlock();
}
[[maybe_unused]] const bool kept_across_forks = (pthread_atfork(&lock_kept, &unlock_kept, &unlock_kept), true);
// Whether freed mappings are kept: no address-space limit was set when the
// room was last measured or the kept ones released; and, once
// `keep_only_in_calls` was asked, some call runs.
std::atomic<bool> keeping{true};
std::atomic<bool> only_in_calls{false};
std::atomic<std::size_t> calls{0};

bool keeping_now() noexcept {
    return keeping.load(std::memory_order_relaxed) &&
           (!only_in_calls.load(std::memory_order_relaxed) || calls.load(std::memory_order_relaxed) > 0);
}

bool no_address_limit() noexcept {
    rlimit cap{};
    return ::getrlimit(RLIMIT_AS, &cap) == 0 && cap.rlim_cur == RLIM_INFINITY;
}

// The length of a mapping for `bytes` starting at `offset`; 0 when too long.
std::size_t length_for(std::size_t bytes, std::size_t offset) noexcept {
    const std::size_t page = page_size();
    if (bytes > static_cast<std::size_t>(-1) - offset - page) return 0;
    return (bytes + offset + page - 1) / page * page;
}

// Unmaps a chain of kept mappings (linked through `unused`), taken out of
// the lists; returns their bytes.
std::size_t unmap_chain(Head* taken) noexcept {
    std::size_t released = 0;
    while (taken != nullptr) {
        Head* next = reinterpret_cast<Head*>(taken->unused);
        const std::size_t length = length_of(taken);
        munmap(start_of(taken), length);
        released += length;
        taken = next;
    }
    return released;
}

// Takes out of a shard's lists (its lock held) a mapping of `pages` pages or
// up to `most`, the shortest; null when none.
Head* take_from(Shard& s, std::size_t pages, std::size_t most) noexcept {
    if (most > s.top) most = s.top;
    for (std::size_t p = pages; p <= most; ++p) {
        Head* h = s.lists[p - 1];
        if (h == nullptr) continue;
        s.lists[p - 1] = reinterpret_cast<Head*>(h->unused);
        const std::size_t length = length_of(h);
        s.bytes.store(s.bytes.load(std::memory_order_relaxed) - length, std::memory_order_relaxed);
        kept().bytes.fetch_sub(length, std::memory_order_relaxed);
        h->unused = 0;
        return h;
    }
    return nullptr;
}

// Takes a shard's mappings of `pages` pages (its lock held) onto `chain`
// (linked through `unused`) while `over()`.
template <class Over>
void take_while(Shard& s, std::size_t pages, Over over, Head*& chain) noexcept {
    while (pages <= s.top && over()) {
        Head* h = take_from(s, pages, pages);
        if (h == nullptr) return;
        h->unused = reinterpret_cast<std::uint64_t>(chain);
        chain = h;
    }
}

// A kept mapping of `length` bytes or up to an eighth more (the sizes of a
// factorization's fronts vary from one to the next), the shortest, taken out
// of the lists; null when none.
Head* take_kept(std::size_t length) noexcept {
    const std::size_t pages = length / page_size();
    if (pages == 0 || pages > kKeptPagesMost || !keeping_now()) return nullptr;
    Kept& k = kept();
    if (k.bytes.load(std::memory_order_relaxed) == 0) return nullptr;
    const std::size_t most = pages + pages / 8 < kKeptPagesMost ? pages + pages / 8 : kKeptPagesMost;
    const std::size_t own = own_shard();
    for (std::size_t i = 0; i < kShards; ++i) {
        Shard& s = k.shards[(own + i) % kShards];
        if (s.bytes.load(std::memory_order_relaxed) == 0) continue;
        std::unique_lock<std::mutex> lock(s.mutex, std::defer_lock);
        if (i == 0)
            lock.lock();
        else if (!lock.try_lock())
            continue;
        if (Head* h = take_from(s, pages, most)) return h;
    }
    return nullptr;
}

// Keeps the mapping at `h` of `length` bytes; false when it is not kept.
// When what is kept would pass its bound, the longest mappings of the
// thread's own shard are unmapped first: the block a thread frees is of a
// size it asks for again, where what it kept before may be of a phase long
// past (one call's whole working set, in a process that runs calls without
// settling between them).
bool keep(Head* h, std::size_t length) noexcept {
    const std::size_t pages = length / page_size();
    if (pages == 0 || pages > kKeptPagesMost || !keeping_now()) return false;
    Kept& k = kept();
    Shard& s = k.shards[own_shard()];
    Head* evicted = nullptr;
    bool kept_it = false;
    {
        const std::lock_guard<std::mutex> lock(s.mutex);
        const auto over = [&] { return k.bytes.load(std::memory_order_relaxed) + length > kKeptBytesMost; };
        for (std::size_t p = s.top; p > 0 && over(); --p) take_while(s, p, over, evicted);
        if (k.bytes.fetch_add(length, std::memory_order_relaxed) + length > kKeptBytesMost) {
            k.bytes.fetch_sub(length, std::memory_order_relaxed);
        } else {
            h->unused = reinterpret_cast<std::uint64_t>(s.lists[pages - 1]);
            s.lists[pages - 1] = h;
            if (pages > s.top) s.top = pages;
            s.bytes.store(s.bytes.load(std::memory_order_relaxed) + length, std::memory_order_relaxed);
            kept_it = true;
        }
    }
    unmap_chain(evicted);
    return kept_it;
}

// A fresh mapping of `length` bytes; null when the system refuses, even once
// the kept ones are released.
void* fresh(std::size_t length) noexcept {
    void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        // Room the kept mappings hold is room for this one.
        if (release_kept() == 0) return nullptr;
        at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return nullptr;
    }
    return at;
}

}  // namespace

void* map(std::size_t bytes, bool zeroed) noexcept {
    const std::size_t offset = offset_for_next();
    const std::size_t length = length_for(bytes, offset);
    if (length == 0) return nullptr;
    if (Head* h = take_kept(length)) {
        // At least `length` long: laid out again at this block's offset.
        void* p = lay(start_of(h), length_of(h), offset);
        if (zeroed) std::memset(p, 0, bytes);
        return p;
    }
    void* at = fresh(length);
    if (at == nullptr) return nullptr;
#ifdef MADV_POPULATE_WRITE
    // Zeroed blocks are read before they are written (a front is summed
    // into): a page first read is the shared zero page, and the write after
    // it faults again. Written pages now, in one call; only a hint (its
    // contents are zeros either way).
    if (zeroed) madvise(at, length, MADV_POPULATE_WRITE);
#endif
    return lay(at, length, offset);
}

bool mapped_here(const void* p) noexcept {
    if (p == nullptr) return false;
    const auto* words = static_cast<const std::size_t*>(p);
    // The allocator's words before any block it handed out are readable;
    // only a mapped block with one of our distances has its head inside its
    // mapping, and our mark there.
    if ((words[-1] & kIsMapped) == 0 || !ours_back(words[-2])) return false;
    return head_of(const_cast<void*>(p))->mark == kMark;
}

std::size_t mapped_length(const void* p) noexcept { return length_of(head_of(const_cast<void*>(p))); }

std::size_t usable_size(const void* p) noexcept {
    const Head* h = head_of(const_cast<void*>(p));
    return (h->size & ~std::size_t{7}) - 16;
}

void unmap(void* p) noexcept {
    Head* h = head_of(p);
    const std::size_t length = length_of(h);
    if (!keep(h, length)) munmap(start_of(h), length);
}

std::size_t settle_kept() noexcept {
    if (!no_address_limit()) return release_kept();
    keeping.store(true, std::memory_order_relaxed);
    Kept& k = kept();
    if (k.bytes.load(std::memory_order_relaxed) <= kKeptBetweenCalls) return 0;
    Head* taken = nullptr;
    // The longest mappings go first, of every shard: what stays serves the
    // many small blocks of the next call.
    const auto over = [&] { return k.bytes.load(std::memory_order_relaxed) > kKeptBetweenCalls; };
    lock_kept();
    std::size_t top = 0;
    for (const Shard& s : k.shards) top = s.top > top ? s.top : top;
    for (std::size_t p = top; p > 0 && over(); --p)
        for (Shard& s : k.shards) take_while(s, p, over, taken);
    unlock_kept();
    return unmap_chain(taken);
}

void keep_only_in_calls() noexcept { only_in_calls.store(true, std::memory_order_relaxed); }

InCall::InCall() noexcept {
    // A limit set since the last call ends the keeping now: the room the
    // caller left this call is not to be taken by what the last one freed.
    calls.fetch_add(1, std::memory_order_relaxed);
    if (kept().bytes.load(std::memory_order_relaxed) != 0 && !no_address_limit()) release_kept();
}
InCall::~InCall() {
    if (calls.fetch_sub(1, std::memory_order_relaxed) == 1) settle_kept();
}

std::size_t release_kept() noexcept {
    keeping.store(no_address_limit(), std::memory_order_relaxed);
    Kept& k = kept();
    Head* taken = nullptr;
    for (Shard& s : k.shards) {
        // Every list chained into one, unmapped outside the locks.
        if (s.bytes.load(std::memory_order_relaxed) == 0) continue;
        const std::lock_guard<std::mutex> lock(s.mutex);
        for (std::size_t p = s.top; p > 0; --p) {
            Head*& list = s.lists[p - 1];
            if (list == nullptr) continue;
            Head* last = list;
            while (last->unused != 0) last = reinterpret_cast<Head*>(last->unused);
            last->unused = reinterpret_cast<std::uint64_t>(taken);
            taken = std::exchange(list, nullptr);
        }
        k.bytes.fetch_sub(s.bytes.load(std::memory_order_relaxed), std::memory_order_relaxed);
        s.bytes.store(0, std::memory_order_relaxed);
        s.top = 0;
    }
    return unmap_chain(taken);
}

}  // namespace reclaim::blocks

// The wrapped entry points: what the library's own code calls. Under the
// address sanitizer the module is linked without them (its allocator keeps
// its own records of every block, and the words before a block are its).
#if defined(__SANITIZE_ADDRESS__)
#define TAV_BLOCKS_WRAPPED 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_BLOCKS_WRAPPED 0
#endif
#endif
#ifndef TAV_BLOCKS_WRAPPED
#define TAV_BLOCKS_WRAPPED 1
#endif

#if TAV_BLOCKS_WRAPPED
using reclaim::blocks::kMappedBytes;
using reclaim::blocks::map;
using reclaim::blocks::mapped_here;
using reclaim::blocks::unmap;

extern "C" {
void* __real_malloc(std::size_t);
void* __real_calloc(std::size_t, std::size_t);
void* __real_realloc(void*, std::size_t);
void __real_free(void*);
void* __real__Znwm(std::size_t);
void* __real__Znam(std::size_t);
void* __real__ZnwmRKSt9nothrow_t(std::size_t, const std::nothrow_t&) noexcept;
void* __real__ZnamRKSt9nothrow_t(std::size_t, const std::nothrow_t&) noexcept;
void __real__ZdlPv(void*) noexcept;
void __real__ZdaPv(void*) noexcept;
void __real__ZdlPvm(void*, std::size_t) noexcept;
void __real__ZdaPvm(void*, std::size_t) noexcept;

#define TAV_BLOCKS_API __attribute__((visibility("hidden")))

}  // extern "C"

void* reclaim::blocks::allocator_malloc(std::size_t bytes) noexcept { return __real_malloc(bytes); }
void reclaim::blocks::allocator_free(void* p) noexcept { __real_free(p); }

extern "C" {
TAV_BLOCKS_API void* __wrap_malloc(std::size_t n) {
    if (n < kMappedBytes) return __real_malloc(n);
    void* p = map(n);
    if (p == nullptr) errno = ENOMEM;
    return p;
}

TAV_BLOCKS_API void* __wrap_calloc(std::size_t count, std::size_t size) {
    std::size_t n = 0;
    if (__builtin_mul_overflow(count, size, &n)) {
        errno = ENOMEM;
        return nullptr;
    }
    if (n < kMappedBytes) return __real_calloc(count, size);
    void* p = map(n, true);
    if (p == nullptr) errno = ENOMEM;
    return p;
}

TAV_BLOCKS_API void __wrap_free(void* p) {
    if (mapped_here(p))
        unmap(p);
    else
        __real_free(p);
}

TAV_BLOCKS_API void* __wrap_realloc(void* p, std::size_t n) {
    const bool ours = mapped_here(p);
    if (!ours && n < kMappedBytes) return __real_realloc(p, n);
    if (p == nullptr) return __wrap_malloc(n);
    if (n == 0) {
        __wrap_free(p);
        return nullptr;
    }
    const std::size_t held = ours ? reclaim::blocks::usable_size(p) : malloc_usable_size(p);
    if (ours && n <= held && n >= kMappedBytes) return p;
    void* q = __wrap_malloc(n);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, held < n ? held : n);
    __wrap_free(p);
    return q;
}

TAV_BLOCKS_API void* __wrap__Znwm(std::size_t n) {
    if (n < kMappedBytes) return __real__Znwm(n);
    void* p = map(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

TAV_BLOCKS_API void* __wrap__Znam(std::size_t n) {
    if (n < kMappedBytes) return __real__Znam(n);
    void* p = map(n);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

TAV_BLOCKS_API void* __wrap__ZnwmRKSt9nothrow_t(std::size_t n, const std::nothrow_t& t) noexcept {
    if (n < kMappedBytes) return __real__ZnwmRKSt9nothrow_t(n, t);
    return map(n);
}

TAV_BLOCKS_API void* __wrap__ZnamRKSt9nothrow_t(std::size_t n, const std::nothrow_t& t) noexcept {
    if (n < kMappedBytes) return __real__ZnamRKSt9nothrow_t(n, t);
    return map(n);
}

TAV_BLOCKS_API void __wrap__ZdlPv(void* p) noexcept {
    if (mapped_here(p))
        unmap(p);
    else
        __real__ZdlPv(p);
}

TAV_BLOCKS_API void __wrap__ZdaPv(void* p) noexcept {
    if (mapped_here(p))
        unmap(p);
    else
        __real__ZdaPv(p);
}

TAV_BLOCKS_API void __wrap__ZdlPvm(void* p, std::size_t n) noexcept {
    if (mapped_here(p))
        unmap(p);
    else
        __real__ZdlPvm(p, n);
}

TAV_BLOCKS_API void __wrap__ZdaPvm(void* p, std::size_t n) noexcept {
    if (mapped_here(p))
        unmap(p);
    else
        __real__ZdaPvm(p, n);
}
}  // extern "C"
#else
void* reclaim::blocks::allocator_malloc(std::size_t bytes) noexcept { return std::malloc(bytes); }
void reclaim::blocks::allocator_free(void* p) noexcept { std::free(p); }
#endif
