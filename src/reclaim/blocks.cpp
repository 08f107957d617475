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
// one of its own. A mark at the mapping's start tells ours from the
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

}  // namespace

namespace {

// Kept: freed mappings kept for the blocks asked for next, in lists by their
// number of pages (a block's mapping is reused for a block of as many pages
// or up to an eighth fewer), linked through the head's unused word. A hot loop that
// frees and takes blocks of the sizes it had then pays neither a mapping,
// nor the faults of fresh pages, nor an unmapping (which on many threads
// flushes translations from every processor that runs one). They are
// unmapped all at once by `release_kept`: before a call of the Python module
// answers and once the last call running ends (InCall), by reclaim::trim,
// before every measure of the room (checked::memory_room), and whenever a
// mapping fails. Under an address-space limit none is kept: another
// library's allocation inside a call could fail for room they hold.
constexpr std::size_t kKeptPagesMost = 8192;                  // mappings up to 32 MiB with 4 KiB pages
constexpr std::size_t kKeptBytesMost = std::size_t{256} << 20;  // what is kept at most
// What stays kept from one call to the next without an address-space limit
// (under one, nothing): a small job's blocks, reused without faulting their
// pages in again, as the allocator's own heap would keep them.
constexpr std::size_t kKeptBetweenCalls = std::size_t{64} << 20;

struct Kept {
    std::mutex mutex;
    Head* lists[kKeptPagesMost] = {};
    std::size_t bytes = 0;
};
Kept& kept() noexcept {
    static Kept k;
    return k;
}
// Held across a fork, so that the child's copy of the lists is whole and
// its lock free (a child has only the thread that forked).
void lock_kept() noexcept { kept().mutex.lock(); }
void unlock_kept() noexcept { kept().mutex.unlock(); }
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

std::size_t length_for(std::size_t bytes) noexcept {
    const std::size_t page = page_size();
    if (bytes > static_cast<std::size_t>(-1) - kHead - page) return 0;
    return (bytes + kHead + page - 1) / page * page;
}

std::size_t length_of(const Head* h) noexcept { return (h->size & ~std::size_t{7}) + 16; }

// A kept mapping of `length` bytes or up to an eighth more (the sizes of a
// factorization's fronts vary from one to the next), the shortest, taken out
// of the lists; null when none.
Head* take_kept(std::size_t length) noexcept {
    const std::size_t pages = length / page_size();
    if (pages == 0 || pages > kKeptPagesMost || !keeping_now()) return nullptr;
    Kept& k = kept();
    const std::lock_guard<std::mutex> lock(k.mutex);
    if (k.bytes == 0) return nullptr;
    const std::size_t most = pages + pages / 8 < kKeptPagesMost ? pages + pages / 8 : kKeptPagesMost;
    for (std::size_t p = pages; p <= most; ++p) {
        Head* h = k.lists[p - 1];
        if (h == nullptr) continue;
        k.lists[p - 1] = reinterpret_cast<Head*>(h->unused);
        k.bytes -= length_of(h);
        h->unused = 0;
        return h;
    }
    return nullptr;
}

// Keeps the mapping at `h` of `length` bytes; false when it is not kept.
bool keep(Head* h, std::size_t length) noexcept {
    const std::size_t pages = length / page_size();
    if (pages == 0 || pages > kKeptPagesMost || !keeping_now()) return false;
    Kept& k = kept();
    const std::lock_guard<std::mutex> lock(k.mutex);
    if (k.bytes + length > kKeptBytesMost) return false;
    h->unused = reinterpret_cast<std::uint64_t>(k.lists[pages - 1]);
    k.lists[pages - 1] = h;
    k.bytes += length;
    return true;
}

void* fresh(std::size_t length) noexcept {
    void* at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
        // Room the kept mappings hold is room for this one.
        if (release_kept() == 0) return nullptr;
        at = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (at == MAP_FAILED) return nullptr;
    }
    auto* h = static_cast<Head*>(at);
    h->mark = kMark;
    h->unused = 0;
    h->back = 16;
    h->size = (length - 16) | kIsMapped;
    return at;
}

}  // namespace

void* map(std::size_t bytes, bool zeroed) noexcept {
    const std::size_t length = length_for(bytes);
    if (length == 0) return nullptr;
    if (Head* h = take_kept(length)) {
        void* p = reinterpret_cast<char*>(h) + kHead;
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
    return static_cast<char*>(at) + kHead;
}

bool mapped_here(const void* p) noexcept {
    if (p == nullptr) return false;
    const auto* words = static_cast<const std::size_t*>(p);
    // The allocator's words before any block it handed out are readable;
    // only a mapped block with our distance has our mark before them.
    if ((words[-1] & kIsMapped) == 0 || words[-2] != 16) return false;
    return head_of(const_cast<void*>(p))->mark == kMark;
}

std::size_t mapped_length(const void* p) noexcept {
    const Head* h = head_of(const_cast<void*>(p));
    return (h->size & ~std::size_t{7}) + 16;
}

void unmap(void* p) noexcept {
    const std::size_t length = mapped_length(p);
    if (!keep(head_of(p), length)) munmap(head_of(p), length);
}

namespace {

// Unmaps a chain of kept mappings (linked through `unused`), taken out of
// the lists; returns their bytes.
std::size_t unmap_chain(Head* taken) noexcept {
    std::size_t released = 0;
    while (taken != nullptr) {
        Head* next = reinterpret_cast<Head*>(taken->unused);
        const std::size_t length = length_of(taken);
        munmap(taken, length);
        released += length;
        taken = next;
    }
    return released;
}

}  // namespace

std::size_t settle_kept() noexcept {
    if (!no_address_limit()) return release_kept();
    keeping.store(true, std::memory_order_relaxed);
    Kept& k = kept();
    Head* taken = nullptr;
    {
        // The longest mappings go first: what stays serves the many small
        // blocks of the next call.
        const std::lock_guard<std::mutex> lock(k.mutex);
        for (std::size_t p = kKeptPagesMost; p > 0 && k.bytes > kKeptBetweenCalls; --p) {
            Head*& list = k.lists[p - 1];
            while (list != nullptr && k.bytes > kKeptBetweenCalls) {
                Head* h = list;
                list = reinterpret_cast<Head*>(h->unused);
                k.bytes -= length_of(h);
                h->unused = reinterpret_cast<std::uint64_t>(taken);
                taken = h;
            }
        }
    }
    return unmap_chain(taken);
}

void keep_only_in_calls() noexcept { only_in_calls.store(true, std::memory_order_relaxed); }

InCall::InCall() noexcept { calls.fetch_add(1, std::memory_order_relaxed); }
InCall::~InCall() {
    if (calls.fetch_sub(1, std::memory_order_relaxed) == 1) settle_kept();
}

std::size_t release_kept() noexcept {
    keeping.store(no_address_limit(), std::memory_order_relaxed);
    Kept& k = kept();
    Head* taken = nullptr;
    {
        // Every list chained into one, unmapped outside the lock.
        const std::lock_guard<std::mutex> lock(k.mutex);
        if (k.bytes == 0) return 0;
        for (Head*& list : k.lists) {
            if (list == nullptr) continue;
            Head* last = list;
            while (last->unused != 0) last = reinterpret_cast<Head*>(last->unused);
            last->unused = reinterpret_cast<std::uint64_t>(taken);
            taken = std::exchange(list, nullptr);
        }
        k.bytes = 0;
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
    const std::size_t held = ours ? reclaim::blocks::mapped_length(p) - 32 : malloc_usable_size(p);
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
