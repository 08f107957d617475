// src/sparse/pages.cpp — storage for the large temporaries of a factorization.
#include "sparse/pages.hpp"

#include <cstdint>
#include <cstdlib>
#include <new>

#include <sys/mman.h>
#include <unistd.h>

#include "checked/room.hpp"

namespace sparse::pages {

namespace {

// `bytes` mapped from the system, those from two huge pages up starting on
// a huge page's boundary and asked to be backed by huge pages when first
// written: a basis or a front buffer of some MB then costs one fault per
// 2 MiB instead of one per 4 KiB, and the passes that stream it wait less on
// address translation. Only a hint: the memory and its contents are the same
// either way. Null when the system refuses.
void* map(std::size_t bytes) {
    if (bytes < 2 * kHugePage || bytes > static_cast<std::size_t>(-1) - kHugePage) {
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
    void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t begin = (at + kHugePage - 1) & ~std::uintptr_t{kHugePage - 1};
    // The unused head and tail go back: the mapping, the boundary and the
    // end rounded up to a small page are all multiples of a small page.
    const long page = sysconf(_SC_PAGESIZE);
    const std::uintptr_t small = page > 0 ? static_cast<std::uintptr_t>(page) : 4096;
    if (begin > at) munmap(raw, begin - at);
    const std::uintptr_t end = (begin + bytes + small - 1) / small * small, raw_end = at + bytes + kHugePage;
    if (raw_end > end) munmap(reinterpret_cast<void*>(end), raw_end - end);
    madvise(reinterpret_cast<void*>(begin), bytes & ~(kHugePage - 1), MADV_HUGEPAGE);
    return reinterpret_cast<void*>(begin);
}

// Has the system back fresh mapped memory that is asked for zeroed with
// written pages now, all in one call. A zeroed block is read before it is
// written (a front is summed into), and a page first read is the shared zero
// page: the write after it replaces that page and must flush its old
// translation from every processor that runs a thread of the process, which
// on many threads costs more than clearing the page. Only a hint, as the huge
// pages: the memory and its contents (zeros) are the same either way; where
// the system can't, the pages come at their first touch.
void populate(void* p, std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
    madvise(p, bytes, MADV_POPULATE_WRITE);
#else
    (void)p;
    (void)bytes;
#endif
}

}  // namespace

void* take(std::size_t bytes, bool map_it, bool& mapped, bool zeroed) {
    mapped = map_it && bytes >= kMappedBytes;
    void* p = mapped ? map(bytes) : zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
    if (p == nullptr) throw std::bad_alloc();
    if (mapped && zeroed) populate(p, bytes);
    if (!zeroed) checked::poison_room(p, bytes);
    return p;
}

void give(void* p, std::size_t bytes, bool mapped) noexcept {
    if (p == nullptr) return;
    if (mapped)
        munmap(p, bytes);
    else
        std::free(p);
}

}  // namespace sparse::pages
